#!/usr/bin/env bash
# The Debian packages as a user gets them: built with cpack from this build tree, checked
# (lintian, desktop entry, AppStream data, systemd unit, man pages, conffile), installed into
# this machine, then the installed server run from its installed configuration on server A's
# address and the installed client shown under Xvfb against it: the window carries the
# served title and the theme's icon. The packages are purged at the end.
# Needs root (it installs into the machine); exit code 77 means it could not run (skipped).
set -euo pipefail
source_dir=$1
build=$2
artefacts=$3
here="$(cd "$(dirname "$0")" && pwd)"
app_id=io.velmora.Tool

# ---------------------------------------------------------------------------------------
# Second half, run by the first: the installed programs in a private network namespace,
# where the build's server A address is ours alone, on a display of their own.
if [ "${VELMORA_PACKAGE_PHASE:-}" = run ]; then
    export REAL_X_ARTEFACTS=$artefacts REAL_X_NAME=package
    # shellcheck source=tests/support/real_x.sh
    . "$VELMORA_REAL_X"
    real_x_require Xvfb xdotool xprop import python3 nsenter
    real_x_servers
    real_x_netns "$@"
    real_x_home
    real_x_start
    work=$REAL_X_WORK
    fail() { real_x_fail "$@"; }
    host=$SERVER_A_HOST
    port=$SERVER_A_PORT

    # The installed server with the installed configuration, as the unit starts it; only
    # the address is the build's server A. Its store, /var/lib/velmora as the unit's state
    # directory, is a scratch folder that only the server's private mount namespace sees.
    # As the unit runs it, with its state folder named (the content is made there).
    # shellcheck disable=SC2016 # $1 is the inner shell's
    unshare -m bash -c 'mount -t tmpfs -o mode=755 velmora /var/lib && mkdir /var/lib/velmora &&
        STATE_DIRECTORY=/var/lib/velmora exec /usr/sbin/velmora_server serve \
            --config /etc/velmora/server.conf --listen "$1"' \
        sh "$host:$port" >"$work/server.log" 2>&1 &
    server_pid=$!
    real_x_keep "$server_pid"
    real_x_wait 10 real_x_port_open "$host" "$port" ||
        fail "the installed server does not listen on $host:$port"
    in_server_ns() { nsenter --mount="/proc/$server_pid/ns/mnt" "$@"; }
    in_server_ns test -f /var/lib/velmora/server.sqlite ||
        fail "the store is not where /etc/velmora/server.conf puts it"
    # It serves its own copy of the packaged example, made in its state folder.
    in_server_ns test -f /var/lib/velmora/content/list.txt ||
        fail "no content folder made in the state folder"
    python3 "$here/same_list.py" "http://$host:$port${SERVER_A_PATH}list.txt" \
        /usr/share/velmora/content/list.txt || fail "list.txt served is not the installed one"

    unset XDG_DATA_DIRS # the system's folders, where the package put the icon
    /usr/bin/velmora_tool >"$work/client.log" 2>&1 &
    real_x_keep $!
    title=$(sed -n 's/^\[biaoti\]\(.*\)\[biaoti\]$/\1/p' /usr/share/velmora/content/list.txt)
    [ -n "$title" ] || fail "no title in the installed list.txt"
    find_win() { real_x_find_win "$@"; }
    box=$(find_win 40 "^温馨提示$") || fail "no notice box from the installed server"
    xdotool windowfocus "$box" 2>/dev/null || true
    xdotool key Return
    sleep 1.5 # the showcase page is made; the window's X id changes once then
    pattern=$(printf '%s' "$title" | sed 's/[][\.*^$+?(){}|]/\\&/g')
    win=$(find_win 20 "^${pattern}$") || fail "no window titled '$title'"
    [ "$(xdotool getwindowname "$win")" = "$title" ] || fail "window name is not the served title"
    real_x_shot package_window

    # The window's icon is the theme's: every size it carries equals the installed PNG.
    xprop -len 4194304 -id "$win" -notype 32c _NET_WM_ICON >"$work/icon.txt" 2>/dev/null || true
    grep -q '^_NET_WM_ICON = [0-9]' "$work/icon.txt" || fail "the window has no icon"
    python3 "$here/compare_icon.py" "$work/icon.txt" /usr/share/icons/hicolor "$app_id" ||
        fail "the window's icon differs from the installed one"
    # On X11 a desktop maps the window to the installed entry by its class (StartupWMClass).
    class=$(sed -n 's/^StartupWMClass=//p' "/usr/share/applications/$app_id.desktop")
    xprop -id "$win" WM_CLASS 2>/dev/null | grep -q "\"$class\"\$" ||
        fail "the window's WM_CLASS is not the desktop entry's StartupWMClass $class"
    # The client's usage report is in the store the configuration names.
    in_server_ns /usr/sbin/velmora_server stats --config /etc/velmora/server.conf \
        >"$work/stats.log" 2>&1 || fail "velmora_server stats failed"
    grep -Eq '^usage reports: +1$' "$work/stats.log" || fail "the store has no usage report"
    echo "package: the installed client shows '$title' with the theme's icon"
    exit 0
