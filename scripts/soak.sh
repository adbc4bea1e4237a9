#!/usr/bin/env bash
# A soak of the player: the reference page against the host program in Chromium and Firefox at once, for
# N minutes (default 60), a row a minute per browser (tests/e2e/soak.mjs says what the rows hold and what
# it checks at the end). Each browser runs with a host program of its own in a network namespace of its own
# (only loopback), as the bridge's ports are fixed. Needs root, or unprivileged user namespaces.
#
#   scripts/soak.sh [--path shared|messages] [MINUTES] [-- host program options, e.g. --stall 75:40]
#
# --path: how the stream reaches the player: through shared memory on a page served cross-origin isolated
# (the default), or in messages on one served without (?isolated=0).
#
# Installs and builds what is missing first (as scripts/test.sh does). Exit code 1 if a browser's
# verdicts fail.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

stream_path=shared
if [ "${1:-}" = "--path" ]; then
    stream_path="${2:-}"
    shift 2 || true
fi
case "$stream_path" in
    shared|messages) ;;
    *) echo "usage: $0 [--path shared|messages] [MINUTES] [-- host program options]" >&2; exit 2 ;;
esac

minutes="${1:-60}"
shift || true
[ "${1:-}" = "--" ] && shift
case "$minutes" in
    '' | *[!0-9]*) echo "usage: $0 [--path shared|messages] [MINUTES] [-- host program options]" >&2; exit 2 ;;
esac

scripts/install-deps.sh || exit 1
scripts/build.sh > /dev/null || exit 1
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error) || exit 1

netns=(unshare --net)
[ "$(id -u)" -eq 0 ] || netns+=(--map-root-user)

# In each namespace the bridge's ports are kept from outgoing sockets, as tests/e2e/netns.sh explains.
logs=$(mktemp -d)
pids=()
for browser in chromium firefox; do
    "${netns[@]}" bash -c 'ip link set lo up && echo 47231-47235 > /proc/sys/net/ipv4/ip_local_reserved_ports && exec node tests/e2e/soak.mjs --browser "$0" --minutes "$1" --path "$2" -- "${@:3}"' \
        "$browser" "$minutes" "$stream_path" "$@" 2>&1 | tee "$logs/$browser.log" &
    pids+=($!)
done

wait "${pids[@]}"

echo
echo "== soak of $minutes minutes, the stream through $stream_path: the verdicts"
status=0
for browser in chromium firefox; do
    grep -E "^$browser: (ok  |FAIL)" "$logs/$browser.log" || { echo "$browser: FAIL no verdicts (see its rows above)"; status=1; }
done
grep -qE '^(chromium|firefox): FAIL' "$logs"/*.log && status=1
rm -rf "$logs"
exit "$status"
