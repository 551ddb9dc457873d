#!/bin/sh
# Runs a test program in a private network namespace with its own loopback, so that services
# it starts on fixed ports meet nothing else on the machine. The program learns that it has one
# from TESMOR_NETNS=1: only then may it change the network (loopback's MTU, nftables rules).
# Falls back to running it directly, without TESMOR_NETNS, where namespaces cannot be made (not
# root).
if command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up 2>/dev/null || true; export TESMOR_NETNS=1; exec "$@"' \
    sh "$@"
fi
unset TESMOR_NETNS
exec "$@"
