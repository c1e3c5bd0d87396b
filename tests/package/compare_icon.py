#!/usr/bin/env python3
"""Compares a window's _NET_WM_ICON (as `xprop -notype 32c` prints it) with the PNGs of an
icon in a hicolor theme. Qt takes some sizes from a neighbouring folder of the theme and
scales them (22 from 24, 128 from 256), so every size the window carries must be close to
the installed PNG of that size, and at least half of them equal to it."""
import os
import subprocess
import sys

prop_file, theme, name = sys.argv[1:4]
text = open(prop_file).read().split("=", 1)[1]
values = [int(v) for v in text.replace("\n", " ").split(",") if v.strip()]


def png_pixels(path):
    raw = subprocess.run(["convert", path, "-depth", "8", "RGBA:-"], check=True,
                         capture_output=True).stdout
    return [tuple(raw[i:i + 4]) for i in range(0, len(raw), 4)]


def premultiplied(r, g, b, a):
    return (r * a // 255, g * a // 255, b * a // 255, a)


report, equal, compared, pos = [], 0, 0, 0
while pos + 2 <= len(values):
    w, h = values[pos], values[pos + 1]
    pixels = values[pos + 2:pos + 2 + w * h]
    pos += 2 + w * h
    path = os.path.join(theme, f"{w}x{h}", "apps", name + ".png")
    if not os.path.exists(path):
        report.append(f"{w}x{h} (no PNG)")
        continue
    expected = png_pixels(path)
    if len(pixels) != w * h or len(expected) != w * h:
        print(f"{w}x{h}: {len(pixels)} pixels on the window, {len(expected)} in {path}")
        sys.exit(1)
    total, worst = 0, 0
    for argb, rgba in zip(pixels, expected):
        got = premultiplied((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, argb >> 24)
        diff = [abs(x - y) for x, y in zip(got, premultiplied(*rgba))]
        total += sum(diff)
        worst = max(worst, max(diff))
    mean = total / (w * h * 4)
    compared += 1
    if worst <= 2:
        equal += 1
        report.append(f"{w}x{h} equal")
    else:
        report.append(f"{w}x{h} scaled (mean difference {mean:.1f})")
    if mean > 8:
        print(f"{w}x{h}: the window's icon is not the installed one (mean difference {mean:.1f})")
        sys.exit(1)
print("window icon: " + ", ".join(report))
sys.exit(0 if compared and equal * 2 >= compared else 1)
