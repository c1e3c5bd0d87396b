#!/usr/bin/env bash
# velmora_server behind a real nginx that ends TLS, as an operator runs it with
# --trusted-proxies: customers on their own loopback addresses order over https through
# nginx, and the per-address limits, the request log and the stored orders see each
# customer, never the proxy. The server reads only the field --forwarded-header names: a
# customer's own X-Forwarded-For or Forwarded, which nginx passes on, changes nothing, for
# the service and for the console alike; both ways nginx names the client are tried.
#   behind_proxy.sh SERVER_EXE SUPPORT_DIR
# Runs in private network namespace; exit 77 when it cannot run here.
set -euo pipefail
server=$1
support=$2
for cmd in unshare ip openssl python3 sqlite3; do
    command -v "$cmd" >/dev/null || { echo "SKIP: $cmd is not installed"; exit 77; }
done
[ -x /usr/sbin/nginx ] || { echo "SKIP: nginx is not installed"; exit 77; }
. "$support/private_net.sh"
. "$support/test_ca.sh"
. "$support/nginx_front.sh"

work=$(mktemp -d)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do nginx_front_stop "$p"; done
    [ -n "${server_pid:-}" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" || true
    [ -n "${server_fwd_pid:-}" ] && kill -TERM "$server_fwd_pid" 2>/dev/null &&
        wait "$server_fwd_pid" || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    for f in "$work"/server.log "$work"/*/error.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
    exit 1
}

test_ca_make "$work/ca"
test_ca_cert "$work/ca" front "IP:127.0.0.1"
# The proxies connect from 127.0.0.9 and 127.0.0.10; only they are trusted.
printf '%s\n' 'console password 1' |
    "$server" admin-password --db "$work/db.sqlite" >/dev/null 2>&1 || fail "admin-password"
"$server" --listen 127.0.0.1:18081 --db "$work/db.sqlite" --name proxied \
    --trusted-proxies 127.0.0.9/32,127.0.0.10/32 --code-requests-per-peer 2 \
    --admin-listen 127.0.0.1:18090 >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
# A second server whose proxy names clients in Forwarded.
"$server" --listen 127.0.0.1:18082 --db "$work/db-fwd.sqlite" --name proxied-fwd \
    --trusted-proxies 127.0.0.11/32 --forwarded-header forwarded --code-requests-per-peer 2 \
    >"$work/server-fwd.out" 2>"$work/server-fwd.log" &
server_fwd_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server-fwd.out" 2>/dev/null && break; sleep 0.1; done
nginx_front_start "$work/xff" 127.0.0.1:18443 "$work/ca/front.pem" "$work/ca/front.key" \
    127.0.0.1:18081 xff 127.0.0.9 || fail "nginx (X-Forwarded-For) did not start"
pids+=("$NGINX_FRONT_PID")
nginx_front_start "$work/fwd" 127.0.0.1:18444 "$work/ca/front.pem" "$work/ca/front.key" \
    127.0.0.1:18081 forwarded 127.0.0.10 || fail "nginx (Forwarded) did not start"
pids+=("$NGINX_FRONT_PID")
nginx_front_start "$work/fwd2" 127.0.0.1:18445 "$work/ca/front.pem" "$work/ca/front.key" \
    127.0.0.1:18082 forwarded 127.0.0.11 || fail "nginx (Forwarded, second server) did not start"
pids+=("$NGINX_FRONT_PID")
nginx_front_start "$work/console" 127.0.0.1:18446 "$work/ca/front.pem" "$work/ca/front.key" \
    127.0.0.1:18090 xff 127.0.0.9 || fail "nginx (console) did not start"
pids+=("$NGINX_FRONT_PID")

# One customer's exchange over https through a proxy; prints the status and the body.
cat >"$work/client.py" <<'EOF'
import http.client, os, ssl, sys
sys.path.insert(0, os.environ["VELMORA_TEST_SUPPORT"])
from client_escape import escape
port, source, ca, payload = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
extra = sys.argv[5:]
conn = http.client.HTTPSConnection("127.0.0.1", port, source_address=(source, 0),
                                   context=ssl.create_default_context(cafile=ca), timeout=10)
headers = {"Content-Type": "application/x-www-form-urlencoded"}
for h in extra:
    name, value = h.split(": ", 1)
    headers[name] = value
conn.request("POST", "/m/gjc2/tijiao.asp", body="id=" + escape(payload), headers=headers)
r = conn.getresponse()
print(r.status, r.read().decode("gbk", "replace"))
EOF
export VELMORA_TEST_SUPPORT="$support"
ask() { # proxy-port source install [header]
    python3 "$work/client.py" "$1" "$2" "$work/ca/ca.pem" \
        "[*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]$3[*]" "${@:4}"
}
status() { ask "$@" | cut -d' ' -f1; }

# Two code requests per customer and window: each customer has their own two.
[ "$(status 18443 127.0.0.5 id-a)" = 200 ] || fail "first code for .5"
[ "$(status 18443 127.0.0.5 id-b)" = 200 ] || fail "second code for .5"
[ "$(status 18443 127.0.0.5 id-c)" = 429 ] || fail ".5 not limited after two codes"
# Writing another address does not get a customer out of their count.
[ "$(status 18443 127.0.0.5 id-d "X-Forwarded-For: 203.0.113.66")" = 429 ] ||
    fail ".5 escaped the limit with a header of its own"
# nor does a Forwarded of its own, which nginx passes on unchanged.
[ "$(status 18443 127.0.0.5 id-e "Forwarded: for=203.0.113.67")" = 429 ] ||
    fail ".5 escaped the limit with a Forwarded of its own"
# A client naming a customer's address does not use up that customer's codes.
[ "$(status 18443 127.0.0.7 id-g "Forwarded: for=127.0.0.8")" = 200 ] || fail "first code for .7"
[ "$(status 18443 127.0.0.7 id-h "Forwarded: for=127.0.0.8")" = 200 ] || fail "second code for .7"
[ "$(status 18443 127.0.0.8 id-i)" = 200 ] || fail ".8 limited by what .7 wrote"

# A proxy that sends only the other field: its clients are the proxy's address (never what
# they wrote), and the log says so once.
[ "$(status 18444 127.0.0.12 id-j)" = 200 ] || fail "first code through the Forwarded proxy"
[ "$(status 18444 127.0.0.13 id-k)" = 200 ] || fail "second code through the Forwarded proxy"
[ "$(status 18444 127.0.0.14 id-l)" = 429 ] || fail "the Forwarded proxy's clients not one address"
[ "$(grep -c "names clients in Forwarded only" "$work/server.log")" = 1 ] ||
    fail "not one warning about the proxy that sends Forwarded"

# The server that reads Forwarded: a client's own X-Forwarded-For changes nothing.
reply=$(ask 18445 127.0.0.6 id-f "X-Forwarded-For: 203.0.113.68")
[ "${reply%% *}" = 200 ] || fail "code for .6 through Forwarded: $reply"
[ "$(status 18445 127.0.0.6 id-f2 "X-Forwarded-For: 203.0.113.69")" = 200 ] ||
    fail "second code for .6 through Forwarded"
[ "$(status 18445 127.0.0.6 id-f3 "X-Forwarded-For: 203.0.113.70")" = 429 ] ||
    fail ".6 escaped the limit with an X-Forwarded-For of its own"

# An order from .6 keeps the customer's address.
code=$(echo "$reply" | python3 -c 'import sys; print(sys.stdin.read().split("[*]")[2])')
out=$(python3 "$work/client.py" 18445 127.0.0.6 "$work/ca/ca.pem" \
    "[*]2[*]${code}[*]上海搬家公司[*]www.banjia-example.cn[*]80012345@qq.com[*]id-f[*]")
[[ $out == "200 "*login_ok* ]] || fail "order from .6: $out"
peer=$(sqlite3 -batch -noheader "$work/db-fwd.sqlite" "SELECT peer FROM orders")
[ "$peer" = 127.0.0.6 ] || fail "the order was stored from '$peer'"
grep -q " 127.0.0.6 POST /m/gjc2/tijiao.asp 200" "$work/server-fwd.log" || fail "no line for .6"
! grep -qE " (127\.0\.0\.11|203\.0\.113\.[0-9]+) POST" "$work/server-fwd.log" ||
    fail "a proxy or a written address in the second server's log"

# The console behind the proxy: wrong passwords count against the operator's own address,
# whatever Forwarded the browser sends.
cat >"$work/login.py" <<'EOF'
import http.client, ssl, sys
source, ca, password = sys.argv[1], sys.argv[2], sys.argv[3]
extra = sys.argv[4:]
conn = http.client.HTTPSConnection("127.0.0.1", 18446, source_address=(source, 0),
                                   context=ssl.create_default_context(cafile=ca), timeout=10)
headers = {"Content-Type": "application/x-www-form-urlencoded"}
for h in extra:
    name, value = h.split(": ", 1)
    headers[name] = value
conn.request("POST", "/login", body="username=admin&password=" + password, headers=headers)
print(conn.getresponse().status)
EOF
login() { python3 "$work/login.py" "$1" "$work/ca/ca.pem" "${@:2}"; }
for i in 1 2 3 4 5; do
    [ "$(login 127.0.0.20 wrong "Forwarded: for=198.51.100.$i")" = 401 ] || fail "wrong password $i"
done
[ "$(login 127.0.0.20 wrong "Forwarded: for=198.51.100.9")" = 429 ] ||
    fail "a Forwarded of the browser's own escaped the console's limit"
[ "$(login 127.0.0.21 "console%20password%201")" = 303 ] ||
    fail "another operator locked out by the first one's failures"
! grep -qE "198\.51\.100\.[0-9]+ console" "$work/server.log" ||
    fail "a written address in the console's log"

# The request log names the customers, never the proxies or a written address.
grep -q " 127.0.0.5 POST /m/gjc2/tijiao.asp 429" "$work/server.log" || fail "no 429 line for .5"
[ "$(grep -c " 127.0.0.7 POST /m/gjc2/tijiao.asp 200" "$work/server.log")" = 2 ] ||
    fail "not two lines for .7"
# The proxy that sends only Forwarded is the one proxy address the log may name.
! grep -qE " (127\.0\.0\.9|203\.0\.113\.[0-9]+|198\.51\.100\.[0-9]+) " "$work/server.log" ||
    fail "a proxy or a written address in the log"
echo "behind_proxy: ok"
