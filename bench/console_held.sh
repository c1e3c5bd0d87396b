#!/usr/bin/env bash
# The operator at the console under attack (tests/server/console_held.sh with more rounds):
# the slowest operator round (a page load and a login) while every place is held, from 10
# addresses and from one /64 (target: within 2 s), and the operator's page load alone and
# under 32 wrong logins at a time.
#   bench/console_held.sh BUILD_DIR [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-100}"
out=$(bash "$here/tests/server/console_held.sh" "$build/server/velmora_server" \
    "$here/tests/support" "$rounds" 2>&1) || true
grep -qE '^login flood: ' <<<"$out" || { echo "$out" | tail -5; exit 1; }
python3 - "$out" <<'PY'
import json, re, sys
for line in sys.argv[1].splitlines():
    m = re.match(r"^(.*?): (\{.*\})$", line)
    if not m:
        continue
    r = json.loads(m.group(2))
    if "alone" in r:
        print(f"{m.group(1)} ({r['logins']} at a time): the operator's page load, median "
              f"{r['alone']['median_ms']} ms alone, {r['flood']['median_ms']} ms under the "
              f"flood (slowest {r['flood']['slowest_ms']} ms); the flood's replies {r['statuses']}")
    else:
        print(f"{m.group(1)}: {r['within_2s']} of {r['rounds']} operator rounds within 2 s "
              f"(target all), slowest {r['slowest_s']} s")
PY
