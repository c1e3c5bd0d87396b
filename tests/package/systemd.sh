#!/usr/bin/env bash
# The server's package under a real systemd: a minimal Debian 12 root (mmdebstrap
# --variant=minbase, cached in the build folder) boots under systemd-nspawn with a network of
# its own, the package is installed into it, and one table of (action, expected state) is
# played against the unit: start, a port already taken, reload, stop, kill -9, broken content
# on reload and restart, an order across restart and upgrade, remove and install again, purge.
# Needs root and namespaces; exit code 77 means it could not run here (skipped).
set -euo pipefail
source_dir=$1
build=$2
here="$(cd "$(dirname "$0")" && pwd)"
unit=velmora-server.service
address=127.0.0.1:18081 # the packaged server.conf's, in the container's own network

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for cmd in mmdebstrap systemd-nspawn nsenter unshare dpkg-deb python3 sha256sum; do
    command -v "$cmd" >/dev/null || skip "$cmd is not installed (scripts/setup installs it)"
done
unshare --mount --net --pid --uts --ipc --fork true 2>/dev/null ||
    skip "this machine does not allow namespaces (unshare fails), so no container can boot"

work=$(mktemp -d)
nspawn_pid=
leader=
fail() {
    echo "FAIL: $*"
    if [ -n "$leader" ]; then
        nsenter -t "$leader" -a journalctl --no-pager -n 40 -u "$unit" -o short-monotonic \
            2>/dev/null | sed 's/^/journal: /' || true
    fi
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
    exit 1
}
finish() {
    if [ -n "$leader" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1 || true
        for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    fi
    [ -z "$nspawn_pid" ] || kill -9 "$nspawn_pid" 2>/dev/null || true
    [ -z "$nspawn_pid" ] || wait "$nspawn_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT
start=$(date +%s)

# --- the packages: the build's, and the same as a newer version for the upgrade ---------
VELMORA_COMPONENTS=server VELMORA_JOBS=4 bash "$source_dir/scripts/package" "$build" \
    >"$work/package.log" 2>&1 || fail "scripts/package failed"
deb=$(ls "$build"/packages-server/velmora-server_*.deb)
version=$(dpkg-deb -f "$deb" Version)
mkdir -p "$work/repack"
dpkg-deb -R "$deb" "$work/repack/pkg"
sed -i "s/^Version: .*/Version: $version+1/" "$work/repack/pkg/DEBIAN/control"
dpkg-deb -b "$work/repack/pkg" "$work/next.deb" >/dev/null
rm -rf "$work/repack"

# --- the root: Debian's minimal base, systemd, and what the package depends on ------------
# The mirror is the machine's own (its apt sources), as scripts/setup installs from it.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -qv '^[[:space:]]*\(#\|$\)' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || fail "no apt sources on this machine for mmdebstrap"
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' |
    grep . | sort -u | paste -sd, -)
includes="systemd,systemd-sysv,init-system-helpers,$depends"
key=$( (echo "$includes"; cat "${sources[@]}") | sha256sum | cut -c1-16)
cache="$build/nspawn-root"
tarball="$cache/bookworm-minbase-$key.tar"
if [ ! -f "$tarball" ]; then
    mkdir -p "$cache"
    rm -rf "$cache"/bookworm-minbase-*.tar "$cache"/partial.tar # an older set of packages
    t0=$(date +%s)
    if ! mmdebstrap --variant=minbase --include="$includes" --skip=output/mknod bookworm \
        "$cache/partial.tar" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
        # No way to the mirror (a machine or a namespace without a network): the root cannot
        # be made here, which says nothing of the package.
        grep -qE "Temporary failure resolving|Could not resolve|Network is unreachable" \
            "$work/mmdebstrap.log" && skip "the mirror of ${sources[*]} cannot be reached"
        fail "mmdebstrap could not make the root from ${sources[*]}"
    fi
    mv "$cache/partial.tar" "$tarball"
    echo "systemd: root made in $(($(date +%s) - t0)) s ($tarball)"
fi
root="$work/root"
mkdir "$root"
tar -C "$root" -xf "$tarball"
mkdir "$root/debs"
cp "$deb" "$root/debs/current.deb"
cp "$work/next.deb" "$root/debs/next.deb"

# --- boot ---------------------------------------------------------------------------------
systemd-nspawn -q -b --register=no --keep-unit --private-network -D "$root" \
    </dev/null >"$work/boot.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 100); do
    leader=$(ps -o pid= --ppid "$nspawn_pid" | tr -d " " | head -n1) || true
    # The container's PID 1 once it runs systemd (before that, nspawn's own child).
    [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
    leader=
    kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended at once"
    sleep 0.1
done
[ -n "$leader" ] || fail "no container"
inside() { nsenter -t "$leader" -a "$@"; }
# Until its systemd listens, systemctl cannot even ask.
state=
for _ in $(seq 300); do
    state=$(timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait 2>/dev/null) ||
        true
    [ -z "$state" ] || [ "$state" = offline ] || break
    sleep 0.2
done
case "$state" in
running | degraded) ;;
*) fail "the container's systemd did not come up (state '$state')" ;;
esac
booted=$(date +%s)
echo "systemd: container up in $((booted - start)) s"

