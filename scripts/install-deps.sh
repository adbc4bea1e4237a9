#!/usr/bin/env bash
# Installs everything that building, running and testing Quillory Voreziv needs on Debian 12.
# Safe to run again; needs root (or sudo).
set -euo pipefail

packages=(
    # build
    cmake g++ make pkg-config ca-certificates
    juce-modules-source        # JUCE 7.0.5 with its CMake package, juceaide and the VST3 SDK headers
    fonts-manrope              # the window's typeface, embedded at build time
    libx11-dev libflac-dev libvorbis-dev  # linked directly by the host program
    # tests and tools
    libgtest-dev libbenchmark-dev
    python3 python3-websockets nlohmann-json3-dev
    xvfb x11-apps imagemagick  # a display, screenshots and pixel checks for window tests
    xdotool                    # synthetic clicks in window tests
    chromium                   # the real browser of the end-to-end tests
    ardour                     # a DAW to test the bundle in, headless (ardour7-lua)
    clang libclang-rt-14-dev   # fuzzing and sanitizers
    procps iproute2
    # the Windows build, cross-compiled, and its tests under Wine
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
    dpkg-dev                   # apt-get source unpacks libpng and libjpeg-turbo with it
    wine wine64
)

# Node.js from Debian unless a newer one is already there.
command -v node > /dev/null 2>&1 || packages+=(nodejs)
command -v npm > /dev/null 2>&1 || packages+=(npm)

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
