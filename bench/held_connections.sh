#!/usr/bin/env bash
# Customers' rounds while every connection place of the server is held, at its default
# limit of 10 000 connections: 200 addresses with 50 each, then 160 /64s with 63 each, all
# reopened as they are cut. Prints the share of rounds served within 2 s (target: 95 %).
#   bench/held_connections.sh BUILD_DIR [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-200}"
out=$(HELD_MAX_CONNECTIONS=10000 HELD_PER_V4=50 HELD_PER_V6=63 \
    bash "$here/tests/server/held_connections.sh" "$build/server/velmora_server" \
    "$here/tests/support" "$rounds" 2>&1) || true
grep -E '^(200|160) ' <<<"$out" || { echo "$out" | tail -5; exit 1; }
python3 - "$out" <<'PY'
import json, re, sys
for line in sys.argv[1].splitlines():
    m = re.match(r"^(.*?): (\{.*\})$", line)
    if m:
        r = json.loads(m.group(2))
        share = 100.0 * r["within_2s"] / r["rounds"]
        print(f"{m.group(1)}: {share:.1f} % of {r['rounds']} rounds within 2 s "
              f"(target 95 %), slowest {r['slowest_s']} s")
PY