# --- what the rows look at ----------------------------------------------------------------
# The customer runs on this machine, in the container's network.
customer() { nsenter -t "$leader" -n python3 "$here/customer.py" "$address" "$@"; }
prop() { inside systemctl show -P "$1" "$unit"; }
# Whole outputs: a grep -q that stops reading early would fail the pipe (pipefail).
orders() { inside velmora_server orders --config /etc/velmora/server.conf 2>&1; }
wait_for() { # seconds, command...
    local n=$(($1 * 10))
    shift
    for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
    return 1
}
is_state() { [ "$(prop ActiveState)" = "$1" ]; }
cursor=
mark() { cursor=$(inside journalctl --show-cursor -n0 -o cat | sed -n 's/^-- cursor: //p'); }
journal() { inside journalctl --no-pager -o cat -u "$unit" --after-cursor="$cursor" "$@"; }
# The journal takes a moment to store what the server wrote. A line matching a pattern (a
# Python regular expression), at the priority given (3 error, 4 warning) or more urgent.
# (journalctl -p with -u missed lines of a running service here; the entries tell.)
journal_has() { # pattern, priority, seconds to wait
    local until=$((SECONDS + ${3:-5}))
    while :; do
        journal -o json | python3 -c '
import json, re, sys
pattern, worst = sys.argv[1], int(sys.argv[2])
for line in sys.stdin:
    e = json.loads(line)
    m = e.get("MESSAGE")
    if isinstance(m, str) and re.search(pattern, m) and int(e.get("PRIORITY", 6)) <= worst:
        sys.exit(0)
sys.exit(1)' "$1" "${2:-7}" && return 0
        [ "$SECONDS" -lt "$until" ] || return 1
        sleep 0.1
    done
}
# Nothing at warning priority or above (what the server wrote has reached the journal by
# the time systemd logged the stop).
journal_quiet() { journal_has "^Stopped velmora-server" 7 && ! journal_has . 4 0; }

# --- the table: action | expected state ---------------------------------------------------
act_install() { inside dpkg -i /debs/current.deb >"$work/dpkg.log" 2>&1; }
expect_install() {
    is_state active && [ "$(inside systemctl is-enabled "$unit")" = enabled ] &&
        customer list 1 >/dev/null
}

# The kernel's table of sockets, read the moment start returns: the port listens
# (18081 is 46A1, state 0A is LISTEN).
listening=
act_start() {
    inside systemctl stop "$unit" && inside systemctl start "$unit" &&
        listening=$(inside grep -c ':46A1 00000000:0000 0A' /proc/net/tcp || true)
}
# No request right after start is refused: the start returned only once it listened.
expect_start() { [ "$listening" = 1 ] && customer list 20 >/dev/null; }

holder=
act_port_taken() {
    inside systemctl stop "$unit" || return 1
    nsenter -t "$leader" -n python3 -c "
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 18081)); s.listen(); print('held', flush=True); time.sleep(120)" \
        >"$work/holder.log" 2>&1 &
    holder=$!
    wait_for 5 grep -q held "$work/holder.log" || return 1
    mark
    ! inside systemctl start "$unit" 2>"$work/start.log"
}
# The start failed; the error reached the journal at error priority; the restarts stop at
# the limit in "failed" rather than going on forever.
expect_port_taken() {
    journal_has "cannot listen on $address" 3 || return 1
    wait_for 40 is_state failed && [ "$(prop Result)" = exit-code ] || return 1
    kill "$holder"
    wait "$holder" 2>/dev/null || true
    inside systemctl reset-failed "$unit" && inside systemctl start "$unit"
}