fi

# ---------------------------------------------------------------------------------------
# First half, as root on the machine: build, check, install; the run; purge.
skip() { echo "SKIP: $*"; exit 77; }
work=$(mktemp -d)
fail() {
    echo "FAIL: $*"
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
    exit 1
}
[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
for cmd in cpack dpkg lintian desktop-file-validate appstreamcli systemd-analyze man flock; do
    command -v "$cmd" >/dev/null || skip "$cmd is not installed (scripts/setup installs it)"
done
[ -n "${VELMORA_REAL_X:-}" ] || skip "run through CTest (the real-window helper is not set)"
mkdir -p "$artefacts"
rm -f "$artefacts"/package_*.png

# One package test per machine at a time: the packages are installed system-wide.
exec 9>/run/lock/velmora-package-test.lock
flock -w 600 9 || fail "another package test holds the machine"

installed=0
purge() {
    if [ "$installed" = 1 ]; then
        dpkg --purge velmora-tool velmora-server >"$work/purge.log" 2>&1 ||
            { echo "package: purging failed"; cat "$work/purge.log"; }
        [ ! -e /usr/bin/velmora_tool ] && [ ! -e /etc/velmora ] ||
            echo "package: files left after purge"
    fi
    rm -rf "$work"
}
trap purge EXIT

start=$(date +%s)
VELMORA_JOBS=6 bash "$source_dir/scripts/package" "$build" >"$work/package.log" 2>&1 ||
    fail "scripts/package failed"
# scripts/test configures build/ as scripts/build-flags says; a tree of one's own may differ.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
[ "$build_type" = Release ] ||
    echo "package: note: a $build_type tree, not configured as scripts/build-flags does"
tool_deb=$(ls "$build"/packages/velmora-tool_*.deb)
server_deb=$(ls "$build"/packages/velmora-server_*.deb)
echo "package: built in $(($(date +%s) - start)) s: $(du -k "$tool_deb" | cut -f1) KiB $tool_deb," \
    "$(du -k "$server_deb" | cut -f1) KiB $server_deb"

lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs \
    "$tool_deb" "$server_deb" >"$work/lintian.log" 2>&1 || fail "lintian reports errors"
grep -v 'root privileges' "$work/lintian.log" | sed 's/^/lintian: /' || true

# Anything still installed is left from an interrupted run of this test.
if dpkg-query -W velmora-tool velmora-server >/dev/null 2>&1; then
    dpkg --purge velmora-tool velmora-server >/dev/null 2>&1 || true
fi
installed=1
# dpkg, not apt-get: the dependencies are on the machine already, and no test reaches out.
dpkg -i "$tool_deb" "$server_deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed"

# What the packages put on the machine.
dpkg-query -W -f='${Conffiles}\n' velmora-server | grep -q '^ /etc/velmora/server.conf ' ||
    fail "/etc/velmora/server.conf is not a conffile"
for f in /usr/share/applications/$app_id.desktop /usr/share/metainfo/$app_id.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/$app_id.svg /usr/share/velmora/content/list.txt \
    /usr/share/velmora/content/pic_show.html /lib/systemd/system/velmora-server.service \
    /usr/share/doc/velmora-tool/copyright /usr/share/doc/velmora-server/copyright \
    /usr/share/doc/velmora-server/README.Debian; do
    [ -f "$f" ] || fail "$f is not installed"
done
for n in 16 22 24 32 48 64 128 256; do
    [ -f "/usr/share/icons/hicolor/${n}x${n}/apps/$app_id.png" ] || fail "no ${n}x${n} icon"
done
desktop-file-validate "/usr/share/applications/$app_id.desktop" >"$work/desktop.log" 2>&1 ||
    fail "desktop-file-validate reports errors"
appstreamcli validate --no-net "/usr/share/metainfo/$app_id.metainfo.xml" \
    >"$work/appstream.log" 2>&1 || fail "appstreamcli validate failed"
systemd-analyze verify /lib/systemd/system/velmora-server.service >"$work/unit.log" 2>&1 ||
    fail "systemd-analyze verify failed"
grep -qx 'ExecStart=/usr/sbin/velmora_server serve --config /etc/velmora/server.conf' \
    /lib/systemd/system/velmora-server.service || fail "the unit's ExecStart is not the installed server"
for page in velmora_tool velmora_server; do
    path=$(man -w "$page" 2>/dev/null) || fail "no man page for $page"
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$path" 2>"$work/man.log" >/dev/null
    [ ! -s "$work/man.log" ] || fail "man --warnings complains about $page"
done
/usr/sbin/velmora_server --help >"$work/help.log" 2>&1 || fail "velmora_server --help failed"
version=$(dpkg-query -W -f='${Version}' velmora-server)
[ "$(/usr/sbin/velmora_server --version 2>&1)" = "velmora_server ${version%-*}" ] ||
    fail "velmora_server --version does not say ${version%-*}"

rc=0
VELMORA_PACKAGE_PHASE=run bash "$0" "$@" || rc=$?
[ "$rc" = 0 ] || exit "$rc"
echo "package: ok in $(($(date +%s) - start)) s"
