#!/usr/bin/env bash
# Two real copies of the client in a real X server: the second shows its box and ends
# after OK without a request; the first keeps running; a crashed copy's lock does not
# block the next start. Runs in a private network namespace, so 127.0.0.1 is its own.
set -euo pipefail
tool=$1
artefacts=$2
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${VELMORA_NETNS:-}" != 1 ]; then
    exec unshare -rn env VELMORA_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; [ -n "${KEEP:-}" ] || rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -n 20 "$work"/*.out "$work/requests.log" 2>/dev/null || true; import -display "$DISPLAY" -window root "$artefacts/two_copies_fail.png" 2>/dev/null || true; exit 1; }
wait_for() { # seconds, command...
    local t=$1; shift
    for _ in $(seq $((t * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}

mkdir -p "$artefacts" "$work/run" "$work/home"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"

for d in $(seq 90 140); do [ -e "/tmp/.X11-unix/X$d" ] || [ -e "/tmp/.X$d-lock" ] || break; done
Xvfb ":$d" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=":$d"
wait_for 10 xdpyinfo >/dev/null 2>&1 || fail "no X server"

log="$work/requests.log"
: > "$log"
python3 "$here/support/recorder.py" 18081 "$log" &
pids+=($!)
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/18081" 2>/dev/null || fail "recorder did not start"

"$tool" >"$work/first.out" 2>&1 &
first=$!
pids+=($first)
wait_for 30 grep -q "tijiao.asp" "$log" || fail "first copy never asked for a code"
sleep 1
before=$(wc -l < "$log")

"$tool" >"$work/second.out" 2>&1 &
second=$!
pids+=($second)
wait_for 20 xdotool search --name "错误提示" >/dev/null 2>&1 || fail "second copy showed no box"
box=$(xdotool search --name "错误提示" | head -n 1)
sleep 0.5
import -display "$DISPLAY" -window root "$artefacts/two_copies_box.png" || true
[ "$(wc -l < "$log")" = "$before" ] || fail "second copy sent a request before OK"
xdotool windowfocus --sync "$box" 2>/dev/null || xdotool windowfocus "$box"
xdotool key Return
wait_for 10 bash -c "! kill -0 $second 2>/dev/null" || fail "second copy did not end after OK"
wait "$second" || fail "second copy ended with an error"
sleep 1
[ "$(wc -l < "$log")" = "$before" ] || fail "second copy sent a request after OK"
kill -0 "$first" 2>/dev/null || fail "first copy ended"

# A copy that dies without releasing its lock does not block the next start.
kill -9 "$first"
wait "$first" 2>/dev/null || true
"$tool" >"$work/third.out" 2>&1 &
third=$!
pids+=($third)
wait_for 30 bash -c "[ \$(grep -c list.txt '$log') -ge 2 ]" || fail "the start after a crash was blocked"
! xdotool search --name "错误提示" >/dev/null 2>&1 || fail "the start after a crash showed the box"
echo "two copies: ok"
