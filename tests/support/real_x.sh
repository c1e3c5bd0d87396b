#!/usr/bin/env bash
# The one helper of the tests that run real windows in a real X server (Xvfb).
#
# Sourced by a test script:   . "$VELMORA_REAL_X"
#   real_x_require CMD...      skip (exit 77) when a command is missing
#   real_x_netns "$@"          re-run the script in private network and mount namespaces,
#                              where the loopback addresses and /etc/hosts are its own
#   real_x_servers [names]     parse the build's server addresses (VELMORA_SERVER_A/B) into
#                              SERVER_A_SCHEME/HOST/PORT/PATH/ADDR, SERVER_B_...; skip when
#                              they cannot be served on the loopback interface. ADDR is the
#                              address to listen on. With "names", https and host names are
#                              served too: a name is given a loopback address, which
#                              real_x_netns writes into the namespace's /etc/hosts
#   real_x_trust CA_FILE       the namespace's system certificate folder holds CA_FILE alone,
#                              and so does the browser's store in real_x_home's home
#   real_x_start               a free display (Xvfb -displayfd), exported as DISPLAY; its
#                              screen is REAL_X_SCREEN (default 1024x768x24)
#   real_x_keep PID            end PID at clean-up
#   real_x_wait SECONDS CMD... retry CMD every 0.1 s
#   real_x_shot NAME           screenshot into $REAL_X_ARTEFACTS
#   real_x_fail MESSAGE        screenshot, the tails of the logs in $REAL_X_WORK, exit 1
# Run as a command:  real_x.sh run PROGRAM ARGS...  runs PROGRAM on a fresh display.
# Exit code 77 means the test could not run here (CTest's SKIP_RETURN_CODE).

REAL_X_PIDS=()
REAL_X_WORK=$(mktemp -d)
REAL_X_ARTEFACTS=${REAL_X_ARTEFACTS:-$REAL_X_WORK}

real_x_cleanup() {
    local p
    for p in "${REAL_X_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    sleep 0.3
    for p in "${REAL_X_PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    [ -n "${KEEP:-}" ] || rm -rf "$REAL_X_WORK"
}
trap real_x_cleanup EXIT

real_x_skip() { echo "SKIP: $*"; exit 77; }
real_x_keep() { REAL_X_PIDS+=("$1"); }

real_x_require() {
    local cmd
    for cmd in "$@"; do
        command -v "$cmd" >/dev/null || real_x_skip "$cmd is not installed (scripts/setup installs it)"
    done
}

