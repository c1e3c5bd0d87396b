#!/usr/bin/env bash
# A customer's order, twice: first through server A, then, with A stopped, through server B,
# both on the addresses the build was configured with.
# xdotool types a Chinese keyword, a site, a mail and the code the window shows (read from
# the server's database) into the fields and clicks "提交关键词"; the closing box is
# answered with the keyboard. Screenshots of each run go to the artefacts folder.
# With https base addresses the servers speak TLS with certificates of an authority made
# here, which the namespace's system trust store holds (and nothing of the client's own):
# VELMORA_E2E_TLS=server, velmora_server's own TLS front; =proxy, nginx ending TLS in
# front of it.
set -euo pipefail
tool=$1
server=$2
content=$3
artefacts=$4

export REAL_X_ARTEFACTS=$artefacts REAL_X_NAME=e2e
. "$(cd "$(dirname "$0")/.." && pwd)/support/real_x.sh"
real_x_require Xvfb xdotool xdpyinfo import sqlite3
real_x_servers names
tls=""
if [ "$SERVER_A_SCHEME" = https ] || [ "$SERVER_B_SCHEME" = https ]; then
    tls=${VELMORA_E2E_TLS:-server}
    real_x_require openssl certutil
    [ "$tls" != proxy ] || [ -x /usr/sbin/nginx ] || real_x_skip "nginx is not installed"
fi
# velmora_server answers under /m/gjc2/ only.
for base in "$SERVER_A_PATH" "$SERVER_B_PATH"; do
    [ "$base" = /m/gjc2/ ] || real_x_skip "velmora_server does not serve the base path $base"
done
real_x_netns "$@"
real_x_home
rm -f "$artefacts"/e2e_*.png
real_x_start
work=$REAL_X_WORK
shot() { real_x_shot "$1"; }
fail() { real_x_fail "$@"; }
wait_for() { real_x_wait "$@"; }
port_open() { real_x_port_open "$1" "$2"; }
sql() { sqlite3 -batch -noheader "$1" "$2" 2>/dev/null; }

if [ -n "$tls" ]; then
    . "$(dirname "$0")/../support/test_ca.sh"
    . "$(dirname "$0")/../support/nginx_front.sh"
    test_ca_make "$work/ca"
    real_x_trust "$work/ca/ca.pem"
fi

start_server() { # name scheme host addr port
    local name=$1 scheme=$2 host=$3 addr=$4 port=$5 db="$work/$1.sqlite" listen=()
    local plain=$port
    eval "fronts_$name="
    if [ "$scheme" = https ]; then
        local san="DNS:$host"
        [ "$host" = "$addr" ] && san="IP:$addr"
        test_ca_cert "$work/ca" "$name" "$san"
        # The proxy's way: velmora_server on a plain port of its own behind nginx.
        [ "$tls" = proxy ] && plain=$((port + 1000))
    fi
    if [ "$scheme" = https ] && [ "$tls" = server ]; then
        # https alone: no plain listener.
        listen=(--listen "" --tls-listen "$addr:$port" --tls-cert "$work/ca/$name.pem"
            --tls-key "$work/ca/$name.key")
    else
        listen=(--listen "$addr:$plain")
    fi
    "$server" "${listen[@]}" --db "$db" --content "$content" --name "$name" \
        >"$work/server_$name.out" 2>"$work/server_$name.log" &
    real_x_keep $!
    eval "pid_$name=$!"
    wait_for 10 port_open "$addr" "$plain" || fail "server $name did not start"
    if [ "$scheme" = https ] && [ "$tls" = proxy ]; then
        nginx_front_start "$work/nginx_$name" "$addr:$port" "$work/ca/$name.pem" \
            "$work/ca/$name.key" "$addr:$plain" || fail "nginx in front of $name did not start"
        real_x_keep "$NGINX_FRONT_PID"
        eval "fronts_$name=$NGINX_FRONT_PID"
    fi
}
start_server A "$SERVER_A_SCHEME" "$SERVER_A_HOST" "$SERVER_A_ADDR" "$SERVER_A_PORT"
start_server B "$SERVER_B_SCHEME" "$SERVER_B_HOST" "$SERVER_B_ADDR" "$SERVER_B_PORT"

# The keyword, site and mail a customer types; the keyword is Chinese.
keyword="上海搬家公司"
site="www.banjia-example.cn"
mail="80012345@qq.com"

# The first visible window whose title matches; windows that come and go while xdotool
# walks the tree make single searches fail, so this retries.
find_win() { real_x_find_win "$@"; }
dismiss() { # window id
    # --sync waits for the focus to change and never returns when it does not (the box may
    # hold it already); a bounded wait, then the plain request.
    timeout 5 xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1" 2>/dev/null ||
        true
    xdotool key Return
}
type_at() { # window-x window-y dx dy text (replaces what the field holds)
    xdotool mousemove $(($1 + $3)) $(($2 + $4)) click 1
    sleep 0.2
    xdotool key ctrl+a
    xdotool type --delay 60 "$5"
}

