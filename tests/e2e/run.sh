#!/usr/bin/env bash
# Runs the end-to-end tests: the reference page in Debian's Chromium and Debian's Firefox ESR against the
# plug-in in the host program (build both first). The browsers, the host program and the servers run in a
# network namespace of their own (netns.sh): they reach nothing but this machine's own addresses, and the
# bridge's fixed ports 47231-47235 there are theirs alone. What needs the network (npm, the consumer app)
# is done before. Extra arguments go to node's test runner (e.g. --test-name-pattern=busy).
# QV_BROWSERS picks the browsers (default "chromium firefox"; one of them alone, e.g. "chromium", to be quicker).
# QV_E2E_PART picks the files: "light" (those that measure no timing), "timed" (those that do) or "all"
# (the default). QV_E2E_FILES (e.g. "playback.test.mjs sharing.test.mjs") runs only those, and
# QV_E2E_REPEAT=N runs each N times in a row (a check that timing holds: every run counts). QV_E2E_JOBS
# (default 2) is how many light files run at once, QV_E2E_TIMED_JOBS (default 1) how many timed ones.
# The last two lines count every browser run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

browsers="${QV_BROWSERS:-chromium firefox}"

npm ci --no-audit --no-fund --loglevel=error
# Debian's simple-whip-server runs with these (sfu.mjs).
(cd whip-server && npm ci --no-audit --no-fund --loglevel=error)

# Firefox gets a PulseAudio daemon of its own (lib.mjs): headless, it plays nothing without an audio server.
tools="Xvfb import ip unshare janus"
for browser in $browsers; do
    case "$browser" in
        chromium) tools="$tools /usr/bin/chromium" ;;
        firefox) tools="$tools /usr/bin/firefox-esr pulseaudio" ;;
        *) echo "e2e: unknown browser $browser in QV_BROWSERS (chromium, firefox)" >&2; exit 1 ;;
    esac
