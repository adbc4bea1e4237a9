#!/usr/bin/env bash
# Runs the Windows build (scripts/build-windows.sh) under Wine and tests it from the Linux
# side: the socket unit as Winsock runs it, the host program's commands, the plug-in's
# clients, ports, state and window, and the third-party WebSocket client's audio checks. Everything runs on one private X display
# (Wine's windows, and the message loop that JUCE keeps in a hidden window, need one) and
# in a Wine prefix made for this run, removed at the end. Binds the bridge's ports.
#
# Ends with "Windows tests: P passed, F failed" (read by scripts/test.sh).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

host="$root/build-win/host/QuilloryHost_artefacts/Release/quillory-host.exe"
bundle="$root/build-win/QuilloryVoreziv_artefacts/Release/VST3/Quillory Voreziv.vst3"
python=/usr/bin/python3 # Debian's, which has the websockets package

if [ ! -f "$host" ] || [ ! -d "$bundle" ]; then
    echo "the Windows build is missing: run scripts/build-windows.sh" >&2
    echo "Windows tests: 0 passed, 1 failed"
    exit 1
fi

source "$root/scripts/wine-session.sh"
work="$(mktemp -d)"
cleanup() {
    wine_session_end
    rm -rf "$work"
}
trap cleanup EXIT

if ! wine_session_start "$work"; then
    echo "Windows tests: 0 passed, 1 failed"
    exit 1
fi

passed=0
failed=0

# Adds the counts of a Python unittest run from its output.
count_unittest() {
    local log="$1" status="$2" ran bad=0 skipped=0 n
    ran=$(grep -oE '^Ran [0-9]+ test' "$log" | grep -oE '[0-9]+' | tail -n 1)
    ran=${ran:-0}
    for n in $(grep -E '^(FAILED|OK) ?\(' "$log" | grep -oE '(failures|errors)=[0-9]+' | grep -oE '[0-9]+'); do
        bad=$((bad + n))
    done
    skipped=$(grep -E '^(FAILED|OK) ?\(' "$log" | grep -oE 'skipped=[0-9]+' | grep -oE '[0-9]+' | tail -n 1)
    skipped=${skipped:-0}
    if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
        bad=1
    fi
    passed=$((passed + ran - bad - skipped))
    failed=$((failed + bad))
}

run_suite() {
    local name="$1" status
    shift
    echo "== Windows: $name"
    # Windows programs end their lines with CR LF.
    "$@" 2>&1 | tr -d '\r' | tee "$work/suite.log"
    status=${PIPESTATUS[0]}
    count_unittest "$work/suite.log" "$status"
}

run_suite "the socket unit (Winsock) under Wine" \
    wine "$root/build-win/tests/windows/quillory_windows_socket_tests.exe"
run_suite "the plug-in in the host program under Wine" \
    "$python" tests/windows/wine_host_test.py "$host" "$bundle"
run_suite "third-party WebSocket client against the plug-in under Wine" \
    "$python" tests/clients/websockets_client_test.py "$host" "$bundle"

echo "Windows tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
