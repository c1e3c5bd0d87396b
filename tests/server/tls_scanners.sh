#!/usr/bin/env bash
# Debian's testssl.sh and sslscan against both https listeners (the service and the
# console), once with an RSA and once with an ECDSA certificate: nothing of severity medium
# or above in the protocols, the cipher suites and their order, forward secrecy and the
# known vulnerabilities (the test's self-signed certificate aside).
#   tls_scanners.sh SERVER_EXE SUPPORT_DIR
# By address, with no DNS look-up and nothing fetched from outside (testssl's phone-out is
# off unless asked for), in a private network namespace with no route out; exit 77 when it
# cannot run here. About a minute: the two listeners are scanned side by side.
set -euo pipefail
server=$1
support=$2
here=$(cd "$(dirname "$0")" && pwd)
for cmd in unshare ip python3 openssl testssl sslscan; do
    command -v "$cmd" >/dev/null || { echo "SKIP: $cmd is not installed"; exit 77; }
done
. "$support/private_net.sh"
. "$support/server_run.sh"
export VELMORA_SERVER_CONFIG="$work/no-such.conf"

# Throw-away certificates for the address, valid for a year, so that the scan has nothing
# to say about an expiry soon.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa.key" -out "$work/rsa.pem" \
    -days 365 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ecdsa.key" \
    -out "$work/ecdsa.pem" -days 365 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    2>/dev/null
chmod 600 "$work"/*.key

scan() { # name port: testssl's and sslscan's findings for 127.0.0.1:port, in $work/name.*
    local name=$1 port=$2
    testssl --quiet --color 0 --warnings off -n none --connect-timeout 10 --openssl-timeout 10 \
        -oj "$work/$name.json" -p -s -f -E -P -U "127.0.0.1:$port" >"$work/$name.testssl" 2>&1 ||
        true
    sslscan --no-colour --xml="$work/$name.xml" "127.0.0.1:$port" >"$work/$name.sslscan" 2>&1 ||
        true
    local bad=0
    python3 "$here/tls_scan_findings.py" testssl "$work/$name.json" || bad=1
    python3 "$here/tls_scan_findings.py" sslscan "$work/$name.xml" || bad=1
    return $bad
}

failed=0
for key in rsa ecdsa; do
    rm -f "$work"/db.sqlite*
    "$server" --listen "" --tls-listen 127.0.0.1:18443 --admin-listen 127.0.0.1:18444 \
        --admin-tls --tls-cert "$work/$key.pem" --tls-key "$work/$key.key" \
        --db "$work/db.sqlite" >"$work/server.out" 2>"$work/server.log" &
    server_pid=$!
    for _ in $(seq 100); do grep -q "console on" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
    grep -q "console on" "$work/server.out" || fail "the server did not start with $key"
    scan "$key-service" 18443 &
    service=$!
    scan "$key-console" 18444 || failed=1
    wait "$service" || failed=1
    kill -TERM "$server_pid"
    wait "$server_pid" || true
    server_pid=
done
[ "$failed" = 0 ] || fail "the scanners found the above"
echo "tls_scanners: ok"