pid_before=
act_reload() {
    pid_before=$(prop MainPID) && mark && inside systemctl reload "$unit"
}
expect_reload() {
    [ "$(prop MainPID)" = "$pid_before" ] && is_state active &&
        journal_has content && customer list 1 >/dev/null
}

act_stop() { mark && inside systemctl stop "$unit"; }
# Stopped on SIGTERM with status 0: not failed, and nothing logged as an error.
expect_stop() {
    is_state inactive && [ "$(prop Result)" = success ] &&
        [ "$(prop ExecMainStatus)" = 0 ] && journal_quiet
}

act_kill() {
    inside systemctl start "$unit" && pid_before=$(prop MainPID) && inside systemctl kill -s KILL --kill-who=main "$unit"
}
restarted() { is_state active && [ "$(prop MainPID)" != "$pid_before" ] && [ "$(prop MainPID)" != 0 ]; }
expect_kill() { wait_for 15 restarted && customer list 1 >/dev/null; }

content=/var/lib/velmora/content
act_reload_broken() {
    pid_before=$(prop MainPID) && mark &&
        inside cp $content/list.txt /list.good &&
        inside sed -i 's/\[ok\]//g' $content/list.txt &&
        ! inside systemctl reload "$unit" 2>"$work/reload.log"
}
# The reload fails, its check names the finding at error priority; the server is not told,
# and the list served before is served still.
expect_reload_broken() {
    journal_has "content/list.txt: error: there is no \[ok\]" 3 && [ "$(prop MainPID)" = "$pid_before" ] &&
        is_state active && customer list 1 >/dev/null
}

# The list stays broken from the row before: the start serves the last good copy, names the
# finding at error priority; mended, a reload passes and serves it.
act_restart_broken() { mark && inside systemctl restart "$unit"; }
expect_restart_broken() {
    is_state active && customer list 1 >/dev/null &&
        journal_has "content/list.txt: error: there is no \[ok\]" 3 &&
        journal_has "refused, serving the last good copy from /var/lib/velmora/last-good-content" 3 &&
        inside cp /list.good $content/list.txt && inside systemctl reload "$unit" &&
        journal_has "content read again" 6
}

store=/var/lib/private/velmora/server.sqlite
act_store_unwritable() {
    inside chown root:root $store && inside chmod 0600 $store && mark &&
        ! inside systemctl restart "$unit"
}
# Named with owner, mode and user; mended, it starts again.
expect_store_unwritable() {
    journal_has "not started: cannot write the store /var/lib/velmora/server.sqlite \(owner root:root, mode 0600; the server runs as user " 3 ||
        return 1
    inside chown --reference=/var/lib/private/velmora $store &&
        inside systemctl reset-failed "$unit" && inside systemctl start "$unit"
}

# The installer's output names a service that does not start, not only the journal.
act_reinstall_unwritable() {
    inside chown root:root $store && inside chmod 0600 $store && mark &&
        inside dpkg -i /debs/current.deb >"$work/dpkg.log" 2>&1
}
expect_reinstall_unwritable() {
    grep -q "velmora-server: the service did not start; its last lines in the journal:" \
        "$work/dpkg.log" && grep -q "not started: cannot write the store" "$work/dpkg.log" ||
        return 1
    inside chown --reference=/var/lib/private/velmora $store &&
        inside systemctl reset-failed "$unit" && inside systemctl start "$unit"
}

act_order_restart() {
    customer order kw-before-restart >"$work/order.log" && inside systemctl restart "$unit"
}
expect_order_restart() { orders | grep kw-before-restart >/dev/null && customer list 1 >/dev/null; }

