#!/usr/bin/env python3
"""Compares a window's _NET_WM_ICON (as `xprop -notype 32c` prints it) with the PNGs of an
icon in a hicolor theme: every size the window carries for which the theme has a PNG must
match it pixel for pixel (premultiplied, within rounding), and at least one size must."""
import os
import subprocess
import sys

prop_file, theme, name = sys.argv[1:4]
text = open(prop_file).read().split("=", 1)[1]
values = [int(v) for v in text.replace("\n", " ").split(",") if v.strip()]

def png_pixels(path, w, h):
    raw = subprocess.run(["convert", path, "-depth", "8", "RGBA:-"], check=True,
                         capture_output=True).stdout
    if len(raw) != w * h * 4:
        return None
    return [tuple(raw[i:i + 4]) for i in range(0, len(raw), 4)]

def premultiplied(r, g, b, a):
    return (r * a // 255, g * a // 255, b * a // 255, a)

matched, pos, sizes = 0, 0, []
while pos + 2 <= len(values):
    w, h = values[pos], values[pos + 1]
    pixels = values[pos + 2:pos + 2 + w * h]
    pos += 2 + w * h
    sizes.append(f"{w}x{h}")
    path = os.path.join(theme, f"{w}x{h}", "apps", name + ".png")
    if not os.path.exists(path):
        continue
    expected = png_pixels(path, w, h)
    if expected is None or len(pixels) != w * h:
        print(f"{w}x{h}: size mismatch with {path}")
        sys.exit(1)
    for i, (argb, rgba) in enumerate(zip(pixels, expected)):
        a, r, g, b = (argb >> 24) & 255, (argb >> 16) & 255, (argb >> 8) & 255, argb & 255
        got, want = premultiplied(r, g, b, a), premultiplied(*rgba)
        if any(abs(x - y) > 2 for x, y in zip(got, want)):
            print(f"{w}x{h}: pixel {i % w},{i // w} is {got}, the installed icon has {want}")
            sys.exit(1)
    matched += 1
print(f"icon sizes on the window: {' '.join(sizes)}; {matched} equal the installed PNGs")
sys.exit(0 if matched else 1)
