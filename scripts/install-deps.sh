#!/usr/bin/env bash
# Installs the Debian 12 packages that Quillory Voreziv needs, in two sets:
#
#   scripts/install-deps.sh --run   building the plug-in and the host program and running them
#                                   (what scripts/demo.sh needs)
#   scripts/install-deps.sh         everything: the above, and what the tests, the Windows
#                                   build and the release packages need (scripts/test.sh)
#
# Safe to run again; needs root (or sudo). Only missing packages are installed, with
# apt-get --no-install-recommends.
set -euo pipefail

run_packages=(
    cmake g++ make pkg-config ca-certificates
    ccache                     # every C++ build goes through it (scripts/build.sh and the others)
    juce-modules-source        # JUCE 7.0.5 with its CMake package, juceaide and the VST3 SDK headers
    fonts-manrope              # the window's typeface, embedded at build time
    libx11-dev libflac-dev libvorbis-dev  # linked directly by the host program
    # image and font libraries: the Linux module links Debian's static FreeType, brotli and
    # zlib, and libpng and libjpeg-turbo built from their Debian sources (scripts/build-deps.sh)
    libpng-dev libjpeg-dev libfreetype-dev libbrotli-dev zlib1g-dev
    python3                    # serves the demo's page
    dpkg-dev                   # apt-get source unpacks Debian's libpng and libjpeg-turbo with it
)

test_packages=(
    libgtest-dev libbenchmark-dev
    python3-websockets nlohmann-json3-dev
    xvfb x11-apps imagemagick  # a display, screenshots and pixel checks for window tests
    xdotool                    # synthetic clicks in window tests
    chromium firefox-esr       # the real browsers of the end-to-end tests
    pulseaudio                 # a sound server for the browsers' audio
    ardour                     # a DAW to test the bundle in, headless (ardour7-lua)
    clang libclang-rt-14-dev   # fuzzing and sanitizers
    procps iproute2            # ip: the browser tests' network namespace (tests/e2e/netns.sh)
    janus                      # a real SFU for the browser tests (its VideoRoom plugin)
    libjs-janus-gateway libjs-webrtc-adapter  # janus.js and the adapter it loads, for the co-writer page
    # the Windows build, cross-compiled, and its tests under Wine
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
    wine wine64
    # the release packages (scripts/package.sh) and their tests
    nsis                       # makensis: the Windows installer
    osslsigncode               # signs the Windows files when a certificate is given
    zip unzip lintian          # the Windows archive; checks of the .deb (dpkg-shlibdeps: dpkg-dev)
    openssl                    # a throw-away certificate for the signing test
)

case "${1:-}" in
    --run) packages=("${run_packages[@]}") ;;
    "" | --all) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
    *) echo "usage: $0 [--run | --all]" >&2; exit 2 ;;
esac

# Node.js for the browser tests, from Debian unless a newer one is already there.
if [ "${1:-}" != "--run" ]; then
    command -v node > /dev/null 2>&1 || packages+=(nodejs)
    command -v npm > /dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian's simple-whip-server (Janus's WHIP front end) for the browser tests. It cannot be installed with
# apt beside a Node.js from elsewhere (its node-websocket wants Debian's libnode), so its package is
# downloaded and unpacked here, and the tests run its src/server.js with the node modules of
# tests/e2e/whip-server/ (npm, at Debian's versions).
whip_version="0.0~git20230201-1"
whip_cache="/var/cache/quillory-voreziv/simple-whip-server"
if [ "${1:-}" != "--run" ] && [ "$(cat "$whip_cache/version" 2> /dev/null)" != "$whip_version" ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    download=$(mktemp -d)
    chmod 777 "$download"   # apt downloads as its own user (_apt)
    fetch () { (cd "$download" && $sudo apt-get download "simple-whip-server=$whip_version"); }
    fetch || { $sudo apt-get update && fetch; }
    $sudo rm -rf "$whip_cache"
    $sudo mkdir -p "$whip_cache"
    $sudo dpkg-deb -x "$download"/simple-whip-server_*.deb "$whip_cache"
    echo "$whip_version" | $sudo tee "$whip_cache/version" > /dev/null
    rm -rf "$download"
fi
