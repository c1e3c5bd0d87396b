#!/usr/bin/env bash
# P6: requests per second of velmora_server's list.txt against nginx serving the same bytes,
# one request per connection (the client's own pattern) and kept alive, at wrk -c16, -c64
# and -c256, with the servers on 8 cores and on 2. Both run at their defaults for that many
# cores: velmora_server with --quiet only, nginx with one worker per core. Targets, at -c64
# on both core counts: one request per connection >= 1.0x nginx, kept alive >= 1.2x.
#
#   bench/p6.sh [seconds per run, default 4] [runs of each configuration, default 3]
#
#   P6_BASELINE=/path/to/velmora_server  also measures that build (e.g. an older one)
#   P6_FILES="list.txt pic_show.html"    the files measured (default list.txt)
#   P6_TLS=0                             leaves out the rows over TLS
#
# Over TLS: velmora_server's own https against nginx's, the same bytes and the same
# certificate (P-256, from the tests' authority), at -c64 on the servers' cores; one request
# per connection (a handshake each) and kept alive. Target: at least 0.8 of nginx's rate in
# both, nginx speaking the protocols velmora_server speaks (TLS 1.2 and 1.3, which is also
# nginx's own default since 1.23.4). wrk resumes each connection's session from a ticket, so
# in the close rows most handshakes are resumptions. Debian 12's nginx as installed stops at
# TLS 1.2, whose resumption skips the key exchange that TLS 1.3's keeps; it is measured too,
# for information, and beats both in the close rows for that reason alone.
#
# Each row gives each server's processor time per request (us). Where wrk's four cores are
# the limit (one request per connection on 8 cores, plain or TLS), the rates come out alike,
# and that figure says which server does the work for less.
#
# The servers get cores of their own and wrk others: on 12 or more processors 8 for the
# servers and 4 for wrk, on fewer half and half. At -c256 velmora_server gets
# --max-connections-per-peer 256, since wrk opens every connection from 127.0.0.1 and the
# default allows 64 per address. Each configuration runs several times, the servers taking
# turns, and the table gives the median with the lowest and highest rate: on a shared
# machine a single run says little. Installs wrk and nginx-light when missing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$here/build}"
seconds="${1:-4}"
runs="${2:-3}"
files="${P6_FILES:-list.txt}"
baseline="${P6_BASELINE:-}"
with_tls="${P6_TLS:-1}"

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
ours_exe="$build/server/velmora_server"

