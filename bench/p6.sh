#!/usr/bin/env bash
# P6: requests per second of velmora_server's static replies (list.txt, pic_show.html)
# against nginx serving the same bytes, with kept-alive connections and with one connection
# per request. Target: at least half of nginx's rate in both modes.
#
#   bench/p6.sh [seconds per run, default 5]
#
# Installs wrk and nginx-light when missing. Both servers run on loopback ports of their
# own, as this user, with the same number of workers; both are stopped at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$here/build}"
seconds="${1:-5}"
workers="${P6_WORKERS:-4}"
connections="${P6_CONNECTIONS:-50}"

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target velmora_server >/dev/null

tmp="$(mktemp -d)"
ours_pid=""
nginx_pid=""
cleanup() {
    [ -n "$ours_pid" ] && kill -TERM "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
    if [ -n "$nginx_pid" ]; then
        kill -QUIT "$nginx_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours_port="$(free_port)"
nginx_port="$(free_port)"

"$build/server/velmora_server" --listen "127.0.0.1:$ours_port" --db "$tmp/bench.sqlite" \
    --quiet --threads "$workers" --max-connections-per-peer 10000 >"$tmp/ours.out" 2>&1 &
ours_pid=$!
for _ in $(seq 50); do grep -q listening "$tmp/ours.out" 2>/dev/null && break; sleep 0.1; done

# nginx gets exactly the bytes velmora_server sends (already in the code page).
mkdir -p "$tmp/root/m/gjc2" "$tmp/nginx/logs"
for f in list.txt pic_show.html; do
    python3 - "$ours_port" "$f" "$tmp/root/m/gjc2/$f" <<'EOF'
import sys, urllib.request
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/m/gjc2/{sys.argv[2]}") as r:
    open(sys.argv[3], "wb").write(r.read())
EOF
done
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$tmp/nginx/nginx.conf" <<EOF
$user_line
worker_processes $workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000000;
    types { "text/plain; charset=GBK" txt; "text/html; charset=GBK" html; }
    server {
        listen 127.0.0.1:$nginx_port;
        root $tmp/root;
    }
}
EOF
/usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
    sleep 0.1
done
for f in list.txt pic_show.html; do
    cmp -s <(python3 -c "import sys,urllib.request; sys.stdout.buffer.write(urllib.request.urlopen('http://127.0.0.1:$nginx_port/m/gjc2/$f').read())") \
        "$tmp/root/m/gjc2/$f" || { echo "p6: nginx does not serve the same $f"; exit 1; }
done

rate() { # port path [extra wrk args]
    local port="$1" path="$2"
    shift 2
    wrk -t "$workers" -c "$connections" -d "${seconds}s" "$@" "http://127.0.0.1:$port$path" |
        awk '/^Requests\/sec:/ { print $2 }'
}

echo "P6: $workers workers each, wrk -t$workers -c$connections -d${seconds}s, 127.0.0.1"
printf '%-15s %-12s %14s %14s %7s\n' file mode velmora_req/s nginx_req/s ratio
worst=""
for f in list.txt pic_show.html; do
    for mode in keep-alive close; do
        args=()
        [ "$mode" = close ] && args=(-H 'Connection: close')
        ours="$(rate "$ours_port" "/m/gjc2/$f" "${args[@]}")"
        theirs="$(rate "$nginx_port" "/m/gjc2/$f" "${args[@]}")"
        ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
        printf '%-15s %-12s %14s %14s %7s\n' "$f" "$mode" "$ours" "$theirs" "$ratio"
        worst="$(awk -v w="${worst:-99}" -v r="$ratio" 'BEGIN { print (r < w ? r : w) }')"
    done
done
# One kept-alive connection, one request at a time: a reply held back by Nagle's algorithm
# shows here as about 40 ms per request.
latency="$(wrk -t1 -c1 -d"${seconds}s" "http://127.0.0.1:$ours_port/m/gjc2/list.txt" |
    awk '/Latency/ { print $2 }')"
