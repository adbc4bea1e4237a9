#!/usr/bin/env bash
# Runs a command in a network namespace of its own (needs root, as CI has it), so that the browsers and
# servers of the tests reach nothing but this machine's own addresses, and the tests' fixed ports clash
# with nobody's:
#
#   tests/e2e/netns.sh COMMAND [ARGS...]      e.g. tests/e2e/netns.sh node --test sfu.test.mjs
#
# In it: `lo`, and qv0, an interface that leads nowhere (dummy, or ifb where the kernel has no dummy) with
# the address 10.47.0.1 and the default route. So the namespace looks like a computer on a network with no
# other host: packets to 10.47.0.1 are delivered here as they are to 127.0.0.1, anything else goes into qv0
# and is dropped. The browsers gather their ICE candidates on the default route's address, as on any
# network (on loopback alone Firefox gathers no UDP candidate, Chromium none it names), and Janus gathers
# on qv0: it skips every interface flagged loopback, so on `lo` alone it has none ("Error gathering
# candidates"; a WHIP POST then gets 500).
set -euo pipefail

if [ "${QV_NETNS:-}" != "$BASHPID" ]; then
    # The marker names the shell inside, so that a command run here that calls this again gets a
    # namespace of its own as well.
    # Not root: in a user namespace of its own, where the kernel allows that.
    user=()
    [ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
    exec unshare "${user[@]}" --net bash -c 'export QV_NETNS=$$; exec "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
fi

ip link set lo up
# The bridge's ports lie inside Linux's range of ports for outgoing connections (32768-60999): a socket
# to one of them where nothing listens may be given that very port as its own and connect to itself
# (2 of 200,000 attempts back to back, measured; the pages of a run search closed ports thousands of
# times), and hold it for a while after; a server of the test then can't listen there
# (EADDRINUSE). Reserved, they are never given to an outgoing socket.
echo 47231-47235 > /proc/sys/net/ipv4/ip_local_reserved_ports
ip link add qv0 type dummy 2> /dev/null || ip link add qv0 type ifb
# No IPv6 link-local address (nobody to reach), multicast on (mDNS names of host candidates are resolved
# between the browsers of the namespace: what is sent to qv0 comes back to its own group members).
ip link set qv0 addrgenmode none multicast on
ip address add 10.47.0.1/32 dev qv0
ip link set qv0 up
ip route add default dev qv0 src 10.47.0.1
exec "$@"
