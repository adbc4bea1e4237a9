#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and loopback tests, the
# integration tests of the built bundle in the host program, a third-party WebSocket client,
# the bundle inside Ardour, the browser tests, the Windows build under Wine, the release
# packages installed, and the sanitizer builds with their fuzz smoke runs.
#
#   scripts/test.sh            everything
#   scripts/test.sh --quick    without the sanitizer builds
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install-deps.sh || exit 1
scripts/build.sh || exit 1

passed=0
failed=0
failures=()

# The Windows build (cross-compiled); a failure is counted, the Linux tests still run.
windows_built=0
windows_start=$(date +%s)
if scripts/build-windows.sh; then
    windows_built=1
else
    failed=$((failed + 1))
    failures+=("windows-build")
fi
echo "== Windows build: $(($(date +%s) - windows_start)) s"

# Adds a suite's counts from its log: ctest's summary or node's test runner's.
count() {
    local name="$1" log="$2" status="$3" p=0 f=0 line total bad
    # Every ctest summary in the log (a suite may run ctest more than once), then node's.
    while read -r line; do
        bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<< "$line")
        total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<< "$line")
        p=$((p + total - bad))
        f=$((f + bad))
    done < <(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log")
    if grep -qE '^. pass [0-9]+' "$log"; then
        p=$((p + $(grep -E '^. pass [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$')))
        f=$((f + $(grep -E '^. fail [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$')))
    fi
    # The Windows and release tests' own summaries.
    while read -r line; do
        p=$((p + $(sed -E 's/^[A-Za-z]+ tests: ([0-9]+) passed.*/\1/' <<< "$line")))
        f=$((f + $(sed -E 's/.* ([0-9]+) failed$/\1/' <<< "$line")))
    done < <(grep -E '^(Windows|Release) tests: [0-9]+ passed, [0-9]+ failed$' "$log")
    if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then
        f=1
    fi
    passed=$((passed + p))
    failed=$((failed + f))
    [ "$status" -eq 0 ] || failures+=("$name")
    echo "== $name: $p passed, $f failed"
}

logs="$(mktemp -d)"

echo "== unit, loopback and integration tests (ctest)"
# A test that fails is run once more (loopback timing on a shared machine); its first
# failure's output stays in the log.
(cd build && ctest --output-on-failure --timeout 300 --repeat until-pass:2) 2>&1 | tee "$logs/ctest.log"
count "ctest" "$logs/ctest.log" "${PIPESTATUS[0]}"

echo "== browser tests"
tests/e2e/run.sh 2>&1 | tee "$logs/e2e.log"
count "browser" "$logs/e2e.log" "${PIPESTATUS[0]}"

if [ "$windows_built" = 1 ]; then
    echo "== Windows tests under Wine"
    windows_start=$(date +%s)
    scripts/test-windows.sh 2>&1 | tee "$logs/windows.log"
    count "windows" "$logs/windows.log" "${PIPESTATUS[0]}"
    echo "== Windows tests: $(($(date +%s) - windows_start)) s"

    # The release files, written from build/ and build-win/ and installed as users do.
    echo "== release packages"
    release_start=$(date +%s)
    scripts/test-release.sh 2>&1 | tee "$logs/release.log"
    count "release" "$logs/release.log" "${PIPESTATUS[0]}"
    echo "== release packages: $(($(date +%s) - release_start)) s"
fi

if [ "$quick" = 0 ] && [ -x scripts/sanitize.sh ]; then
    echo "== sanitizer builds and fuzz smoke runs"
    scripts/sanitize.sh 2>&1 | tee "$logs/sanitize.log"
    count "sanitizers" "$logs/sanitize.log" "${PIPESTATUS[0]}"
fi

echo
[ ${#failures[@]} -eq 0 ] || echo "Failed suites: ${failures[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ ${#failures[@]} -eq 0 ]
