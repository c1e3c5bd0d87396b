#!/usr/bin/env bash
# Every connection place of the real server held from many addresses (200 IPv4 addresses,
# then 160 IPv6 /64s), silent and trickling, opened again as each is cut: the customers'
# rounds (list.txt, ip.asp, a code request, each on a fresh connection) are all served, in
# a loose bound. The same server on "[::]" names an IPv4 customer as a.b.c.d in its log and
# its store.
#   held_connections.sh SERVER_EXE SUPPORT_DIR [ROUNDS]
# Runs in a private network namespace; exit 77 when it cannot run here. The benchmark runs
# it at the default limits: HELD_MAX_CONNECTIONS (1000 here), HELD_PER_V4 and HELD_PER_V6
# (connections per address and per /64, 5 and 7: every place, and more).
set -euo pipefail
server=$1
support=$2
rounds=${3:-25}
max_connections=${HELD_MAX_CONNECTIONS:-1000}
per_v4=${HELD_PER_V4:-5}
per_v6=${HELD_PER_V6:-7}
for cmd in unshare ip python3 sqlite3; do
    command -v "$cmd" >/dev/null || { echo "SKIP: $cmd is not installed"; exit 77; }
done
. "$support/private_net.sh"
# 160 /64s of one /56, each with one address, and the customer's in a /64 of its own.
for i in $(seq 1 160); do ip -6 addr add "2001:db8:0:$(printf %x "$i")::1/128" dev lo; done
ip -6 addr add 2001:db8:1::5/128 dev lo
sleep 1 # duplicate address detection does not run on lo, but the addresses settle

. "$support/server_run.sh"

"$server" --listen "[::]:18095" --db "$work/db.sqlite" --threads 2 \
    --max-connections "$max_connections" --head-timeout 1 --code-requests-per-peer 100000 \
    --code-requests 100000 >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
grep -q listening "$work/server.out" || fail "the server did not start"

v4=$(python3 -c 'print(",".join(f"127.0.1.{i}" for i in range(1, 201)))')
v6=$(python3 -c 'print(",".join(f"2001:db8:0:{i:x}::1" for i in range(1, 161)))')
check() { # name sources per-source customer
    local out
    out=$(python3 "$support/held_connections.py" --port 18095 --sources "$2" \
        --per-source "$3" --customer "$4" --rounds "$rounds")
    echo "$1: $out"
    python3 - "$out" "$rounds" <<'EOF' || fail "$1: not every round served"
import json, sys
r = json.loads(sys.argv[1])
# Loose: every round served, none slower than 10 s, and the held connections were cut.
sys.exit(0 if r["served"] == int(sys.argv[2]) and r["slowest_s"] <= 10 and r["held_cut"] > 0
         else 1)
EOF
}
check "200 IPv4 addresses" "$v4" "$per_v4" 127.0.0.5
check "160 IPv6 /64s" "$v6" "$per_v6" 2001:db8:1::5

grep -q " 127.0.0.5 GET /m/gjc2/list.txt 200" "$work/server.log" ||
    fail "the IPv4 customer is not named as 127.0.0.5 in the log"
! grep -q "::ffff:" "$work/server.log" || fail "an IPv4 peer logged in its IPv6 form"
peers=$(sqlite3 -batch -noheader "$work/db.sqlite" "SELECT DISTINCT peer FROM codes" 2>/dev/null ||
    true)
! grep -q "::ffff:" <<<"$peers" || fail "an IPv4 peer stored in its IPv6 form: $peers"
echo "held_connections: ok"
