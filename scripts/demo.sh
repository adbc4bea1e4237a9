#!/usr/bin/env bash
# Runs Quillory Voreziv without a DAW: installs what is needed, builds, installs the plug-in into
# ~/.vst3, starts the host program with the plug-in streaming, and serves the reference web page on
# http://localhost. Ctrl-C ends everything.
#
# Usage: scripts/demo.sh [options]
#   --bpm B | --tempo B      tempo (default 120)
#   --timesig N/D            time signature (default 4/4)
#   --rate R                 sample rate (default 48000)
#   --block N                block size in frames (default 512)
#   --mono | --stereo        the track's layout (default stereo)
#   --file PATH              play an audio file (WAV, FLAC, Ogg) in a loop instead of the test signal
#   --signal NAME            demo (default), sine[:HZ[:DBFS]], silence, counter
#   --stopped                start with the transport stopped
#   --toggle-transport S     start/stop the transport every S seconds
#   --set ID=VALUE           set a parameter first, e.g. --set sendGain=-6 (repeatable)
#   --rate-change S:R        after S seconds switch the sample rate to R
#   --web-port P             serve the page on this port (default: a free one)
#   --no-window              do not open the plug-in's window even when a display exists
#   --no-build               skip installing packages and building (use what is in build/)
# Any other option is handed to the host program as it is (see `quillory-host` for the full list).

set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
caller_dir="$PWD"
cd "$root"

build=1
window=1
web_port=""
host_args=()

while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help)
            sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//'
            exit 0 ;;
        --tempo)      host_args+=(--bpm "$2"); shift 2 ;;
        --mono)       host_args+=(--channels 1); shift ;;
        --stereo)     host_args+=(--channels 2); shift ;;
        --no-window)  window=0; shift ;;
        --no-build)   build=0; shift ;;
        --web-port)   web_port="$2"; shift 2 ;;
        --stopped|--window|--check-passthrough|--report)
                      host_args+=("$1"); shift ;;
        --file)
            [ $# -ge 2 ] || { echo "demo: --file needs a path" >&2; exit 2; }
            file="$2"
            [ "${file#/}" != "$file" ] || file="$caller_dir/$file"
            [ -f "$file" ] || { echo "demo: no such file: $2" >&2; exit 2; }
            host_args+=(--file "$file"); shift 2 ;;
        --*)
            [ $# -ge 2 ] || { echo "demo: $1 needs a value" >&2; exit 2; }
            host_args+=("$1" "$2"); shift 2 ;;
        *)
            echo "demo: unknown argument: $1 (see --help)" >&2; exit 2 ;;
    esac
done

if [ "$build" = 1 ]; then
    # Only what building and running need; the tests' packages are left out.
    if [ -x scripts/install-deps.sh ]; then
        scripts/install-deps.sh --run
    else
        echo "demo: scripts/install-deps.sh not found; assuming the packages are installed" >&2
    fi
    scripts/build.sh --no-tests
fi

host_bin="$root/build/host/QuilloryHost_artefacts/Release/quillory-host"
bundle="$root/build/QuilloryVoreziv_artefacts/Release/VST3/Quillory Voreziv.vst3"

for f in "$host_bin" "$bundle"; do
    [ -e "$f" ] || { echo "demo: $f is missing; build first (scripts/build.sh)" >&2; exit 1; }
done

# The plug-in goes where VST3 hosts on Linux look for the user's plug-ins.
mkdir -p "$HOME/.vst3"
installed="$HOME/.vst3/Quillory Voreziv.vst3"
rm -rf "$installed"
cp -R "$bundle" "$installed"
echo "Installed the plug-in into $installed"

if [ "$window" = 1 ] && [ -n "${DISPLAY:-}" ]; then
    host_args+=(--window)
fi

if [ -z "$web_port" ]; then
    web_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
fi

log_dir="$(mktemp -d "${TMPDIR:-/tmp}/quillory-demo.XXXXXX")"
host_pid=""
web_pid=""

finish()
{
    trap - INT TERM EXIT
    echo
    echo "Stopping..."
    # The host program ends cleanly on SIGTERM: the plug-in is released and its bridge closed.
    [ -n "$host_pid" ] && kill -TERM "$host_pid" 2>/dev/null || true
    [ -n "$web_pid" ] && kill -TERM "$web_pid" 2>/dev/null || true
    [ -n "$host_pid" ] && wait "$host_pid" 2>/dev/null || true
    [ -n "$web_pid" ] && wait "$web_pid" 2>/dev/null || true
    rm -rf "$log_dir"
}
trap finish EXIT
trap 'exit 130' INT TERM

python3 "$root/scripts/serve-web.py" "$web_port" "$root/web" > "$log_dir/web.log" 2>&1 &
web_pid=$!

"$host_bin" run "$installed" "${host_args[@]}" > >(tee "$log_dir/host.log") 2>&1 &
host_pid=$!

for _ in $(seq 1 300); do
    grep -q '^READY' "$log_dir/host.log" 2>/dev/null && break
    kill -0 "$host_pid" 2>/dev/null || { echo "demo: the host program ended before it was ready" >&2; exit 1; }
    sleep 0.1
done

grep -q '^READY' "$log_dir/host.log" || { echo "demo: the host program did not get ready" >&2; exit 1; }
kill -0 "$web_pid" 2>/dev/null || { echo "demo: could not serve the page on port $web_port" >&2; cat "$log_dir/web.log" >&2; exit 1; }

cat <<EOF

  Quillory Voreziv is running in the host program${host_args[*]:+ (${host_args[*]})}.
  Open this page in Chrome or Chromium on this computer:

      http://localhost:$web_port/

  Click the page once to let the browser play sound. Press Ctrl-C here to stop.

EOF

wait "$host_pid" || true
host_pid=""