done
for tool in $tools; do
    command -v "$tool" > /dev/null || { echo "e2e: $tool is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done

# The tests skip themselves without the host program and the bundle; here that is a failure.
build="${QV_BUILD_DIR:-../../build}"
for f in "$build/host/QuilloryHost_artefacts/Release/quillory-host" \
         "$build/QuilloryVoreziv_artefacts/Release/VST3/Quillory Voreziv.vst3"; do
    [ -e "$f" ] || { echo "e2e: $f is missing; build first (scripts/build.sh)" >&2; exit 1; }
done

# The SFU test's pieces from Debian (scripts/install-deps.sh); it would skip itself without them.
for f in /usr/share/javascript/janus-gateway/janus.js /usr/share/javascript/webrtc-adapter/adapter.js \
         "${QV_WHIP_SERVER:-/var/cache/quillory-voreziv/simple-whip-server/usr/share/simple-whip-server}/src/server.js"; do
    [ -e "$f" ] || { echo "e2e: $f is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done

# The namespace is the run's own: a bridge port held in it is a fault, not a reason to skip (lib.mjs).
export QV_PORTS_OURS=1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

part="${QV_E2E_PART:-all}"
case "$part" in light | timed | all) ;; *) echo "e2e: QV_E2E_PART is light, timed or all" >&2; exit 1 ;; esac
repeat="${QV_E2E_REPEAT:-1}"
files=()
for file in ${QV_E2E_FILES:-./*.test.mjs}; do
    file="${file#./}"
    [ -f "$file" ] || { echo "e2e: no test file $file" >&2; exit 1; }
    files+=("$file")
done

# The files that measure audio timing (underruns, delays, gaps, lateness, what reaches the far side) run
# one at a time (QV_E2E_TIMED_JOBS). The others run two at a time, each file in a network namespace of its
# own (netns.sh), so the bridge's fixed ports are each file's own. No file is run a second time: a test
# that fails, fails the run.
timed_files="playback.test.mjs music.test.mjs sfu.test.mjs sharing.test.mjs tracks.test.mjs hidden.test.mjs stream.test.mjs"
is_timed () { [[ " $timed_files " == *" $1 "* ]]; }
# Light files that take minutes (they wait on the browser's own clocks): started first, beside the others.
long_files="memory.test.mjs hidden-long.test.mjs"
is_long () { [[ " $long_files " == *" $1 "* ]]; }
wanted () { if is_timed "$1"; then [ "$part" != light ]; else [ "$part" != timed ]; fi; }

# The consumer app of package.test.mjs (the client packed, installed from its tarball, type-checked and
# bundled with Vite and webpack), made once for every browser (and only where package.test.mjs runs).
if [ -z "${QV_CONSUMER_DIR:-}" ] && [[ " ${files[*]} " == *" package.test.mjs "* ]] && wanted package.test.mjs; then
    export QV_CONSUMER_DIR="$logs/consumer"
    node ../package-consumer/prepare.mjs "$QV_CONSUMER_DIR" || { echo "e2e: the consumer app could not be made" >&2; exit 1; }
fi
count () { grep -E "^# $1 [0-9]+" "$2" | tail -n 1 | grep -oE '[0-9]+$' || echo 0; }

parallel="${QV_E2E_JOBS:-2}"
timed_parallel="${QV_E2E_TIMED_JOBS:-1}"

# The jobs, "browser file", light ones first (paired), then the timed ones. What does not depend on the
# browser runs in the first browser only (QV_BROWSERLESS_DONE for the others).
light=()
timed=()
for ((round = 1; round <= repeat; ++round)); do
    for browser in $browsers; do
        for file in "${files[@]}"; do
            wanted "$file" || continue
            if is_timed "$file"; then timed+=("$browser $file")
            elif is_long "$file"; then light=("$browser $file" "${light[@]}")
            else light+=("$browser $file"); fi
        done
    done
done
first_browser="${browsers%% *}"

passed=0
failed=0
failed_files=()
: > "$logs/times"

# Runs one file in one browser into its log; prints the log when it ends (live output when `live`).
run_file ()
{
    local browser="$1" file="$2" log="$3" live="$4" done_flag=0 status=0 start
    [ "$browser" = "$first_browser" ] || done_flag=1
    start=$(date +%s)
    if [ "$live" = 1 ]; then
        QV_BROWSER="$browser" QV_BROWSERLESS_DONE="$done_flag" ./netns.sh node --test "${extra_args[@]}" "$file" 2>&1 | tee "$log" || status=$?
    else
        QV_BROWSER="$browser" QV_BROWSERLESS_DONE="$done_flag" ./netns.sh node --test "${extra_args[@]}" "$file" > "$log" 2>&1 || status=$?
        echo "== $browser $file"
        cat "$log"
    fi
    echo "$status" > "$log.status"
    echo "$(( $(date +%s) - start )) $browser $file" >> "$logs/times"
}

# Adds a finished file's counts to the run's; a file that failed with no failing test counts one failure.
tally ()
{
    local browser="$1" file="$2" log="$3" p f status
    p=$(count pass "$log")
    f=$(count fail "$log")
    status=$(cat "$log.status" 2> /dev/null || echo 1)
    [ "$status" -ne 0 ] && [ "$f" -eq 0 ] && f=1
    passed=$((passed + p))
    failed=$((failed + f))
    [ "$status" -eq 0 ] || failed_files+=("$browser $file")
}

extra_args=("$@")
start_all=$(date +%s)

# run_pool JOBS LIVE FILE...: runs the jobs, JOBS at a time; one at a time, its output is live.
run_pool ()
{
    local jobs="$1" live="$2" job ended n=0
    local -A running=()
    shift 2
    for job in "$@"; do
        n=$((n + 1))
        while [ "${#running[@]}" -ge "$jobs" ]; do
            wait -n -p ended || true
            set -- ${running[$ended]}
            tally "$1" "$2" "$logs/$3.log"
            unset "running[$ended]"
        done
        set -- $job
        [ "$jobs" -eq 1 ] && echo "== $1 $2 (alone)"
        run_file "$1" "$2" "$logs/$n.log" "$([ "$jobs" -eq 1 ] && echo 1 || echo 0)" &
        running[$!]="$job $n"
        [ "$jobs" -eq 1 ] || continue
        wait "$!" || true
        tally "$1" "$2" "$logs/$n.log"
        unset "running[$!]"
    done
    while [ "${#running[@]}" -gt 0 ]; do
        wait -n -p ended || true
        set -- ${running[$ended]}
        tally "$1" "$2" "$logs/$3.log"
        unset "running[$ended]"
    done
}

echo "== browser tests ($part): ${#light[@]} files $parallel at a time, then ${#timed[@]} that measure timing $timed_parallel at a time"
[ ${#light[@]} -eq 0 ] || run_pool "$parallel" 0 "${light[@]}"
[ ${#timed[@]} -eq 0 ] || run_pool "$timed_parallel" 1 "${timed[@]}"

# Each file's seconds, for scripts/test.sh's list of the slowest (QV_TIMES names the file to add them to).
[ -n "${QV_TIMES:-}" ] && sed -E 's/^([0-9]+) (.*)$/\1 browser: \2/' "$logs/times" >> "$QV_TIMES"
echo "== browser tests took $(( $(date +%s) - start_all )) s; by file:"
sort -rn "$logs/times" | sed 's/^/   /'
[ ${#failed_files[@]} -eq 0 ] || printf '== failed: %s\n' "${failed_files[@]}"
echo "# pass $passed"
echo "# fail $failed"
[ "$failed" -eq 0 ] && [ ${#failed_files[@]} -eq 0 ]
