#!/usr/bin/env bash
# Sourced at the top of a test script: runs the script again in a private network
# namespace of its own (loopback up), so that its fixed ports and addresses meet nothing
# else on the machine. Exits 77 (skip) where no such namespace can be made.
#   . "$support/private_net.sh"
if [ "${VELMORA_NETNS:-}" != 1 ]; then
    unshare -rn true 2>/dev/null || { echo "SKIP: no private network namespace here"; exit 77; }
    exec unshare -rn env VELMORA_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
