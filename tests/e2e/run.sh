#!/usr/bin/env bash
# Runs the end-to-end tests: the reference page in Debian's Chromium and Debian's Firefox ESR against the
# plug-in in the host program (build both first). The browsers, the host program and the servers run in a
# network namespace of their own (netns.sh): they reach nothing but this machine's own addresses, and the
# bridge's fixed ports 47231-47235 there are theirs alone. What needs the network (npm, the consumer app)
# is done before. Extra arguments go to node's test runner (e.g. --test-name-pattern=busy).
# QV_BROWSERS picks the browsers (default "chromium firefox"; one of them alone, e.g. "chromium", to be quicker).
# The last two lines count every browser run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

browsers="${QV_BROWSERS:-chromium firefox}"

npm ci --no-audit --no-fund --loglevel=error
# Debian's simple-whip-server runs with these (sfu.mjs).
(cd whip-server && npm ci --no-audit --no-fund --loglevel=error)

# Firefox gets a PulseAudio daemon of its own (lib.mjs): headless, it plays nothing without an audio server.
tools="Xvfb import ip unshare janus"
for browser in $browsers; do
    case "$browser" in
        chromium) tools="$tools /usr/bin/chromium" ;;
        firefox) tools="$tools /usr/bin/firefox-esr pulseaudio" ;;
        *) echo "e2e: unknown browser $browser in QV_BROWSERS (chromium, firefox)" >&2; exit 1 ;;
    esac
done
for tool in $tools; do
    command -v "$tool" > /dev/null || { echo "e2e: $tool is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done

# The tests skip themselves without the host program and the bundle; here that is a failure.
build="${QV_BUILD_DIR:-../../build}"
for f in "$build/host/QuilloryHost_artefacts/Release/quillory-host" \
         "$build/QuilloryVoreziv_artefacts/Release/VST3/Quillory Voreziv.vst3"; do
    [ -e "$f" ] || { echo "e2e: $f is missing; build first (scripts/build.sh)" >&2; exit 1; }
done

# The SFU test's pieces from Debian (scripts/install-deps.sh); it would skip itself without them.
for f in /usr/share/javascript/janus-gateway/janus.js /usr/share/javascript/webrtc-adapter/adapter.js \
         "${QV_WHIP_SERVER:-/var/cache/quillory-voreziv/simple-whip-server/usr/share/simple-whip-server}/src/server.js"; do
    [ -e "$f" ] || { echo "e2e: $f is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done

# The namespace is the run's own: a bridge port held in it is a fault, not a reason to skip (lib.mjs).
export QV_PORTS_OURS=1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# The consumer app of package.test.mjs (the client packed, installed from its tarball, type-checked and
# bundled with Vite and webpack), made once for every browser.
if [ -z "${QV_CONSUMER_DIR:-}" ]; then
    export QV_CONSUMER_DIR="$logs/consumer"
    node ../package-consumer/prepare.mjs "$QV_CONSUMER_DIR" || { echo "e2e: the consumer app could not be made" >&2; exit 1; }
fi
count () { grep -E "^# $1 [0-9]+" "$2" | tail -n 1 | grep -oE '[0-9]+$' || echo 0; }
passed=0
failed=0
timings=""

# Runs every test file in one browser. A file with a failing test runs once more: the browser's audio
# thread can starve on a loaded machine, and one miss should not decide the run. The first failure stays
# in the output; the counts are the tests of the first run, with failures only where the second failed too.
run_browser ()
{
    local browser="$1" log="$logs/$1.log" status=0 again=0 files total bad unmatched
    echo "== browser tests in $browser"
    QV_BROWSER="$browser" ./netns.sh node --test --test-concurrency=1 "${@:2}" ./*.test.mjs 2>&1 | tee "$log" || status=$?
    total=$(( $(count pass "$log") + $(count fail "$log") ))

    if [ "$status" -eq 0 ]; then
        passed=$((passed + total))
        return 0
    fi

    files=$(grep -oE "location: '[^']*\.test\.mjs" "$log" | sed -E 's|.*/||' | sort -u || true)

    if [ -z "$files" ]; then
        bad=$(count fail "$log")
        [ "$bad" -eq 0 ] && bad=1
        passed=$((passed + $(count pass "$log")))
        failed=$((failed + bad))
        return 1
    fi

    echo "== $browser: running once more: ${files//$'\n'/ }"
    # shellcheck disable=SC2086
    QV_BROWSER="$browser" ./netns.sh node --test --test-concurrency=1 "${@:2}" $files 2>&1 | tee "$log.again" || again=$?
    # Tests that fail again count, and so do first failures that the second run did not pass (it may
    # have skipped them).
    bad=$(count fail "$log.again")
    unmatched=$(( $(count fail "$log") - $(count pass "$log.again") ))
    [ "$unmatched" -gt "$bad" ] && bad=$unmatched
    [ "$again" -ne 0 ] && [ "$bad" -eq 0 ] && bad=1
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    [ "$bad" -eq 0 ]
}

status=0
for browser in $browsers; do
    start=$(date +%s)
    run_browser "$browser" "$@" || status=1
    timings="$timings${timings:+, }$browser $(( $(date +%s) - start )) s"
done

echo "== browser tests took: $timings"
echo "# pass $passed"
echo "# fail $failed"
exit "$status"
