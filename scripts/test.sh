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

logs="$(mktemp -d)"
run_start=$(date +%s)
phases=()     # "seconds name", in the order they ran
times="$logs/times"   # "seconds name" of each test program or file, for the slowest at the end
: > "$times"

# phase NAME COMMAND...: runs a phase, keeps its seconds.
phase ()
{
    local name="$1" start status=0
    start=$(date +%s)
    "${@:2}" || status=$?
    phases+=("$(( $(date +%s) - start )) $name")
    echo "== $name: $(( $(date +%s) - start )) s"
    return "$status"
}

# The phases' seconds and the slowest test files, printed at the end of every run (and of a failed one).
summary ()
{
    echo
    echo "== where the time went (seconds)"
    local p
    for p in "${phases[@]}"; do printf '   %5s  %s\n' "${p%% *}" "${p#* }"; done
    printf '   %5s  %s\n' "$(( $(date +%s) - run_start ))" "total"
    if [ -s "$times" ]; then
        echo "== the ten slowest test programs and files (seconds)"
        sort -rn "$times" | head -n 10 | sed 's/^/   /'
    fi
}

phase "install" scripts/install-deps.sh || { summary; exit 1; }
phase "Linux build" scripts/build.sh || { summary; exit 1; }

passed=0
failed=0
failures=()

# The Windows build (cross-compiled) and the sanitizer builds depend on no test: they build one after the
# other in the background, at idle priority (SCHED_IDLE: they take only the time that ctest and the
# browser files that measure no timing leave unused, which is most of it, as those mostly wait for real
# time to pass). The browser files that measure audio timing wait for them: beside a build, even one at
# idle priority, the players here met stalls of 0.1 to 1.1 s that they never meet alone. Their output is
# printed when they are joined.
background_builds ()
{
    local status=0
    phase "Windows build" scripts/build-windows.sh > "$logs/windows-build.log" 2>&1 || status=1
    echo "$status" > "$logs/windows-build.status"
    if [ "$quick" = 0 ]; then
        status=0
        phase "sanitizer builds" scripts/sanitize.sh all build > "$logs/sanitize-build.log" 2>&1 || status=1
        echo "$status" > "$logs/sanitize-build.status"
    fi
    printf '%s\n' "${phases[@]}" > "$logs/background.phases"
}
idle=()
command -v chrt > /dev/null && chrt --idle 0 true 2> /dev/null && idle=(chrt --idle 0)
if [ "${QV_BACKGROUND_BUILDS:-1}" = 1 ]; then
    echo "== the Windows and sanitizer builds start in the background (${idle[*]:-normal priority})"
    # The subshell takes the policy itself, before it starts anything: its children inherit it.
    ( [ ${#idle[@]} -gt 0 ] && chrt --idle -p 0 "$BASHPID" > /dev/null; phases=(); background_builds ) &
    background=$!
else
    ( phases=(); background_builds )
    background=""
fi

# joined NAME TITLE: prints a background build's output; true where it built, a counted failure where not.
joined ()
{
    echo "== $2"
    cat "$logs/$1.log"
    [ "$(cat "$logs/$1.status")" = 0 ] && return 0
    failed=$((failed + 1))
    failures+=("$1")
    return 1
}

# Waits for the background builds; prints their output; adds their phases and counts a failed build.
windows_built=0
sanitizers_built=0
join_builds ()
{
    [ -n "$background" ] && wait "$background"
    background=""
    local line
    while read -r line; do phases+=("$line (background)"); done < "$logs/background.phases"
    joined windows-build "Windows build" && windows_built=1
    if [ "$quick" = 0 ]; then
        joined sanitize-build "sanitizer builds" && sanitizers_built=1
    fi
    return 0
}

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
    # The failed tests' names, for the end of the run (where a CI's short view of the output shows them):
    # node's "not ok" lines (a file's, and the tests inside it) and ctest's failed or timed-out ones.
    if [ "$status" -ne 0 ] || [ "$f" -ne 0 ]; then
        grep -E '^ *not ok [0-9]+ - |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" \
            | head -n 20 | sed -E "s/^ */   $name: /" >> "$logs/failed-tests"
    fi
}

# suite NAME LOG COMMAND...: a phase whose output is counted.
suite ()
{
    local name="$1" log="$2" status=0
    phase "$name" bash -c '"$@" 2>&1 | tee "$0"; exit "${PIPESTATUS[0]}"' "$log" "${@:3}" || status=$?
    count "$name" "$log" "$status"
}

# ctest's seconds for each test, "Test #12: Name ....   Passed   3.21 sec".
ctest_times ()
{
    sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' "$1" \
        | awk -v what="$2" '{ printf "%d %s: %s\n", $1 + 0.5, what, $2 }' >> "$times"
}

# No test is run a second time: a test that fails, fails the run.
echo "== unit, loopback and integration tests (ctest)"
suite "ctest" "$logs/ctest.log" bash -c 'cd build && ctest --output-on-failure --timeout 300'
ctest_times "$logs/ctest.log" ctest

echo "== browser tests that measure no timing"
QV_E2E_PART=light QV_TIMES="$times" suite "browser (light)" "$logs/e2e-light.log" tests/e2e/run.sh

phase "waiting for the background builds" join_builds

echo "== browser tests that measure timing"
QV_E2E_PART=timed QV_TIMES="$times" suite "browser (timed)" "$logs/e2e-timed.log" tests/e2e/run.sh

if [ "$windows_built" = 1 ]; then
    echo "== Windows tests under Wine"
    suite "Windows tests" "$logs/windows.log" scripts/test-windows.sh

    # The release files, written from build/ and build-win/ and installed as users do.
    echo "== release packages"
    suite "release packages" "$logs/release.log" scripts/test-release.sh
fi

if [ "$sanitizers_built" = 1 ]; then
    echo "== tests under the sanitizers and fuzz smoke runs"
    suite "sanitizers" "$logs/sanitize.log" scripts/sanitize.sh all run
    ctest_times "$logs/sanitize.log" "sanitizers"
fi

summary
echo
[ ${#failures[@]} -eq 0 ] || echo "Failed suites: ${failures[*]}"
[ -s "$logs/failed-tests" ] && { echo "Failed tests:"; cat "$logs/failed-tests"; }
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ ${#failures[@]} -eq 0 ]
