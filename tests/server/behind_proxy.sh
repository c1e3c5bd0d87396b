#!/usr/bin/env bash
# velmora_server behind a real nginx that ends TLS, as an operator runs it with
# --trusted-proxies: customers on their own loopback addresses order over https through
# nginx, and the per-address limits, the request log and the stored orders see each
# customer, never the proxy. A customer's own X-Forwarded-For changes nothing; both ways
# nginx names the client (X-Forwarded-For, Forwarded) are tried.
#   behind_proxy.sh SERVER_EXE SUPPORT_DIR
# Runs in private network namespace; exit 77 when it cannot run here.
set -euo pipefail
server=$1
support=$2
for cmd in unshare ip openssl python3 sqlite3; do
    command -v "$cmd" >/dev/null || { echo "SKIP: $cmd is not installed"; exit 77; }
done
[ -x /usr/sbin/nginx ] || { echo "SKIP: nginx is not installed"; exit 77; }
if [ "${VELMORA_NETNS:-}" != 1 ]; then
    unshare -rn true 2>/dev/null || { echo "SKIP: no private network namespace here"; exit 77; }
    exec unshare -rn env VELMORA_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
. "$support/test_ca.sh"
. "$support/nginx_front.sh"

work=$(mktemp -d)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do nginx_front_stop "$p"; done
    [ -n "${server_pid:-}" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" || true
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
"$server" --listen 127.0.0.1:18081 --db "$work/db.sqlite" --name proxied \
    --trusted-proxies 127.0.0.9/32,127.0.0.10/32 --code-requests-per-peer 2 \
    >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
nginx_front_start "$work/xff" 127.0.0.1:18443 "$work/ca/front.pem" "$work/ca/front.key" \
    127.0.0.1:18081 xff 127.0.0.9 || fail "nginx (X-Forwarded-For) did not start"
pids+=("$NGINX_FRONT_PID")
nginx_front_start "$work/fwd" 127.0.0.1:18444 "$work/ca/front.pem" "$work/ca/front.key" \
    127.0.0.1:18081 forwarded 127.0.0.10 || fail "nginx (Forwarded) did not start"
pids+=("$NGINX_FRONT_PID")

# One customer's exchange over https through a proxy; prints the status and the body.
cat >"$work/client.py" <<'EOF'
import http.client, ssl, sys
port, source, ca, payload = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
extra = sys.argv[5:]
def escape(text):
    out = []
    for ch in text:
        if ch.isascii() and (ch.isalnum() or ch in "@*_+-./"):
            out.append(ch)
        elif ord(ch) < 256:
            out.append("%%%02X" % ord(ch))
        else:
            out.append("%%u%04X" % ord(ch))
    return "".join(out)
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
[ "$(status 18444 127.0.0.5 id-e)" = 429 ] || fail ".5 not counted the same through Forwarded"
reply=$(ask 18444 127.0.0.6 id-f)
[ "${reply%% *}" = 200 ] || fail "code for .6 through Forwarded: $reply"

# An order from .6, through the other proxy, keeps the customer's address.
code=$(echo "$reply" | python3 -c 'import sys; print(sys.stdin.read().split("[*]")[2])')
out=$(python3 "$work/client.py" 18443 127.0.0.6 "$work/ca/ca.pem" \
    "[*]2[*]${code}[*]上海搬家公司[*]www.banjia-example.cn[*]80012345@qq.com[*]id-f[*]")
[[ $out == "200 "*login_ok* ]] || fail "order from .6: $out"
peer=$(sqlite3 -batch -noheader "$work/db.sqlite" "SELECT peer FROM orders")
[ "$peer" = 127.0.0.6 ] || fail "the order was stored from '$peer'"

# The request log names the customers, never the proxies or a written address.
grep -q " 127.0.0.5 POST /m/gjc2/tijiao.asp 429" "$work/server.log" || fail "no 429 line for .5"
[ "$(grep -c " 127.0.0.6 POST /m/gjc2/tijiao.asp 200" "$work/server.log")" = 2 ] ||
    fail "not two lines for .6"
! grep -qE " (127\.0\.0\.(9|10)|203\.0\.113\.66) POST" "$work/server.log" ||
    fail "a proxy or a written address in the log"
echo "behind_proxy: ok"