echo "one kept-alive connection, list.txt: mean latency $latency"
# P6 over TLS: velmora_server's own https against nginx's, the same bytes, the same
# certificate (P-256, from the tests' authority) and the same number of workers, each at its
# default TLS settings; one request per connection (a full handshake each) and kept alive.
# Goal: at least 0.8 of nginx's rate in both.
ours_tls_pid=""
nginx_tls_pid=""
stop_tls() {
    [ -n "$ours_tls_pid" ] && kill -TERM "$ours_tls_pid" 2>/dev/null && wait "$ours_tls_pid" 2>/dev/null || true
    if [ -n "$nginx_tls_pid" ]; then
        kill -QUIT "$nginx_tls_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$nginx_tls_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    cleanup
}
trap stop_tls EXIT
rate_url() { # url [extra wrk args]
    local url="$1"
    shift
    wrk -t "$workers" -c "$connections" -d "${seconds}s" "$@" "$url" |
        awk '/^Requests\/sec:/ { print $2 }'
}
# A free port below 32768, where the kernel hands out no outgoing ones.
low_port() {
    python3 -c '
import random, socket
while True:
    p = random.randrange(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
        print(p)
        break
    except OSError:
        pass'
}
https_rows() {
    . "$here/tests/support/test_ca.sh"
    test_ca_make "$tmp/ca"
    test_ca_cert "$tmp/ca" bench "IP:127.0.0.1"
    local ours_tls_port nginx_tls_port
    ours_tls_port="$(low_port)"
    nginx_tls_port="$(low_port)"
    "$build/server/velmora_server" --listen "" --tls-listen "127.0.0.1:$ours_tls_port" \
        --tls-cert "$tmp/ca/bench.pem" --tls-key "$tmp/ca/bench.key" --db "$tmp/bench_tls.sqlite" \
        --quiet --threads "$workers" --max-connections-per-peer 10000 >"$tmp/ours_tls.out" 2>&1 &
    ours_tls_pid=$!
    for _ in $(seq 50); do grep -q listening "$tmp/ours_tls.out" 2>/dev/null && break; sleep 0.1; done
    mkdir -p "$tmp/nginx_tls/logs"
    cat >"$tmp/nginx_tls/nginx.conf" <<NGINX
$user_line
worker_processes $workers;
pid $tmp/nginx_tls/nginx.pid;
error_log $tmp/nginx_tls/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000000;
    types { "text/plain; charset=GBK" txt; "text/html; charset=GBK" html; }
    server {
        listen 127.0.0.1:$nginx_tls_port ssl;
        ssl_certificate $tmp/ca/bench.pem;
        ssl_certificate_key $tmp/ca/bench.key;
        root $tmp/root;
    }
}
NGINX
    /usr/sbin/nginx -e "$tmp/nginx_tls/logs/error.log" -p "$tmp/nginx_tls" \
        -c "$tmp/nginx_tls/nginx.conf" -g 'daemon off;' &
    nginx_tls_pid=$!
    for _ in $(seq 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$nginx_tls_port") 2>/dev/null && break
        sleep 0.1
    done
    local port
    for port in "$ours_tls_port" "$nginx_tls_port"; do
        cmp -s <(python3 - "$tmp/ca/ca.pem" "https://127.0.0.1:$port/m/gjc2/list.txt" <<'PY'
import ssl, sys, urllib.request
c = ssl.create_default_context(cafile=sys.argv[1])
sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[2], context=c).read())
PY
        ) "$tmp/root/m/gjc2/list.txt" || {
            echo "p6: 127.0.0.1:$port does not serve the same list.txt over https"
            exit 1
        }
    done
    echo "P6 over TLS ($(wrk --version 2>&1 | head -n 1 | cut -d' ' -f1-2), P-256 certificate):"
    printf '%-15s %-18s %14s %14s %7s\n' file mode velmora_req/s nginx_req/s ratio
    tls_worst=""
    local mode ours theirs ratio args
    for mode in keep-alive close; do
        args=()
        [ "$mode" = close ] && args=(-H 'Connection: close')
        ours="$(rate_url "https://127.0.0.1:$ours_tls_port/m/gjc2/list.txt" "${args[@]}")"
        theirs="$(rate_url "https://127.0.0.1:$nginx_tls_port/m/gjc2/list.txt" "${args[@]}")"
        ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
        printf '%-15s %-18s %14s %14s %7s\n' list.txt "https $mode" "$ours" "$theirs" "$ratio"
        tls_worst="$(awk -v w="${tls_worst:-99}" -v r="$ratio" 'BEGIN { print (r < w ? r : w) }')"
    done
}
https_rows

status=0
if awk -v w="$worst" 'BEGIN { exit !(w >= 0.5) }'; then
    echo "P6 met: every ratio >= 0.5 (lowest $worst)"
else
    echo "P6 missed: lowest ratio $worst < 0.5"
    status=1
fi
if awk -v w="$tls_worst" 'BEGIN { exit !(w >= 0.8) }'; then
    echo "P6 over TLS met: both ratios >= 0.8 (lowest $tls_worst)"
else
    echo "P6 over TLS missed: lowest ratio $tls_worst < 0.8"
    status=1
fi
exit "$status"
