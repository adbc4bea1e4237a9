#!/usr/bin/env bash
# Prints what the fault and load tests measure (connect/disconnect cycles, descriptor and
# thread leaks, the longest destruction of an instance, the burst and stalled-page figures,
# the served page's audio gaps while silent newcomers arrive and the connections held then)
# and, from the logs of the last fuzz runs (the smoke runs of scripts/sanitize.sh and the
# longer runs of scripts/fuzz.sh), the inputs executed per fuzz target and its crashes.
# QUILLORY_FUZZ_LOGS names one other folder of fuzz logs instead.
#
#   scripts/fault-figures.sh [build dir, default build]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build_dir=${1:-build}
tests="$build_dir/tests/fault/quillory_fault_tests"

if [ ! -x "$tests" ]; then
    echo "no $tests: build it first (cmake --build $build_dir --target quillory_fault_tests)" >&2
    exit 1
fi

output=$(mktemp)
trap 'rm -f "$output"' EXIT

status=0
if command -v flock > /dev/null; then
    flock /tmp/qv-test.lock "$tests" > "$output" 2>&1 || status=$?
else
    "$tests" > "$output" 2>&1 || status=$?
fi

echo "Fault and load tests ($tests)"
grep '^\[figure\]' "$output" | awk '{ printf "  %-46s %s\n", $2, $3 }'
grep -E '^\[  (PASSED|FAILED)  \]' "$output" | sed 's/^/  /'

# One table per folder of fuzz logs: the smoke runs', then the longer runs'.
fuzz_table () {
    local logs=$1 title=$2
    echo
    echo "Fuzz targets, $title ($logs)"
    printf '  %-10s %14s %9s %10s %8s\n' target inputs seconds inputs/s crashes
    for target in handshake frames messages state; do
        local log="$logs/$target.log" runs secs crashes rate
        if [ ! -f "$log" ]; then
            printf '  %-10s %14s\n' "$target" "not run yet"
            continue
        fi
        crashes=$(grep -cE '^==[0-9]+==ERROR|deadly signal|runtime error:|check failed:' "$log" || true)
        if grep -q '^INFO: exiting: ' "$log"; then
            # A run of several workers (fork mode) counts their inputs in its progress lines
            # ("#N: cov: ... oom/timeout/crash: a/b/c time: Ts ...") and ends "INFO: exiting".
            local last failed
            last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1)
            runs=$(sed -n 's/^INFO: fuzzed for \([0-9]*\) iterations.*/\1/p' "$log" | tail -n 1)
            [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<< "$last")
            secs=$(sed -n 's/^INFO: exiting: [0-9-]* time: \([0-9]*\)s.*/\1/p' "$log" | tail -n 1)
            failed=$(sed -n 's|.*oom/timeout/crash: \([0-9]*\)/\([0-9]*\)/\([0-9]*\).*|\1+\2+\3|p' <<< "$last")
            [ -n "$failed" ] && [ "$crashes" -eq 0 ] && crashes=$(( failed ))
        else
            runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
            secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
        fi
        rate=$([ -n "$runs" ] && [ -n "$secs" ] && [ "$secs" -gt 0 ] && echo $(( runs / secs )) || echo -)
        printf '  %-10s %14s %9s %10s %8s\n' "$target" "${runs:--}" "${secs:--}" "$rate" "$crashes"
    done
}

if [ -n "${QUILLORY_FUZZ_LOGS:-}" ]; then
    fuzz_table "$QUILLORY_FUZZ_LOGS" "last runs"
else
    fuzz_table build-asan/fuzz-logs "smoke runs (scripts/sanitize.sh)"
    fuzz_table build-asan/fuzz-long "longer runs (scripts/fuzz.sh)"
fi

exit $status
