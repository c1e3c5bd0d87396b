#!/usr/bin/env bash
# The operator at the console under attack: every place of the console's front held from
# 10 IPv4 addresses, then from many addresses of one IPv6 /64 (silent and trickling, opened
# again as each is cut), and then 32 wrong logins at a time. The operator's page loads (with
# the session) and logins (with the browser's device cookie) are all served, in a loose
# bound, and the flood does not push a page load far up.
#   console_held.sh SERVER_EXE SUPPORT_DIR [ROUNDS]
# Runs in a private network namespace; exit 77 when it cannot run here. The benchmark runs
# it with more rounds; CONSOLE_HELD_PER: connections per held source (32, the console's
# limit per address).
set -euo pipefail
server=$1
support=$2
rounds=${3:-10}
per=${CONSOLE_HELD_PER:-32}
password="console held 密码 1"
for cmd in unshare ip python3; do
    command -v "$cmd" >/dev/null || { echo "SKIP: $cmd is not installed"; exit 77; }
done
. "$support/private_net.sh"
# One /64 with 40 addresses, and the operator's in a /64 of its own.
for i in $(seq 1 40); do ip -6 addr add "2001:db8:0:1::$(printf %x "$i")/128" dev lo; done
ip -6 addr add 2001:db8:1::5/128 dev lo
sleep 1

. "$support/server_run.sh"

printf '%s\n' "$password" | "$server" admin-password --db "$work/db.sqlite" >/dev/null ||
    fail "admin-password did not set the password"
"$server" --listen "127.0.0.1:18098" --admin-listen "[::]:18099" --db "$work/db.sqlite" \
    --threads 2 --head-timeout 1 --quiet >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q "console on" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
grep -q "console on" "$work/server.out" || fail "the console did not start"

run() { # operator mode args...
    local operator=$1
    shift
    python3 "$support/console_held.py" --port 18099 --operator "$operator" \
        --password "$password" --rounds "$rounds" "$@"
}
check_hold() { # name operator sources
    local out
    out=$(run "$2" hold --sources "$3" --per-source "$per") || fail "$1: $out"
    echo "$1: $out"
    python3 - "$out" "$rounds" <<'PY' || fail "$1: not every round served"
import json, sys
r = json.loads(sys.argv[1])
# Loose: every round served, none slower than 10 s, and held connections were cut.
sys.exit(0 if r["served"] == int(sys.argv[2]) and r["slowest_s"] <= 10 and r["held_cut"] > 0
         else 1)
PY
}
check_hold "10 IPv4 addresses" 127.0.0.5 \
    "$(python3 -c 'print(",".join(f"127.0.2.{i}" for i in range(1, 11)))')"
check_hold "one IPv6 /64" 2001:db8:1::5 \
    "$(python3 -c 'print(",".join(f"2001:db8:0:1::{i:x}" for i in range(1, 41)))')"

out=$(run 127.0.0.5 flood --logins 32 \
    --from "$(python3 -c 'print(",".join(f"127.0.3.{i}" for i in range(1, 33)))')") ||
    fail "login flood: $out"
echo "login flood: $out"
python3 - "$out" <<'PY' || fail "login flood: the operator's pages suffered"
import json, sys
r = json.loads(sys.argv[1])
alone, flood = r["alone"], r["flood"]
# Loose: every page served, the median under the flood within 1 s and within 20 times the
# median alone (the benchmark reports the figures), and the flood was answered.
sys.exit(0 if alone["served"] == flood["served"] == r["rounds"]
         and flood["median_ms"] <= max(1000, 20 * alone["median_ms"])
         and sum(r["statuses"].values()) > 0 else 1)
PY
echo "console_held: ok"