# The processors this script may use, split between the servers and wrk.
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
n=${#cpus[@]}
if [ "$n" -ge 12 ]; then
    server_n=8
    wrk_n=4
else
    server_n=$((n / 2))
    wrk_n=$((n - server_n))
fi
[ "$server_n" -ge 1 ] || { echo "p6: needs at least 2 processors"; exit 1; }
join() { local IFS=,; echo "$*"; }
wrk_cpus="$(join "${cpus[@]:server_n:wrk_n}")"
core_counts=("$server_n")
[ "$server_n" -gt 2 ] && core_counts+=(2)

tmp="$(mktemp -d)"
# wrk and nginx take OpenSSL's defaults, not a machine's own policy: a machine may set its
# OpenSSL to prefer P-384, which no customer's client does and which makes wrk the limit.
# velmora_server (GnuTLS) does not read this file.
printf 'openssl_conf = p6_init\n[p6_init]\n' >"$tmp/openssl.cnf"
export OPENSSL_CONF="$tmp/openssl.cnf"
pids=()
# shellcheck disable=SC2317 # run by the trap
cleanup() {
    for p in "${pids[@]}"; do
        kill -TERM "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# A free loopback port below the ephemeral range.
free_port() {
    python3 - <<'EOF'
import random, socket
for _ in range(200):
    p = random.randrange(20000, 30000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
        print(p)
        break
    except OSError:
        pass
    finally:
        s.close()
EOF
}

wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "p6: nothing listens on port $1"
    exit 1
}

stop_pid() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# start_velmora EXE CPUS PER_PEER [https] -> port in $port, pid in $pid
start_velmora() {
    port="$(free_port)"
    local extra=()
    [ -n "$3" ] && extra=(--max-connections-per-peer "$3")
    local listen=(--listen "127.0.0.1:$port")
    [ "${4:-}" = https ] && listen=(--listen "" --tls-listen "127.0.0.1:$port"
        --tls-cert "$tmp/ca/bench.pem" --tls-key "$tmp/ca/bench.key")
    taskset -c "$2" "$1" "${listen[@]}" --db "$tmp/bench-$port.sqlite" --quiet \
        "${extra[@]}" >"$tmp/velmora-$port.out" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_port "$port"
}

# The bytes nginx serves are the ones velmora_server sends (already in the code page).
start_velmora "$ours_exe" "${cpus[0]}" ""
mkdir -p "$tmp/root/m/gjc2"
for f in $files; do
    python3 - "$port" "$f" "$tmp/root/m/gjc2/$f" <<'EOF'
import sys, urllib.request
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/m/gjc2/{sys.argv[2]}") as r:
    open(sys.argv[3], "wb").write(r.read())
EOF
done
stop_pid "$pid"

# start_nginx CPUS WORKERS [https|https-stock] -> port in $port, pid in $pid
start_nginx() {
    port="$(free_port)"
    local dir="$tmp/nginx-$port"
    mkdir -p "$dir/logs"
    local user_line=""
    [ "$(id -u)" -eq 0 ] && user_line="user root;"
    local listen_line="listen 127.0.0.1:$port;"
    # "https": the protocols velmora_server speaks (and nginx's own default since 1.23.4);
    # "https-stock": Debian 12's nginx as installed, TLS 1.2 at most.
    local protocols=""
    [ "${3:-}" = https ] && protocols="ssl_protocols TLSv1.2 TLSv1.3;"
    [ "${3:-}" = https ] || [ "${3:-}" = https-stock ] && listen_line="listen 127.0.0.1:$port ssl;
        ssl_certificate $tmp/ca/bench.pem;
        ssl_certificate_key $tmp/ca/bench.key;
        $protocols"
    cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes $2;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nodelay on;
    keepalive_requests 1000000000;
    types { "text/plain; charset=GBK" txt; "text/html; charset=GBK" html; }
    server {
        $listen_line
        root $tmp/root;
    }
}
EOF
    taskset -c "$1" /usr/sbin/nginx -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf" \
        -g 'daemon off;' &
    pid=$!
    pids+=("$pid")
    wait_port "$port"
}

# The processor time a server has used, in clock ticks: the process with all its threads,
# and its children (nginx's workers). Fields 14 and 15 of stat, counted after the name.
cpu_ticks() {
    local total=0 p
    for p in "$1" $(pgrep -P "$1"); do
        [ -r "/proc/$p/stat" ] || continue
        total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
    done
    echo "$total"
}
ticks_per_second="$(getconf CLK_TCK)"

# rate PORT PATH CONNECTIONS MODE SCHEME PID -> "req/s errors cpu-microseconds-per-request"
rate() {
    local args=() before after
    [ "$4" = close ] && args=(-H 'Connection: close')
    before="$(cpu_ticks "$6")"
    taskset -c "$wrk_cpus" wrk -t "$wrk_n" -c "$3" -d "${seconds}s" "${args[@]}" \
        "$5://127.0.0.1:$1$2" >"$tmp/wrk.out"
    after="$(cpu_ticks "$6")"
    awk -v ticks="$((after - before))" -v hz="$ticks_per_second" \
        '/ requests in / { n = $1 }
         /^Requests\/sec:/ { r = $2 }
         /Socket errors/ { gsub(",", ""); e = $4 + $6 + $8 + $10 }
         /Non-2xx/ { e += $5 }
         END { printf "%s %d %.1f\n", r, e, (n > 0 ? ticks * 1e6 / hz / n : 0) }' "$tmp/wrk.out"
}

# Median, lowest and highest of the numbers on stdin, with DIGITS decimals (default 0).
summary() {
    sort -g | awk -v d="${1:-0}" '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        f = "%." d "f"
        printf f " " f " " f "\n", m, v[1], v[NR] }'
}

servers=(velmora nginx)
[ -n "$baseline" ] && servers+=(baseline)
echo "P6: list of files: $files; wrk -t$wrk_n on cpus $wrk_cpus, ${seconds}s a run, $runs runs each"
printf '%-5s %-13s %-4s %-10s' cores file conns mode
for s in "${servers[@]}"; do printf ' %-26s' "$s req/s (min-max)"; done
printf ' %8s' ratio
[ -n "$baseline" ] && printf ' %9s' "base/ngx"
printf ' %-11s %s\n' "errors(v/n${baseline:+/b})" "cpu-us/req(v/n${baseline:+/b})"