# One run of the client; the order must land in `db` (the server named `name`).
order_through() { # run name db
    local run=$1 name=$2 db=$3
    "$tool" >"$work/client_$run.out" 2>&1 &
    local client=$!
    real_x_keep $client

    # The server's notice comes first, while the list is applied.
    local box
    box=$(find_win 40 "^温馨提示$") || fail "run $run: no notice box"
    sleep 0.3
    dismiss "$box"

    # The code the window shows is the live code of this install in the server's database.
    local code=""
    wait_for 30 bash -c "[ -n \"\$(sqlite3 -batch '$db' 'SELECT code FROM codes' 2>/dev/null)\" ]" ||
        fail "run $run: server $name issued no code"
    code=$(sql "$db" "SELECT code FROM codes")
    [ "$(echo "$code" | wc -l)" = 1 ] || fail "run $run: more than one install asked for a code"

    # The showcase view, made after the code, makes the window anew: typing starts once
    # the page was asked for and has settled, or the first keys can go to the old window.
    wait_for 30 grep -q "pic_show.html" "$work/server_$name.log" ||
        fail "run $run: server $name was never asked for the showcase page"
    sleep 1.5
    # The main window: the visible one of the window's inner size, 655x703.
    local win="" geo="" x="" y=""
    for _ in $(seq 50); do
        for w in $(timeout -k 1 5 xdotool search --onlyvisible --name "百度关键词排名" 2>/dev/null); do
            geo=$(xdotool getwindowgeometry "$w" 2>/dev/null) || continue
            echo "$geo" | grep -q "Geometry: 655x703" && { win=$w; break; }
        done
        [ -n "$win" ] && break
        sleep 0.1
    done
    [ -n "$win" ] || fail "run $run: main window not found"
    x=$(echo "$geo" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1/p')
    y=$(echo "$geo" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\2/p')
    [ -n "$x" ] && [ -n "$y" ] || fail "run $run: no window position in: $geo"
    # Fields of the input band Picjb(2), which starts 98 px down the inner area.
    local band=98
    # A key lost under load makes the window refuse the form by itself (a box, no
    # request); then the fields are typed once more.
    local try
    for try in 1 2 3; do
        type_at "$x" "$y" 150 $((band + 2 + 10)) "$keyword"
        type_at "$x" "$y" 150 $((band + 26 + 10)) "$site"
        type_at "$x" "$y" 150 $((band + 48 + 10)) "$mail"
        type_at "$x" "$y" 140 $((band + 70 + 10)) "$code"
        sleep 0.3
        shot "e2e_run${run}_typed"
        xdotool mousemove $((x + 2 + 62)) $((y + band + 96 + 18)) click 1
        wait_for 15 bash -c "[ \"\$(sqlite3 -batch '$db' 'SELECT count(*) FROM orders' 2>/dev/null)\" = 1 ]" &&
            break
        [ "$try" = 3 ] && fail "run $run: no order reached server $name"
        box=$(find_win 5 "^velmora_tool$") || fail "run $run: no order reached server $name, no box"
        shot "e2e_run${run}_refused_$try"
        dismiss "$box"
        sleep 0.5
    done
    box=$(find_win 20 "^velmora_tool$") || fail "run $run: no closing box"
    sleep 0.5
    shot "e2e_run${run}_done"
    dismiss "$box"
    wait_for 10 bash -c "! xdotool search --onlyvisible --name '^velmora_tool\$' 2>/dev/null | grep -q ." ||
        fail "run $run: the closing box stayed open"

    local row
    row=$(sql "$db" "SELECT keyword || '|' || site || '|' || mail || '|' || server_name || '|' ||
                            peer FROM orders")
    # The peer is the loopback address the client's connection came from.
    [[ $row =~ ^"$keyword|$site|$mail|$name|"127\.[0-9.]+$ ]] || fail "run $run: stored order is '$row'"
    # The code was used once and has been replaced by a fresh one.
    [ "$(sql "$db" "SELECT code FROM codes")" != "$code" ] || fail "run $run: code not rotated"
    kill -0 "$client" 2>/dev/null || fail "run $run: the client ended"
    kill -TERM "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    echo "run $run: order stored by server $name"
}

order_through 1 A "$work/A.sqlite"
# The embedded browser loaded the showcase page from the same server (over https too, so
# it trusted the same authority).
wait_for 20 grep -q "GET /m/gjc2/pic_show.html 200" "$work/server_A.log" ||
    fail "the showcase page was not loaded from server A"
install_id=$(sql "$work/A.sqlite" "SELECT install_id FROM orders")
[ "$(sql "$work/A.sqlite" "SELECT count(*) FROM installs WHERE install_id = '$install_id'")" = 1 ] ||
    fail "server A has no usage report of the install"

# Server A goes away; the next run falls back to B.
[ -z "$fronts_A" ] || nginx_front_stop "$fronts_A"
kill -TERM "$pid_A"
wait "$pid_A" 2>/dev/null || true
! port_open "$SERVER_A_ADDR" "$SERVER_A_PORT" || fail "server A still answers"
order_through 2 B "$work/B.sqlite"
[ "$(sql "$work/B.sqlite" "SELECT install_id FROM orders")" = "$install_id" ] ||
    fail "run 2 came from another install"
[ "$(sql "$work/A.sqlite" "SELECT count(*) FROM orders")" = 1 ] || fail "server A changed"
"$server" orders --db "$work/B.sqlite" | grep -q "$keyword" || fail "velmora_server orders lacks it"
echo "e2e: ok"
