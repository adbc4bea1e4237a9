#!/usr/bin/env bash
# A longer fuzz run: builds the fuzz targets in build-asan (AddressSanitizer and
# UndefinedBehaviorSanitizer, as scripts/sanitize.sh does) and runs each target in turn.
#
#   scripts/fuzz.sh [seconds per target, default 600] [most inputs per target, default no limit] [targets]
#
# Targets: any of handshake frames messages state (default all four, one after another).
# QUILLORY_FUZZ_JOBS=N gives each target N worker processes in one run (libFuzzer's fork
# mode; the inputs counted are theirs together).
#
# New inputs that reach new code collect in fuzz/corpus-run/<target> (not committed);
# worth keeping ones can be copied to fuzz/corpus/<target>. Logs: build-asan/fuzz-long/
# (apart from the smoke runs' build-asan/fuzz-logs/), crashing inputs:
# build-asan/fuzz-artifacts/. scripts/fault-figures.sh prints the counts of both.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/sanitize.sh
export QUILLORY_FUZZ_LOGS=${QUILLORY_FUZZ_LOGS:-build-asan/fuzz-long}

seconds=${1:-600}
runs=${2:--1}
[ $# -gt 2 ] && fuzz_targets="${*:3}"

configure_asan > /dev/null
build build-asan --target $(for t in $fuzz_targets; do printf 'quillory_fuzz_%s ' "$t"; done) > /dev/null

failed=0
for target in $fuzz_targets; do
    run_fuzz_target "$target" "$seconds" "$runs" || failed=1
done

exit $failed
