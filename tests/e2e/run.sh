#!/usr/bin/env bash
# Runs the end-to-end tests: the reference page in Debian's Chromium against the plug-in in the host
# program (build both first). They use the bridge's fixed ports 47231-47235, so nothing else that uses
# them may run meanwhile; callers that share the machine wrap this in `flock /tmp/qv-test.lock`.
# Extra arguments go to node's test runner (e.g. --test-name-pattern=busy).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

npm ci --no-audit --no-fund --loglevel=error

for tool in /usr/bin/chromium Xvfb import; do
    command -v "$tool" > /dev/null || { echo "e2e: $tool is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done

# The tests skip themselves without the host program and the bundle; here that is a failure.
build="${QV_BUILD_DIR:-../../build}"
for f in "$build/host/QuilloryHost_artefacts/Release/quillory-host" \
         "$build/QuilloryVoreziv_artefacts/Release/VST3/Quillory Voreziv.vst3"; do
    [ -e "$f" ] || { echo "e2e: $f is missing; build first (scripts/build.sh)" >&2; exit 1; }
done

# A file with a failing test runs once more: the browser's audio thread can starve on a loaded
# machine, and one miss should not decide the run. The first failure stays in the output, and the
# last two lines count the tests of the first run, with failures only where the second failed too.
log=$(mktemp)
trap 'rm -f "$log" "$log.again"' EXIT
status=0
node --test --test-concurrency=1 "$@" ./*.test.mjs 2>&1 | tee "$log" || status=$?
[ "$status" -eq 0 ] && exit 0

files=$(grep -oE "location: '[^']*\.test\.mjs" "$log" | sed -E 's|.*/||' | sort -u || true)
[ -n "$files" ] || exit "$status"

count () { grep -E "^# $1 [0-9]+" "$2" | tail -n 1 | grep -oE '[0-9]+$' || echo 0; }
total=$(( $(count pass "$log") + $(count fail "$log") ))

echo "== running once more: $files"
again=0
# shellcheck disable=SC2086
node --test --test-concurrency=1 "$@" $files 2>&1 | tee "$log.again" || again=$?

failed=$(count fail "$log.again")
[ "$again" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
echo "# pass $(( total - failed ))"
echo "# fail $failed"
[ "$again" -eq 0 ]
