#!/usr/bin/env bash
# Builds the static MinGW-w64 libraries that JUCE's image loaders need on Windows, from
# Debian's own source packages: libpng1.6 and libjpeg-turbo (zlib comes from Debian's
# libz-mingw-w64-dev). Installs them into build-win-deps/ (or $QUILLORY_WINDOWS_DEPS) once;
# later runs find them there and do nothing.
#
# The sources are fetched with apt-get source through an apt configuration of this script's
# own (a deb-src list, package lists and cache in a temporary folder): the system's apt
# setup is neither read for sources nor changed. Of the versions the lists name, the newest
# that the archive really hands out is taken (a list can name a version whose files are gone).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${QUILLORY_WINDOWS_DEPS:-$root/build-win-deps}"
mirror="${QUILLORY_DEBIAN_MIRROR:-http://deb.debian.org}"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
stamp="$deps/.built"

if [ -f "$stamp" ]; then
    echo "Windows dependencies already built in $deps ($(tr '\n' ' ' < "$stamp"))"
    exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" "$work/apt/preferences.d" "$work/src"
cat > "$work/apt/sources.list" << LIST
deb-src [signed-by=$keyring] $mirror/debian bookworm main
deb-src [signed-by=$keyring] $mirror/debian bookworm-updates main
deb-src [signed-by=$keyring] $mirror/debian-security bookworm-security main
LIST

apt_options=(
    -o Dir::Etc::SourceList="$work/apt/sources.list"
    -o Dir::Etc::SourceParts="$work/apt/parts"
    -o Dir::Etc::Preferences="$work/apt/preferences"
    -o Dir::Etc::PreferencesParts="$work/apt/preferences.d"
    -o Dir::State::Lists="$work/apt/lists"
    -o Dir::Cache="$work/apt/cache"
    -o APT::Sandbox::User="$(id -un)"
)

apt-get "${apt_options[@]}" -q update

# Fetches and unpacks (with Debian's patches applied) the newest version of a source
# package that downloads; prints the version taken.
fetch_source() {
    local package="$1" version
    for version in $(apt-cache "${apt_options[@]}" madison "$package" | awk -F'|' '{ gsub (/ /, "", $2); print $2 }' | sort -rV -u); do
        if (cd "$work/src" && apt-get "${apt_options[@]}" -q source "$package=$version" > "$work/fetch-$package.log" 2>&1); then
            echo "$package $version"
            return 0
        fi
        echo "$package $version could not be fetched; trying an older one" >&2
        rm -rf "$work/src/${package}"[-_]*
    done
    echo "no version of $package could be fetched" >&2
    cat "$work/fetch-$package.log" >&2
    return 1
}

png_version="$(fetch_source libpng1.6)"
jpeg_version="$(fetch_source libjpeg-turbo)"
echo "Building $png_version and $jpeg_version for Windows x64"

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs="${QUILLORY_JOBS:-$(nproc)}"
rm -rf "$deps"
mkdir -p "$deps"

cmake -S "$work/src"/libjpeg-turbo-*/ -B "$work/build-jpeg" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUILLORY_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON > "$work/jpeg-configure.log"
cmake --build "$work/build-jpeg" -j"$jobs" > "$work/jpeg-build.log"
cmake --install "$work/build-jpeg" > /dev/null
# JUCE's loader defines JPEG_INTERNALS, which makes jpeglib.h include jpegint.h.
cp "$work/src"/libjpeg-turbo-*/jpegint.h "$deps/include/"

cmake -S "$work/src"/libpng1.6-*/ -B "$work/build-png" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUILLORY_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
    -DPNG_HARDWARE_OPTIMIZATIONS=OFF -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
    -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include > "$work/png-configure.log"
cmake --build "$work/build-png" -j"$jobs" > "$work/png-build.log"
cmake --install "$work/build-png" > /dev/null

printf '%s\n%s\n' "$png_version" "$jpeg_version" > "$stamp"
echo "Windows dependencies installed in $deps"
