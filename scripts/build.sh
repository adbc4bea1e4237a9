#!/usr/bin/env bash
# Configures and builds the plug-in, the host program, the tests and the benchmarks into build/.
#
#   scripts/build.sh              everything
#   scripts/build.sh --no-tests   the plug-in and the host program only (what scripts/demo.sh
#                                 runs; the packages of scripts/install-deps.sh --run suffice)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/ccache-env.sh
tests=ON
[ "${1:-}" = "--no-tests" ] && tests=OFF
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUILLORY_BUILD_TESTS=$tests
cmake --build build -j"$(nproc)"