act_upgrade() {
    customer order kw-before-upgrade >"$work/order.log" &&
        inside sed -i -e 's/^\[news\]/[news]edited here. /' -e 's/\[news\]$//' $content/list.txt &&
        pid_before=$(prop MainPID) && inside dpkg -i /debs/next.deb >"$work/dpkg.log" 2>&1
}
# The new version runs (restarted by the install script) on the same store, with the
# operator's content: a once-only [news] that the version before served still starts.
expect_upgrade() {
    # shellcheck disable=SC2016 # dpkg-query's own field syntax
    [ "$(inside dpkg-query -W -f='${Version}' velmora-server)" = "$version+1" ] && restarted &&
        orders | grep kw-before-upgrade >/dev/null && orders | grep kw-before-restart >/dev/null &&
        customer list 1 "edited here" >/dev/null
}

# The server of a version before the copy was kept refused a broken list and served the one
# before; the new version's first start serves that one, not nothing.
good_copy=/var/lib/private/velmora/last-good-content
act_upgrade_broken() {
    inside cp $content/list.txt /list.good && inside sed -i 's/\[ok\]//g' $content/list.txt &&
        inside rm -rf $good_copy && pid_before=$(prop MainPID) &&
        inside dpkg -i /debs/next.deb >"$work/dpkg.log" 2>&1
}
expect_upgrade_broken() {
    restarted && customer list 1 "edited here" >/dev/null && inside test -s $good_copy/list.txt &&
        [ "$(inside stat -c %U $good_copy/list.txt)" = "$(inside stat -c %U /var/lib/private/velmora)" ] &&
        inside cp /list.good $content/list.txt
}

act_reinstall() {
    inside dpkg -r velmora-server >"$work/dpkg.log" 2>&1 || return 1
    ! is_state active || return 1
    inside dpkg -i /debs/next.deb >"$work/dpkg.log" 2>&1
}
expect_reinstall() {
    is_state active && [ "$(inside systemctl is-enabled "$unit")" = enabled ] &&
        customer list 1 >/dev/null && orders | grep kw-before-upgrade >/dev/null
}

act_purge() { inside dpkg --purge velmora-server >"$work/dpkg.log" 2>&1; }
# Configuration and unit gone; the orders stay where README.Debian says purge keeps them.
expect_purge() {
    ! inside test -e /etc/velmora && ! inside test -e /lib/systemd/system/$unit &&
        inside test -s /var/lib/private/velmora/server.sqlite &&
        grep -q /var/lib/private/velmora "$source_dir/data/debian/server/README.Debian"
}

rows=(
    "install the package|install|running, enabled, serving"
    "systemctl start|start|returns only when served: 20 of 20 requests at once answered"
    "start with the port taken|port_taken|start fails, error in the journal at err, ends in failed"
    "systemctl reload|reload|same process, content read again, serving"
    "systemctl stop|stop|inactive, result success, exit status 0, no warning logged"
    "kill -9 the server|kill|restarted with a new process, serving"
    "reload, list.txt without [ok]|reload_broken|reload fails, finding at err, same process, old list served"
    "restart, list.txt without [ok]|restart_broken|starts on the last good copy, finding at err; mended, reloads"
    "restart, store not writable|store_unwritable|start fails naming file, owner, mode, user"
    "reinstall, store not writable|reinstall_unwritable|the installer's output says the service did not start, and why"
    "order, then restart|order_restart|the order is in the store"
    "order, edit, then upgrade|upgrade|new version running on a once-only [news], both orders and the edit kept"
    "upgrade, list refused before, no copy yet|upgrade_broken|starts on the list the server before served; that is the copy"
    "remove, then install again|reinstall|running and enabled again, orders kept"
    "purge|purge|no configuration, no unit, store kept in /var/lib/private/velmora"
)
# The root has no /bin/kill (procps): reload must not need it.
! inside test -e /bin/kill || echo "systemd: note: the root has /bin/kill"
for row in "${rows[@]}"; do
    IFS='|' read -r what name expected <<<"$row"
    t0=$(date +%s%N)
    "act_$name" || fail "$what: the action failed"
    "expect_$name" || fail "$what: expected $expected"
    ms=$((($(date +%s%N) - t0) / 1000000))
    printf 'systemd: %-30s %-75s ok %d.%01d s\n' "$what" "$expected" $((ms / 1000)) $((ms % 1000 / 100))
done
echo "systemd: ok in $(($(date +%s) - start)) s ($(($(date +%s) - booted)) s after boot)"
