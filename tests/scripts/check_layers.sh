#!/usr/bin/env bash
# scripts/check-layers against small trees of its own: each include that runs against the
# order (or names no folder) fails it with its file and line; the allowed ones pass.
set -euo pipefail
checker="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0

# tree FILE INCLUDE: a tree with one server or client file that includes INCLUDE, beside
# the headers every case may name.
tree() {
    rm -rf "$tmp/t"
    mkdir -p "$tmp/t/src/core" "$tmp/t/src/ui" "$tmp/t/src/net"
    for d in log front store service admin ops; do mkdir -p "$tmp/t/server/$d"; done
    for h in src/core/a.h src/ui/a.h src/net/a.h server/log/a.h server/front/a.h \
        server/store/a.h server/service/a.h server/admin/a.h server/ops/a.h; do
        : >"$tmp/t/$h"
    done
    mkdir -p "$(dirname "$tmp/t/$1")"
    printf '#include "%s"\n' "$2" >"$tmp/t/$1"
}

# expect WANT FILE INCLUDE [TEXT]: WANT is pass or fail; a failure names FILE (and TEXT).
expect() {
    local want="$1" file="$2" inc="$3" text="${4:-}"
    tree "$file" "$inc"
    local out rc=0
    out="$(python3 "$checker" "$tmp/t" 2>&1)" || rc=$?
    local got=pass
    [ "$rc" -eq 0 ] || got=fail
    if [ "$got" != "$want" ]; then
        echo "FAIL: $file including $inc: wanted $want, got $got: $out"
        failures=$((failures + 1))
    elif [ "$want" = fail ] && ! grep -q "^$file" <<<"$out"; then
        echo "FAIL: $file including $inc: the fault does not name $file: $out"
        failures=$((failures + 1))
    elif [ -n "$text" ] && ! grep -qF "$text" <<<"$out"; then
        echo "FAIL: $file including $inc: no \"$text\" in: $out"
        failures=$((failures + 1))
    fi
}

expect pass server/front/b.cpp log/a.h
expect pass server/front/b.cpp core/a.h
expect pass server/admin/b.cpp front/a.h
expect pass server/admin/b.cpp service/a.h
expect pass server/ops/b.cpp admin/a.h
expect pass server/main.cpp ops/a.h
expect pass src/ui/b.cpp net/a.h
expect pass server/store/b.cpp b.moc
expect fail server/front/b.cpp service/a.h "front includes 'service/a.h' of service"
expect fail server/front/b.cpp ops/a.h
expect fail server/log/b.cpp front/a.h
expect fail server/store/b.cpp service/a.h
expect fail server/service/b.cpp admin/a.h
expect fail server/admin/b.cpp ops/a.h
expect fail server/front/b.cpp a.h "without its folder"
expect fail server/front/b.cpp ui/a.h "of ui, which comes after it"
expect fail server/front/b.cpp front/missing.h "outside every layer"
expect fail src/net/b.cpp ui/a.h
expect fail src/core/b.cpp log/a.h "outside every layer"
expect fail server/extra/b.cpp log/a.h "is no layer"

[ "$failures" -eq 0 ] || exit 1
echo "check_layers: every case as expected"
