#!/usr/bin/env bash
# Sourced by a test script that runs one velmora_server of its own: a work folder ($work),
# removed at the end with the server ($server_pid) stopped, and fail MESSAGE, which prints
# the server's last log lines ($work/server.log) and ends the test.
#   . "$support/server_run.sh"
work=$(mktemp -d)
server_run_cleanup() {
    [ -n "${server_pid:-}" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" || true
    rm -rf "$work"
}
trap server_run_cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$work/server.log" ] && tail -n 20 "$work/server.log"
    exit 1
}
