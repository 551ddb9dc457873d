#!/bin/sh
# Runs a program in private network and mount namespaces: its own loopback (so servers it
# starts on fixed ports, 53 included, meet nothing else on the machine) and its own
# /etc/resolv.conf, a scratch copy reading "nameserver 127.0.0.1" that the program may rewrite
# (it is bind-mounted over the real one, which stays untouched). The program learns that it
# has its own network from TESMOR_NETNS=1 (as under in-netns.sh) and its own resolver from
# TESMOR_PRIVATE_DNS=1, and starts its DNS server (tesmor-dns-responder, or the
# test's own) on 127.0.0.1:53. The hosts file stays the system's: addresses of "localhost"
# come from it, TXT lookups always go to the DNS server.
# Where namespaces cannot be made (not root), runs the program directly without
# TESMOR_NETNS and TESMOR_PRIVATE_DNS; tests that need the private resolver then skip and say why.
#   tests/support/with-private-dns.sh PROGRAM [ARG...]
if command -v unshare >/dev/null 2>&1 && unshare -n -m true 2>/dev/null; then
  exec unshare -n -m sh -c '
    ip link set lo up 2>/dev/null || true
    export TESMOR_NETNS=1
    conf=$(mktemp /tmp/tesmor-resolv.XXXXXX) || exit 125
    printf "nameserver 127.0.0.1\n" >"$conf"
    if mount --bind "$conf" /etc/resolv.conf 2>/dev/null; then
      TESMOR_PRIVATE_DNS=1 "$@"
    else
      unset TESMOR_PRIVATE_DNS
      "$@"
    fi
    status=$?
    rm -f "$conf"
    exit $status' sh "$@"
fi
unset TESMOR_NETNS TESMOR_PRIVATE_DNS
exec "$@"
