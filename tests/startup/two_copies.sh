#!/usr/bin/env bash
# Two real copies of the client in a real X server: the second shows its box and ends
# after OK without a request; the first keeps running; a crashed copy's lock does not
# block the next start. Server A is a recorder on the build's address of A.
set -euo pipefail
tool=$1
export REAL_X_ARTEFACTS=$2 REAL_X_NAME=two_copies
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/support/real_x.sh"
real_x_require Xvfb xdotool xdpyinfo python3
real_x_servers
real_x_netns "$@"
real_x_home
real_x_start
work=$REAL_X_WORK

log="$work/requests.log"
: >"$log"
python3 "$here/support/recorder.py" "$SERVER_A_HOST" "$SERVER_A_PORT" "$log" &
real_x_keep $!
real_x_wait 10 real_x_port_open "$SERVER_A_HOST" "$SERVER_A_PORT" || real_x_fail "recorder did not start"

"$tool" >"$work/first.out" 2>&1 &
first=$!
real_x_keep $first
real_x_wait 30 grep -q "tijiao.asp" "$log" || real_x_fail "first copy never asked for a code"
# The first copy's page goes on loading (its icon) in its own time: the count is taken once
# nothing new has come for two seconds.
before=$(wc -l <"$log")
for _ in $(seq 10); do
    sleep 2
    now=$(wc -l <"$log")
    [ "$now" = "$before" ] && break
    before=$now
done

"$tool" >"$work/second.out" 2>&1 &
second=$!
real_x_keep $second
real_x_wait 20 xdotool search --name "错误提示" >/dev/null 2>&1 || real_x_fail "second copy showed no box"
box=$(xdotool search --name "错误提示" | head -n 1)
sleep 0.5
real_x_shot two_copies_box
[ "$(wc -l <"$log")" = "$before" ] || real_x_fail "second copy sent a request before OK"
# --sync never returns when the focus does not change: bounded, then the plain request.
timeout 5 xdotool windowfocus --sync "$box" 2>/dev/null || xdotool windowfocus "$box"
xdotool key Return
real_x_wait 10 bash -c "! kill -0 $second 2>/dev/null" || real_x_fail "second copy did not end after OK"
wait "$second" || real_x_fail "second copy ended with an error"
sleep 1
[ "$(wc -l <"$log")" = "$before" ] || real_x_fail "second copy sent a request after OK"
kill -0 "$first" 2>/dev/null || real_x_fail "first copy ended"

# A copy that dies without releasing its lock does not block the next start.
kill -9 "$first"
wait "$first" 2>/dev/null || true
"$tool" >"$work/third.out" 2>&1 &
real_x_keep $!
real_x_wait 30 bash -c "[ \$(grep -c list.txt '$log') -ge 2 ]" || real_x_fail "the start after a crash was blocked"
! xdotool search --name "错误提示" >/dev/null 2>&1 || real_x_fail "the start after a crash showed the box"
echo "two copies: ok"
