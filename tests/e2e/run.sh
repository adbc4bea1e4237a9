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

exec node --test --test-concurrency=1 "$@" ./*.test.mjs