missed=0
for cores in "${core_counts[@]}"; do
    server_cpus="$(join "${cpus[@]:0:cores}")"
    for c in 16 64 256; do
        per_peer=""
        [ "$c" -gt 64 ] && per_peer=256
        start_velmora "$ours_exe" "$server_cpus" "$per_peer"
        declare -A port_of=([velmora]="$port") pid_of=([velmora]="$pid")
        start_nginx "$server_cpus" "$cores"
        port_of[nginx]="$port"
        pid_of[nginx]="$pid"
        if [ -n "$baseline" ]; then
            start_velmora "$baseline" "$server_cpus" "$per_peer"
            port_of[baseline]="$port"
            pid_of[baseline]="$pid"
        fi
        for f in $files; do
            for mode in close keep-alive; do
                declare -A rates=() errors=() cpu=()
                for _ in $(seq "$runs"); do
                    for s in "${servers[@]}"; do
                        read -r r e u < <(rate "${port_of[$s]}" "/m/gjc2/$f" "$c" "$mode" http \
                            "${pid_of[$s]}")
                        rates[$s]+="$r "
                        cpu[$s]+="$u "
                        errors[$s]=$((${errors[$s]:-0} + e))
                    done
                done
                printf '%-5s %-13s %-4s %-10s' "$cores" "$f" "$c" "$mode"
                declare -A median=()
                for s in "${servers[@]}"; do
                    read -r m lo hi < <(tr ' ' '\n' <<<"${rates[$s]}" | grep . | summary)
                    median[$s]=$m
                    printf ' %-26s' "$m ($lo-$hi)"
                done
                ratio="$(awk -v a="${median[velmora]}" -v b="${median[nginx]}" 'BEGIN { printf "%.2f", a / b }')"
                printf ' %8s' "$ratio"
                if [ -n "$baseline" ]; then
                    printf ' %9s' "$(awk -v a="${median[baseline]}" -v b="${median[nginx]}" 'BEGIN { printf "%.2f", a / b }')"
                fi
                err="${errors[velmora]}/${errors[nginx]}"
                [ -n "$baseline" ] && err+="/${errors[baseline]}"
                printf ' %-11s' "$err"
                us=""
                for s in "${servers[@]}"; do
                    read -r m _ < <(tr ' ' '\n' <<<"${cpu[$s]}" | grep . | summary 1)
                    us+="${us:+/}$m"
                done
                printf ' %s\n' "$us"
                if [ "$c" -eq 64 ] && [ "$f" = list.txt ]; then
                    want=1.0
                    [ "$mode" = keep-alive ] && want=1.2
                    if ! awk -v r="$ratio" -v w="$want" 'BEGIN { exit !(r >= w) }'; then
                        echo "  missed: $mode at -c64 on $cores cores is ${ratio}x nginx, target ${want}x"
                        missed=1
                    fi
                fi
            done
        done
        for s in "${servers[@]}"; do
            stop_pid "${pid_of[$s]}"
        done
        unset port_of pid_of
    done
done

tls_missed=0
if [ "$with_tls" = 1 ]; then
    # shellcheck source=/dev/null
    . "$here/tests/support/test_ca.sh"
    test_ca_make "$tmp/ca" >/dev/null
    test_ca_cert "$tmp/ca" bench "IP:127.0.0.1" >/dev/null
    server_cpus="$(join "${cpus[@]:0:server_n}")"
    start_velmora "$ours_exe" "$server_cpus" "" https
    declare -A tls_port=([velmora]="$port") tls_pid=([velmora]="$pid")
    start_nginx "$server_cpus" "$server_n" https
    tls_port[nginx]="$port"
    tls_pid[nginx]="$pid"
    start_nginx "$server_cpus" "$server_n" https-stock
    tls_port[stock]="$port"
    tls_pid[stock]="$pid"
    tls_servers=(velmora nginx stock)
    for s in "${tls_servers[@]}"; do
        p="${tls_port[$s]}"
        cmp -s <(python3 - "$tmp/ca/ca.pem" "https://127.0.0.1:$p/m/gjc2/list.txt" <<'PY'
import ssl, sys, urllib.request
c = ssl.create_default_context(cafile=sys.argv[1])
sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[2], context=c).read())
PY
        ) "$tmp/root/m/gjc2/list.txt" || { echo "p6: 127.0.0.1:$p does not serve the same list.txt over https"; exit 1; }
    done
    echo "P6 over TLS, $server_n cores, -c64, P-256 certificate; nginx with TLS 1.2 and 1.3 as"
    echo "velmora_server (the target), and Debian's nginx as installed (TLS 1.2 only, for information):"
    for mode in close keep-alive; do
        declare -A rates=() cpu=()
        for _ in $(seq "$runs"); do
            for s in "${tls_servers[@]}"; do
                read -r r _ u < <(rate "${tls_port[$s]}" /m/gjc2/list.txt 64 "$mode" https \
                    "${tls_pid[$s]}")
                rates[$s]+="$r "
                cpu[$s]+="$u "
            done
        done
        declare -A median=() us=()
        line=""
        for s in "${tls_servers[@]}"; do
            read -r m lo hi < <(tr ' ' '\n' <<<"${rates[$s]}" | grep . | summary)
            read -r u _ < <(tr ' ' '\n' <<<"${cpu[$s]}" | grep . | summary 1)
            median[$s]=$m
            line+="  $s $m ($lo-$hi) ${u}us"
        done
        ratio="$(awk -v a="${median[velmora]}" -v b="${median[nginx]}" 'BEGIN { printf "%.2f", a / b }')"
        stock="$(awk -v a="${median[velmora]}" -v b="${median[stock]}" 'BEGIN { printf "%.2f", a / b }')"
        printf '  https %-10s%s  ratio %s (to stock nginx %s)\n' "$mode" "$line" "$ratio" "$stock"
        awk -v r="$ratio" 'BEGIN { exit !(r >= 0.8) }' || tls_missed=1
    done
    for s in "${tls_servers[@]}"; do
        stop_pid "${tls_pid[$s]}"
    done
fi

status=0
if [ "$missed" -eq 0 ]; then
    echo "P6 met: at -c64 on ${core_counts[*]} cores, close >= 1.0x and kept alive >= 1.2x nginx"
else
    echo "P6 missed (see above)"
    status=1
fi
if [ "$with_tls" = 1 ]; then
    if [ "$tls_missed" -eq 0 ]; then
        echo "P6 over TLS met: both ratios >= 0.8"
    else
        echo "P6 over TLS missed: a ratio < 0.8"
        status=1
    fi
fi
exit "$status"