real_x_wait() { # seconds, command...
    local t=$1
    shift
    for _ in $(seq $((t * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}

real_x_find_win() { # seconds pattern: the id of the first visible window whose name matches
    local id
    for _ in $(seq $(($1 * 10))); do
        # A search can stall while windows come and go under a loaded X server: bounded.
        id=$(timeout -k 1 5 xdotool search --onlyvisible --name "$2" 2>/dev/null | head -n 1) ||
            true
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
real_x_shot() {
    mkdir -p "$REAL_X_ARTEFACTS"
    import -display "$DISPLAY" -window root "$REAL_X_ARTEFACTS/$1.png" 2>/dev/null || true
}

real_x_fail() {
    echo "FAIL: $*"
    [ -n "${DISPLAY:-}" ] && real_x_shot "${REAL_X_NAME:-real_x}_failure"
    local f
    for f in "$REAL_X_WORK"/*.log "$REAL_X_WORK"/*.out; do
        [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }
    done
    exit 1
}

# Host names of the servers, "address name" lines for the namespace's /etc/hosts.
REAL_X_HOSTS=()

real_x_netns() {
    if [ "${VELMORA_NETNS:-}" != 1 ]; then
        real_x_require unshare ip
        unshare -rnm true 2>/dev/null ||
            real_x_skip "no private network and mount namespace (unshare -rnm) here"
        rm -rf "$REAL_X_WORK"
        exec unshare -rnm env VELMORA_NETNS=1 bash "$0" "$@"
    fi
    ip link set lo up
    if [ ${#REAL_X_HOSTS[@]} -gt 0 ]; then
        printf '%s\n' "127.0.0.1 localhost" "${REAL_X_HOSTS[@]}" >"$REAL_X_WORK/hosts"
        mount --bind "$REAL_X_WORK/hosts" /etc/hosts || real_x_fail "cannot name the servers"
    fi
}

# As a system's trust store holds an authority: the certificate and its hash link in the
# folder that OpenSSL (and Qt with it) reads. Only inside real_x_netns's namespace.
real_x_trust() { # ca file
    [ "${VELMORA_NETNS:-}" = 1 ] || real_x_fail "real_x_trust outside the test's namespace"
    local store="$REAL_X_WORK/certs"
    mkdir -p "$store"
    cp "$1" "$store/velmora-test-ca.pem"
    ln -sf velmora-test-ca.pem "$store/$(openssl x509 -in "$1" -noout -subject_hash).0"
    cp "$1" "$store/ca-certificates.crt"
    mount --bind "$store" /etc/ssl/certs || real_x_fail "cannot put the authority in the store"
    # The embedded browser (Chromium, on NSS) takes a user's own authorities from the NSS
    # database in the home folder (real_x_home's private one).
    if [ -n "${HOME:-}" ] && [[ $HOME == "$REAL_X_WORK"/* ]] && command -v certutil >/dev/null; then
        mkdir -p "$HOME/.pki/nssdb"
        certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password &&
            certutil -A -d "sql:$HOME/.pki/nssdb" -n velmora-test-ca -t C,, -i "$1" ||
            real_x_fail "cannot give the browser the authority"
    fi
}

# scheme://host:port/path of one base address into PREFIX_SCHEME, PREFIX_HOST, PREFIX_PORT,
# PREFIX_PATH, and PREFIX_ADDR, the loopback address that serves it.
real_x_parse_base() { # prefix address [names]
    local re='^http://([^/:]+)(:([0-9]+))?(/.*)$'
    [ "${3:-}" = names ] && re='^(https?)://([^/:]+)(:([0-9]+))?(/.*)$'
    [[ $2 =~ $re ]] || real_x_skip "server address $2 is not http://host[:port]/path"
    local m=("${BASH_REMATCH[@]}")
    [ "${3:-}" = names ] || m=("" http "${m[@]:1}")
    local scheme=${m[1]} host=${m[2]} port=${m[4]} path=${m[5]} addr
    [ -n "$port" ] || { [ "$scheme" = https ] && port=443 || port=80; }
    [ "$host" = localhost ] && host=127.0.0.1
    if [[ $host =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
        addr=$host
    elif [ "${3:-}" != names ] || [[ $host =~ ^[0-9.]+$ || $host =~ ^\[ ]]; then
        real_x_skip "server address $2 is not on the loopback interface"
    else
        addr=127.0.0.$((${#REAL_X_HOSTS[@]} + 2))
        REAL_X_HOSTS+=("$addr $host")
    fi
    printf -v "$1_SCHEME" %s "$scheme"
    printf -v "$1_HOST" %s "$host"
    printf -v "$1_PORT" %s "$port"
    printf -v "$1_PATH" %s "$path"
    printf -v "$1_ADDR" %s "$addr"
}

real_x_servers() {
    [ -n "${VELMORA_SERVER_A:-}" ] && [ -n "${VELMORA_SERVER_B:-}" ] ||
        real_x_skip "the build's server addresses are not set (run through CTest)"
    real_x_parse_base SERVER_A "$VELMORA_SERVER_A" "${1:-}"
    real_x_parse_base SERVER_B "$VELMORA_SERVER_B" "${1:-}"
    [ "$SERVER_A_ADDR:$SERVER_A_PORT" != "$SERVER_B_ADDR:$SERVER_B_PORT" ] ||
        real_x_skip "servers A and B share one address"
}

real_x_port_open() { # host port
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

real_x_start() {
    real_x_require Xvfb xdpyinfo
    local attempt display="" fifo="$REAL_X_WORK/displayfd"
    for attempt in 1 2 3; do
        rm -f "$fifo"
        mkfifo "$fifo"
        # Xvfb picks a free display and writes its number once it listens; it gives up
        # when another server takes the number first, and then it is tried again. It never
        # resets, as a desktop session's server with its clients does not: otherwise it
        # resets whenever its last client leaves (a client ended or killed), and a client
        # that connects during a reset can wait for an answer that never comes.
        Xvfb -displayfd 3 -screen 0 "${REAL_X_SCREEN:-1024x768x24}" -nolisten tcp -noreset 3>"$fifo" \
            >"$REAL_X_WORK/xvfb.log" 2>&1 &
        local pid=$!
        read -r -t 10 display <"$fifo" || display=""
        if [ -n "$display" ]; then
            real_x_keep "$pid"
            export DISPLAY=":$display"
            real_x_wait 10 xdpyinfo >/dev/null 2>&1 || real_x_fail "no X server on $DISPLAY"
            return 0
        fi
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    real_x_fail "Xvfb did not start"
}

# A private home, runtime and settings folder, so that copies of the client meet no
# settings or lock of the user's.
real_x_home() {
    mkdir -p "$REAL_X_WORK/run" "$REAL_X_WORK/home"
    chmod 700 "$REAL_X_WORK/run"
    export HOME="$REAL_X_WORK/home" XDG_RUNTIME_DIR="$REAL_X_WORK/run"
    export XDG_CONFIG_HOME="$REAL_X_WORK/home/.config" XDG_DATA_HOME="$REAL_X_WORK/home/.local/share"
    export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = run ]; then
    shift
    set -euo pipefail
    real_x_start
    export QT_QPA_PLATFORM=xcb
    "$@" &
    child=$!
    real_x_keep "$child"
    set +e
    wait "$child"
    rc=$?
    exit "$rc"
fi
