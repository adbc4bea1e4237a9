# Sourced by the scripts that run the Windows build under Wine from the Linux side
# (scripts/test-windows.sh, scripts/test-release.sh): a private X display and a Wine prefix
# made for the run, in a folder of the caller's.
#
#   wine_session_start FOLDER   starts Xvfb (it picks a free display itself) and makes the
#                               prefix FOLDER/prefix; exports WINEPREFIX, DISPLAY, WINEDEBUG,
#                               WINEDLLOVERRIDES and QUILLORY_HOST_LAUNCHER. Returns non-zero,
#                               with Xvfb's log on stderr, when no display comes up.
#   wine_session_end            ends Wine's processes in the prefix and Xvfb; the caller
#                               removes FOLDER.
#
# Wine needs a display even for programs without a window: JUCE's message loop runs in a
# hidden window.

wine_session_xvfb=""

wine_session_start() {
    local folder="$1" start
    export WINEDEBUG=-all WINEPREFIX="$folder/prefix" WINEDLLOVERRIDES="mscoree,mshtml=" QUILLORY_HOST_LAUNCHER=wine

    # Xvfb writes the number of the display it took to the given descriptor.
    Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3> "$folder/display" 2> "$folder/xvfb.log" &
    wine_session_xvfb=$!
    for _ in $(seq 100); do
        [ -s "$folder/display" ] && break
        sleep 0.1
    done
    if [ ! -s "$folder/display" ]; then
        cat "$folder/xvfb.log" >&2
        return 1
    fi
    export DISPLAY=":$(head -n 1 "$folder/display")"

    start=$(date +%s)
    wineboot -i > /dev/null 2>&1
    wineserver -w
    echo "Wine prefix made in $(($(date +%s) - start)) s"
}

wine_session_end() {
    [ -n "${WINEPREFIX:-}" ] && wineserver -k 2> /dev/null
    if [ -n "$wine_session_xvfb" ]; then
        kill "$wine_session_xvfb" 2> /dev/null && wait "$wine_session_xvfb" 2> /dev/null
        wine_session_xvfb=""
    fi
    return 0
}
