#!/usr/bin/env bash
# Configures and builds the plug-in, the host program, the tests and the benchmarks into build/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
