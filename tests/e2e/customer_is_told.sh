#!/usr/bin/env bash
# A new customer's mistakes, as they meet them in a real X server (Xvfb), each answered by
# a message box: a field holding the separator "[*]" (nothing is sent), a keyword the
# server refuses as too long (4xx), an install id the operator blocked (403), the server
# gone during a submission; a list with a
# malformed link button and addresses with blanks and CR LF around them (the startup
# chain goes on, the addresses open through the desktop's opener, a stand-in here); a
# forced upgrade whose address has a leading blank; and a display without GLX or EGL,
# where the showcase page is drawn all the same. Screenshots go to the artefacts folder.
set -euo pipefail
tool=$1
server=$2
content=$3
artefacts=$4

export REAL_X_ARTEFACTS=$artefacts REAL_X_NAME=told
. "$(cd "$(dirname "$0")/.." && pwd)/support/real_x.sh"
real_x_require Xvfb xdotool xdpyinfo xev import convert sqlite3 xclip
real_x_servers
[ "$SERVER_A_PATH" = /m/gjc2/ ] || real_x_skip "velmora_server does not serve $SERVER_A_PATH"
real_x_netns "$@"
real_x_home
rm -f "$artefacts"/told_*.png
real_x_start
work=$REAL_X_WORK
# One client stays connected, as a desktop session does: otherwise Xvfb resets whenever
# the last client leaves, and the next copy of the client could meet it resetting.
xev -root >/dev/null 2>&1 &
real_x_keep $!
fail() { real_x_fail "$@"; }
wait_for() { real_x_wait "$@"; }
sql() { sqlite3 -batch -noheader "$1" "$2" 2>/dev/null; }

# The desktop's opener: a stand-in that writes each address it is given, one a line.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOS
#!/bin/sh
printf '%s\n' "\$@" >>"$work/opened.log"
EOS
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
unset BROWSER DEFAULT_BROWSER
opened() { cat "$work/opened.log" 2>/dev/null || true; }

