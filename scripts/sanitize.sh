#!/usr/bin/env bash
# Builds the tests under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan, with the
# fuzz targets) and under ThreadSanitizer (build-tsan), runs the unit, editor and fault tests
# in both, and gives each fuzz target a short run on its seed corpus. Exits non-zero on any
# failure or sanitizer report.
#
#   scripts/sanitize.sh                   everything
#   scripts/sanitize.sh asan|tsan         one of the two builds
#   scripts/sanitize.sh all|asan|tsan build|run
#                                         only the builds, or only the runs of what was built
#                                         (scripts/test.sh builds beside other tests, runs after)
#
# QUILLORY_FUZZ_SECONDS (default 20) sets the length of each fuzz run.
#
# scripts/fuzz.sh sources this file for the settings and functions above the line below.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/ccache-env.sh
fuzz_targets="handshake frames messages state"

# Builds and test runs take the machine's shared locks when they exist there, so that
# they never overlap with other builds or with tests that bind the bridge's ports.
with_build_lock () { if command -v flock > /dev/null; then flock /tmp/qv-build.lock "$@"; else "$@"; fi; }
with_test_lock () { if command -v flock > /dev/null; then flock /tmp/qv-test.lock "$@"; else "$@"; fi; }

common_cmake=(
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_C_COMPILER=clang
    -DCMAKE_CXX_COMPILER=clang++
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
    -DQUILLORY_BUILD_HOST=OFF
    -DQUILLORY_BUILD_TESTS=ON
)

asan_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer"
tsan_flags="-fsanitize=thread -fno-omit-frame-pointer"

asan_options="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1"
ubsan_options="print_stacktrace=1:halt_on_error=1"
tsan_options="halt_on_error=1:second_deadlock_stack=1"

configure_asan () {
    with_build_lock cmake -S . -B build-asan "${common_cmake[@]}" -DQUILLORY_FUZZERS=ON \
        "-DCMAKE_C_FLAGS=$asan_flags" "-DCMAKE_CXX_FLAGS=$asan_flags"
}

configure_tsan () {
    with_build_lock cmake -S . -B build-tsan "${common_cmake[@]}" -DQUILLORY_FUZZERS=OFF \
        "-DCMAKE_C_FLAGS=$tsan_flags" "-DCMAKE_CXX_FLAGS=$tsan_flags"
}

build () {
    with_build_lock cmake --build "$1" -j"$(nproc)" "${@:2}"
}

# The test programs and fuzz targets of a sanitizer build dir. Left out: the VST3 module
# (linked with --no-undefined, while a module never carries a sanitizer's runtime: the
# program that loads it does) and the realtime test, which replaces malloc, new and the
# lock calls for the whole process, as the sanitizers' own runtimes already do.
build_test_programs () {
    local targets
    targets=$(cmake --build "$1" --target help | sed -n 's/^\.\.\. \(quillory_[a-z_]*\)$/\1/p' \
              | grep -v -e '^quillory_bench$' -e '^quillory_render_window$' -e '^quillory_realtime_tests$')
    build "$1" --target $targets
}

# run_fuzz_target <target> <seconds> [max runs]: runs one target on a working copy of its
# seed corpus (fuzz/corpus-run/<target>, not committed); its log goes to
# build-asan/fuzz-logs/<target>.log (or $QUILLORY_FUZZ_LOGS/<target>.log) and any crashing
# input to build-asan/fuzz-artifacts/.
run_fuzz_target () {
    local target=$1 seconds=$2 runs=${3:--1}
    local logs=${QUILLORY_FUZZ_LOGS:-build-asan/fuzz-logs}
    local work="fuzz/corpus-run/$target" log="$logs/$target.log"
    mkdir -p "$work" "$logs" build-asan/fuzz-artifacts
    echo "== fuzzing $target for up to $seconds s"

    # Worker processes: see QUILLORY_FUZZ_JOBS in scripts/fuzz.sh.
    local jobs=${QUILLORY_FUZZ_JOBS:-1} fork=()
    [ "$jobs" -gt 1 ] && fork=(-fork="$jobs")

    local status=0
    ASAN_OPTIONS="$asan_options" UBSAN_OPTIONS="$ubsan_options" \
        "build-asan/fuzz/quillory_fuzz_$target" "${fork[@]}" -max_total_time="$seconds" -runs="$runs" -timeout=10 \
        -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="build-asan/fuzz-artifacts/$target-" \
        "$work" "fuzz/corpus/$target" > "$log" 2>&1 || status=$?

    grep -E '^(stat::number_of_executed_units|Done |INFO: fuzzed for|INFO: exiting)' "$log" | tr '\n' ' '
    echo
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$log"
        echo "fuzz target $target failed (exit $status); input saved under build-asan/fuzz-artifacts/" >&2
        return 1
    fi
}

# Sourced: only the settings and functions above.
if [[ "${BASH_SOURCE[0]}" != "$0" ]]; then
    return 0
fi

which=${1:-all}
steps=${2:-both}
case "$which $steps" in
    all\ build | all\ run | all\ both | asan\ build | asan\ run | asan\ both | tsan\ build | tsan\ run | tsan\ both) ;;
    *) echo "usage: $0 [all|asan|tsan] [build|run|both]" >&2; exit 2 ;;
esac
building () { [ "$steps" != run ]; }
running () { [ "$steps" != build ]; }
fuzz_seconds=${QUILLORY_FUZZ_SECONDS:-20}
started=$SECONDS
failures=()

# The realtime test is not built here (see build_test_programs).
excluded='^quillory_realtime_tests_NOT_BUILT$'

# Slower builds run the longest fault loops with fewer rounds; the checks stay the same.
export QUILLORY_CHURN_CYCLES=${QUILLORY_CHURN_CYCLES:-2000}

# No test is run a second time: a test that fails, fails the run.
run_tests () {
    local dir=$1
    echo "== tests in $dir"
    with_test_lock ctest --test-dir "$dir" --output-on-failure --timeout 900 -E "$excluded"
}

# A failing step is reported at the end; the other steps still run.
if [ "$which" = all ] || [ "$which" = asan ]; then
    if building; then
        configure_asan
        build_test_programs build-asan
    fi
    if running; then
        ASAN_OPTIONS="$asan_options" UBSAN_OPTIONS="$ubsan_options" run_tests build-asan || failures+=("tests under ASan+UBSan")

        for target in $fuzz_targets; do
            run_fuzz_target "$target" "$fuzz_seconds" || failures+=("fuzz target $target")
        done
    fi
fi

if [ "$which" = all ] || [ "$which" = tsan ]; then
    if building; then
        configure_tsan
        build_test_programs build-tsan
    fi
    if running; then
        TSAN_OPTIONS="$tsan_options" run_tests build-tsan || failures+=("tests under TSan")
    fi
fi

echo "== sanitizer part took $(( SECONDS - started )) s"

if [ ${#failures[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failures[@]}" >&2
    exit 1
fi

echo "== sanitizer $( [ "$steps" = both ] && echo "builds, tests and fuzz runs" || echo "${steps}s" ) passed"
