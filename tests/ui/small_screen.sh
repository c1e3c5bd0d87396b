#!/usr/bin/env bash
# The window on screens it does not fit, under a real window manager (openbox) in a real X
# server: on 1024x600 the 655x703 window keeps its frame's top edge and title bar on the
# screen, centred across; the same at scale factor 2 on a screen of twice the pixels; on
# 1024x768 it is centred both ways. No server answers, so the showcase band shows the
# engine's page for a refused connection (the screenshots show it in Chinese).
set -euo pipefail
tool=$1
artefacts=$2

export REAL_X_ARTEFACTS=$artefacts REAL_X_NAME=small_screen
. "$(cd "$(dirname "$0")/.." && pwd)/support/real_x.sh"
real_x_require Xvfb xdotool xdpyinfo xwininfo xprop openbox import
real_x_servers
real_x_netns "$@"
real_x_home
rm -f "$artefacts"/small_screen_*.png
work=$REAL_X_WORK
fail() { real_x_fail "$@"; }

# The frame around the client's top-level window: "x y width height", from the client
# area and the window manager's frame extents (left, right, top, bottom).
frame_of() { # window-id
    local info x y w h l r t b
    info=$(xwininfo -id "$1")
    x=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$info")
    y=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$info")
    w=$(awk '/Width:/ {print $NF}' <<<"$info")
    h=$(awk '/Height:/ {print $NF}' <<<"$info")
    IFS=', ' read -r l r t b < <(xprop -id "$1" _NET_FRAME_EXTENTS | sed 's/.*= //')
    echo "$((x - l)) $((y - t)) $((w + l + r)) $((h + t + b)) $t"
}

one_screen() { # name screen scale expected: "top" (frame top at 0) or "centred"
    local name=$1 screen=$2 scale=$3 expect=$4
    REAL_X_SCREEN=$screen real_x_start
    local sw sh
    read -r sw sh < <(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[1], d[2]}')
    openbox >"$work/openbox_$name.log" 2>&1 &
    local wm=$!
    real_x_keep $wm
    real_x_wait 10 bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" ||
        fail "$name: no window manager"
    QT_SCALE_FACTOR=$scale "$tool" >"$work/client_$name.out" 2>"$work/client_$name.log" &
    local client=$!
    real_x_keep $client
    local id
    id=$(real_x_find_win 30 "Zenlor") || fail "$name: no window"
    # The showcase view makes the window anew once; the placement is read after it.
    sleep 3
    id=$(real_x_find_win 10 "Zenlor") || fail "$name: window gone"
    local fx fy fw fh title
    real_x_wait 10 bash -c "xprop -id $id _NET_FRAME_EXTENTS | grep -q =" ||
        fail "$name: the window manager put no frame around the window"
    read -r fx fy fw fh title < <(frame_of "$id")
    echo "$name: screen ${sw}x${sh}, frame ${fw}x${fh} at $fx,$fy, title bar $title high"
    real_x_shot "small_screen_$name"
    [ "$title" -gt 0 ] || fail "$name: no title bar"
    [ "$fx" -ge 0 ] && [ $((fx + fw)) -le "$sw" ] || fail "$name: frame not across the screen"
    local left=$(((sw - fw) / 2))
    [ $((fx - left)) -le 2 ] && [ $((left - fx)) -le 2 ] || fail "$name: not centred across ($fx, not $left)"
    case $expect in
    top) [ "$fy" -eq 0 ] || fail "$name: frame top at $fy, not on the screen's top edge" ;;
    centred)
        # Centred as far as the frame is known before the window is shown: within a title
        # bar's height of the middle.
        local want=$(((sh - fh) / 2))
        [ $((fy - want)) -le "$title" ] && [ $((want - fy)) -le "$title" ] ||
            fail "$name: not centred ($fy, not $want)"
        ;;
    esac
    kill -TERM "$client" "$wm" 2>/dev/null || true
    wait "$client" "$wm" 2>/dev/null || true
}

one_screen 1024x600 1024x600x24 1 top
one_screen 2048x1200_scale2 2048x1200x24 2 top
one_screen 1024x768 1024x768x24 1 centred
echo "small screen: ok"