start_server() { # run-name content-folder
    "$server" --listen "$SERVER_A_HOST:$SERVER_A_PORT" --db "$work/$1.sqlite" --content "$2" \
        --name A >"$work/server_$1.out" 2>"$work/server_$1.log" &
    server_pid=$!
    real_x_keep $server_pid
    wait_for 10 real_x_port_open "$SERVER_A_HOST" "$SERVER_A_PORT" || fail "$1: no server"
}
stop_server() {
    kill -TERM "$server_pid"
    wait "$server_pid" 2>/dev/null || true
}
# Requests of one file that the server logged (one line per request).
asked() { # run-name file
    grep -c " /m/gjc2/$2 " "$work/server_$1.log" || true
}
start_client() { # run-name [env...]
    local run=$1
    shift
    env "$@" "$tool" >"$work/client_$run.out" 2>"$work/client_$run.err.log" &
    client_pid=$!
    real_x_keep $client_pid
}
# One copy at a time: a second one would meet the first one's lock.
stop_client() {
    kill -TERM "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
}
find_win() { real_x_find_win "$@"; }
dismiss() { # window id
    # --sync never returns when the box holds the focus already: bounded, then the plain one.
    timeout 5 xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1" 2>/dev/null ||
        true
    xdotool key Return
    wait_for 10 bash -c "! xdotool search --onlyvisible --name '^velmora_tool\$' 2>/dev/null | grep -q ." ||
        fail "a box stayed open"
}
# The text of a message box, as a user copies it: a triple click selects it.
box_text() { # window id
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$1")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + 16)) click --repeat 3 --delay 80 1
    sleep 0.3
    xclip -o -selection primary 2>/dev/null || true
}
expect_box() { # shot-name text
    local box text
    box=$(find_win 20 "^velmora_tool$") || fail "$1: no message box"
    sleep 0.3
    real_x_shot "told_$1"
    text=$(box_text "$box")
    [ "$text" = "$2" ] || fail "$1: the box reads '$text', not '$2'"
    dismiss "$box"
    echo "$1: the box reads '$text'"
}
# The main window: the visible one of the window's inner size, 655x703.
main_window() {
    local w geo
    for _ in $(seq 100); do
        for w in $(xdotool search --onlyvisible --name "$1" 2>/dev/null); do
            geo=$(xdotool getwindowgeometry "$w" 2>/dev/null) || continue
            if echo "$geo" | grep -q "Geometry: 655x703"; then
                MX=$(echo "$geo" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1/p')
                MY=$(echo "$geo" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\2/p')
                return 0
            fi
        done
        sleep 0.1
    done
    fail "main window not found"
}
band=98 # the input band Picjb(2) starts 98 px down the inner area
type_at() { # dx dy text (replaces what the field holds)
    xdotool mousemove $((MX + $1)) $((MY + $2)) click 1
    sleep 0.2
    xdotool key ctrl+a BackSpace
    xdotool type --delay 40 "$3"
}
fill_form() { # keyword site mail code
    type_at 150 $((band + 12)) "$1"
    type_at 150 $((band + 36)) "$2"
    type_at 150 $((band + 58)) "$3"
    type_at 140 $((band + 80)) "$4"
    sleep 0.3
}
submit() { xdotool mousemove $((MX + 64)) $((MY + band + 114)) click 1; }
# Share of the showcase band (below the input band) that is not the panel's grey.
page_share() { # screenshot
    convert "$1" -crop "640x440+$((MX + 6))+$((MY + 245))" +repage -fill black \
        +opaque "#E0E0E0" -fill white -opaque "#E0E0E0" -format "%[fx:1-mean]" info:
}
quiet() { # run-name
    [ ! -s "$work/client_$1.err.log" ] || fail "$1: the client wrote to standard error"
}

# ---- 1. Mistakes at the form, with server A serving the usual list.
start_server form "$content"
start_client form
notice=$(find_win 40 "^温馨提示$") || fail "form: no notice box"
sleep 0.3
dismiss "$notice"
wait_for 30 bash -c "[ -n \"\$(sqlite3 -batch '$work/form.sqlite' 'SELECT code FROM codes' 2>/dev/null)\" ]" ||
    fail "form: no code issued"
code=$(sql "$work/form.sqlite" "SELECT code FROM codes")
sleep 1.5 # the showcase page settles
main_window "百度关键词排名"

before=$(asked form tijiao.asp)
fill_form "上海[*]搬家公司" "www.banjia-example.cn" "80012345@qq.com" "$code"
submit
expect_box form_separator "输入内容不能包含[*]:"
sleep 0.5
[ "$(asked form tijiao.asp)" = "$before" ] || fail "form_separator: a request was sent"

# Well over the server's 100 characters, so that a key lost on the way changes nothing.
fill_form "$(printf '%0.sk' $(seq 160))" "www.banjia-example.cn" "80012345@qq.com" "$code"
submit
expect_box form_too_long "提交失败:未收到服务器的有效答复，请稍后再试"
grep -q "tijiao.asp 422" "$work/server_form.log" || fail "form_too_long: the server did not refuse it"
[ "$(sql "$work/form.sqlite" "SELECT count(*) FROM orders")" = 0 ] || fail "form_too_long: stored"

# Blocked on the command line while the server runs: within a second the server refuses
# the order (403), and the customer is told as for any reply without an outcome.
install_id=$(sql "$work/form.sqlite" "SELECT install_id FROM codes LIMIT 1")
"$server" block "$install_id" --db "$work/form.sqlite" --reason e2e >/dev/null ||
    fail "form_blocked: not blocked"
sleep 1.5
fill_form "上海搬家公司" "www.banjia-example.cn" "80012345@qq.com" "$code"
submit
expect_box form_blocked "提交失败:未收到服务器的有效答复，请稍后再试"
grep -q "tijiao.asp 403" "$work/server_form.log" || fail "form_blocked: the server did not refuse it"
[ "$(sql "$work/form.sqlite" "SELECT count(*) FROM orders")" = 0 ] || fail "form_blocked: stored"

stop_server
fill_form "上海搬家公司" "www.banjia-example.cn" "80012345@qq.com" "$code"
submit
expect_box form_server_down "提交失败:未收到服务器的有效答复，请稍后再试"
sleep 0.3
real_x_shot told_form_after
kill -0 "$client_pid" 2>/dev/null || fail "form: the client ended"
quiet form
stop_client

# ---- 2. A list with a malformed first link button and a second one whose address has
# blanks and a CR LF around it, as a list edited on Windows has.
mkdir -p "$work/content2"
cp "$content/pic_show.html" "$work/content2/"
printf '[ok][biaoti]按钮测试[biaoti][wz1]第一行[wz1][n1]只有标题[n1][n2]案例[*] http://127.0.0.1:9/anli\r\n[*][n2]\r\n' \
    >"$work/content2/list.txt"
start_server buttons "$work/content2"
start_client buttons
wait_for 30 bash -c "grep -q ' /m/gjc2/pic_show.html ' '$work/server_buttons.log'" ||
    fail "buttons: the chain stopped (client $(kill -0 $client_pid 2>/dev/null && echo running || echo gone))"
for f in list.txt ip.asp tijiao.asp pic_show.html; do
    [ "$(asked buttons $f)" = 1 ] || fail "buttons: $f asked $(asked buttons $f) times"
done
[ -n "$(sql "$work/buttons.sqlite" "SELECT code FROM codes")" ] || fail "buttons: no code"
sleep 1.5
main_window "按钮测试"
real_x_shot told_buttons
xdotool mousemove $((MX + 130 + 65)) $((MY + band + 114)) click 1 # C_zdy(0): no address
sleep 0.5
xdotool mousemove $((MX + 264 + 65)) $((MY + band + 114)) click 1 # C_zdy(1)
wait_for 10 bash -c "[ -s '$work/opened.log' ]" || fail "buttons: nothing opened"
sleep 0.5
[ "$(opened)" = "http://127.0.0.1:9/anli" ] || fail "buttons: opened '$(opened)'"
echo "buttons: the chain went on; the second button opened '$(opened)'"
quiet buttons
stop_client
stop_server
rm -f "$work/opened.log"

# ---- 3. A forced upgrade whose address has a leading blank and a CR LF behind it.
mkdir -p "$work/content3"
printf '[ok][banben]20990101[banben][shengji] http://127.0.0.1:9/new.exe\r\n[shengji]\r\n' \
    >"$work/content3/list.txt"
start_server upgrade "$work/content3"
start_client upgrade
box=$(find_win 30 "^升级提示$") || fail "upgrade: no upgrade box"
sleep 0.3
real_x_shot told_upgrade
xdotool windowfocus --sync "$box" 2>/dev/null || true
xdotool key Return
wait_for 10 bash -c "! kill -0 $client_pid 2>/dev/null" || fail "upgrade: the client did not end"
wait_for 10 bash -c "[ -s '$work/opened.log' ]" || fail "upgrade: nothing opened"
[ "$(opened)" = "http://127.0.0.1:9/new.exe" ] || fail "upgrade: opened '$(opened)'"
[ "$(asked upgrade ip.asp)" = 0 ] || fail "upgrade: usage report sent"
echo "upgrade: opened '$(opened)' and ended"
stop_server

# ---- 4. A display without GLX or EGL: the page is drawn by the software scene graph.
start_server nogl "$content"
start_client nogl QT_XCB_GL_INTEGRATION=none
notice=$(find_win 40 "^温馨提示$") || fail "nogl: no notice box"
sleep 0.3
dismiss "$notice"
wait_for 30 bash -c "grep -q ' /m/gjc2/pic_show.html ' '$work/server_nogl.log'" ||
    fail "nogl: the page was not asked for"
main_window "百度关键词排名"
share=0
for _ in $(seq 30); do
    sleep 0.5
    kill -0 "$client_pid" 2>/dev/null || fail "nogl: the client ended (status of a crash)"
    real_x_shot told_nogl
    share=$(page_share "$artefacts/told_nogl.png")
    awk "BEGIN { exit !($share > 0.3) }" && break
done
awk "BEGIN { exit !($share > 0.3) }" || fail "nogl: the showcase band is blank ($share drawn)"
echo "nogl: $share of the showcase band drawn"
# Qt notes the missing GL once on standard error there; nothing else is checked of it.
stop_client
echo "told: ok"
