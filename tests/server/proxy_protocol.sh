#!/usr/bin/env bash
# The PROXY protocol from a trusted TCP proxy (--forwarded-header proxy-protocol): versions
# 1 and 2, over plain HTTP and before TLS, name the client, whom the log, the limits and the
# store then see; a connection of the proxy without a valid header is closed unanswered, a
# header field names nobody, and the header from anyone else is no request at all.
#   proxy_protocol.sh SERVER_EXE SUPPORT_DIR
# Runs in a private network namespace; exit 77 when it cannot run here.
set -euo pipefail
server=$1
support=$2
for cmd in unshare ip python3 openssl sqlite3; do
    command -v "$cmd" >/dev/null || { echo "SKIP: $cmd is not installed"; exit 77; }
done
# Fixed ports, so a network namespace of its own.
. "$support/private_net.sh"
. "$support/test_ca.sh"
. "$support/server_run.sh"
test_ca_make "$work/ca"
test_ca_cert "$work/ca" front "IP:127.0.0.1"
"$server" --listen 127.0.0.1:18097 --tls-listen 127.0.0.1:18098 --tls-cert "$work/ca/front.pem" \
    --tls-key "$work/ca/front.key" --db "$work/db.sqlite" --trusted-proxies 127.0.0.2/32 \
    --forwarded-header proxy-protocol --code-requests-per-peer 1 \
    >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
grep -q listening "$work/server.out" || fail "the server did not start"

cat >"$work/send.py" <<'EOF'
import os, socket, ssl, struct, sys
sys.path.insert(0, os.environ["VELMORA_TEST_SUPPORT"])
from client_escape import escape
# send.py SOURCE PORT HEADER TLS CA [EXTRA-FIELD]: the status of a code request sent after
# HEADER (v1:ADDR, v2:ADDR, v2local, v1unknown, junk, none), over TLS when TLS is 1; 0
# when the connection ended without a reply.
source, port, header, tls, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
extra = sys.argv[6] if len(sys.argv) > 6 else ""
sig = b"\r\n\r\n\x00\r\nQUIT\n"
if header.startswith("v1:"):
    first = ("PROXY TCP4 %s 127.0.0.1 40000 %d\r\n" % (header[3:], port)).encode()
elif header.startswith("v2:"):
    addr = socket.inet_pton(socket.AF_INET, header[3:])
    body = addr + socket.inet_pton(socket.AF_INET, "127.0.0.1") + struct.pack("!HH", 40000, port)
    first = sig + bytes([0x21, 0x11]) + struct.pack("!H", len(body)) + body
elif header == "v2local":
    first = sig + bytes([0x20, 0x00, 0x00, 0x00])
elif header == "v1unknown":
    first = b"PROXY UNKNOWN\r\n"
elif header == "junk":
    first = b"PROXY TCP4 not an address\r\n"
else:
    first = b""
install = "pp-" + header.replace(":", "-") + "-" + source + "-" + tls
body = "id=" + escape("[*]1[*]验证码6位[*]关键词[*]网址[*]邮箱[*]" + install + "[*]")
req = ("POST /m/gjc2/tijiao.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
       % (extra + "\r\n" if extra else "", len(body), body)).encode()
s = socket.socket()
s.settimeout(5)
s.bind((source, 0))
s.connect(("127.0.0.1", port))
s.sendall(first)
got = b""
try:
    if tls == "1":
        s = ssl.create_default_context(cafile=ca).wrap_socket(s, server_hostname="127.0.0.1")
    s.sendall(req)
    while True:
        part = s.recv(4096)
        if not part:
            break
        got += part
except (OSError, ssl.SSLError):
    pass
line = got.split(b"\r\n", 1)[0].split()
print(int(line[1]) if len(line) > 1 else 0)
EOF
export VELMORA_TEST_SUPPORT="$support"
status() { python3 "$work/send.py" "$1" "$2" "$3" "$4" "$work/ca/ca.pem" "${@:5}"; }

# rows: source port header tls want-status
while read -r source port header tls want; do
    got=$(status "$source" "$port" "$header" "$tls")
    [ "$got" = "$want" ] || fail "$source $header tls=$tls: status $got, wanted $want"
done <<'ROWS'
127.0.0.2 18097 v1:192.0.2.7 0 200
127.0.0.2 18097 v1:192.0.2.7 0 429
127.0.0.2 18097 v2:198.51.100.8 0 200
127.0.0.2 18098 v1:203.0.113.9 1 200
127.0.0.2 18098 v2:203.0.113.10 1 200
127.0.0.2 18097 v2local 0 200
127.0.0.2 18097 v1unknown 0 429
127.0.0.2 18097 junk 0 0
127.0.0.2 18097 none 0 0
127.0.0.2 18098 none 1 0
127.0.0.3 18097 v1:192.0.2.99 0 400
127.0.0.3 18097 none 0 200
ROWS
# A header field from behind the proxy names nobody.
[ "$(status 127.0.0.2 18097 v1:192.0.2.20 0 "X-Forwarded-For: 192.0.2.21")" = 200 ] ||
    fail "a code for .20"
[ "$(status 127.0.0.2 18097 v1:192.0.2.20 0 "X-Forwarded-For: 192.0.2.22")" = 429 ] ||
    fail "X-Forwarded-For chose the client behind a TCP proxy"

for who in 192.0.2.7 198.51.100.8 203.0.113.9 203.0.113.10 192.0.2.20; do
    grep -q " $who POST /m/gjc2/tijiao.asp" "$work/server.log" || fail "no log line for $who"
done
! grep -qE " (192\.0\.2\.(21|22|99)) POST" "$work/server.log" || fail "a written address logged"
grep -q " 127.0.0.2 POST /m/gjc2/tijiao.asp 200" "$work/server.log" ||
    fail "the proxy's own health check not logged as the proxy"
peers=$(sqlite3 -batch -noheader "$work/db.sqlite" "SELECT DISTINCT peer FROM codes ORDER BY peer")
grep -qx 192.0.2.7 <<<"$peers" || fail "the code not stored under the client: $peers"
echo "proxy_protocol: ok"
