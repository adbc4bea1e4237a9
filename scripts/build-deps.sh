#!/usr/bin/env bash
# Builds static libpng and libjpeg-turbo from Debian's own source packages, for one platform,
# once; later runs find them there and do nothing.
#
#   scripts/build-deps.sh linux     position-independent, for the Linux VST3 module, into
#                                   build-linux-deps/ (or $QUILLORY_LINUX_DEPS). Debian's own
#                                   static libpng and libjpeg are built for executables only
#                                   (their code reaches the C library's stderr in a way a
#                                   shared object cannot); Debian's static FreeType, zlib and
#                                   brotli are used as they are.
#   scripts/build-deps.sh windows   with MinGW-w64, for the Windows build, into build-win-deps/
#                                   (or $QUILLORY_WINDOWS_DEPS); zlib comes from Debian's
#                                   libz-mingw-w64-dev.
#
# The sources are fetched with apt-get source (Debian's patches applied) through an apt
# configuration of this script's own, in a temporary folder: the archives are the ones this
# machine's apt setup takes its Debian packages from (scripts/apt-archives.sh: their "deb"
# entries for this release's suites become "deb-src" entries), or URL/debian and
# URL/debian-security when QUILLORY_DEBIAN_MIRROR=URL is set. The system's apt setup is not
# changed. Of the versions the lists name, the newest that the archive really hands out is
# taken (a list can name a version whose files are gone).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/ccache-env.sh"
release=bookworm
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

case "${1:-}" in
    linux)
        deps="${QUILLORY_LINUX_DEPS:-$root/build-linux-deps}"
        title="Linux x86-64 (position-independent)"
        cmake_platform=()
        zlib=(-DZLIB_LIBRARY=/usr/lib/x86_64-linux-gnu/libz.a -DZLIB_INCLUDE_DIR=/usr/include)
        ;;
    windows)
        deps="${QUILLORY_WINDOWS_DEPS:-$root/build-win-deps}"
        title="Windows x64"
        cmake_platform=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DQUILLORY_WINDOWS_DEPS="$deps")
        zlib=(-DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include)
        ;;
    *)
        echo "usage: $0 linux|windows" >&2
        exit 2
        ;;
esac
stamp="$deps/.built"

if [ -f "$stamp" ] && [ -f "$deps/lib/libpng16.a" ] && [ -f "$deps/lib/libjpeg.a" ]; then
    echo "$title dependencies already built in $deps ($(tr '\n' ' ' < "$stamp"))"
    exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" "$work/apt/preferences.d" "$work/src"

if [ -n "${QUILLORY_DEBIAN_MIRROR:-}" ]; then
    archives="${QUILLORY_DEBIAN_MIRROR%/}/debian $release
${QUILLORY_DEBIAN_MIRROR%/}/debian $release-updates
${QUILLORY_DEBIAN_MIRROR%/}/debian-security $release-security"
else
    # Only this release's suites (bookworm, bookworm-updates, bookworm-security, ...): other
    # vendors' archives in the lists have no Debian source packages.
    archives="$("$root/scripts/apt-archives.sh" | awk -v r="$release" '$2 == r || index($2, r "-") == 1')"
fi
if [ -z "$archives" ]; then
    echo "no Debian archive for $release in this machine's apt sources; set QUILLORY_DEBIAN_MIRROR" >&2
    exit 1
fi
awk -v key="$keyring" '{ print "deb-src [signed-by=" key "] " $1 " " $2 " main" }' <<< "$archives" > "$work/apt/sources.list"
echo "Debian source archives:"
sed 's/^/    /' "$work/apt/sources.list"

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
echo "Building $png_version and $jpeg_version for $title"

jobs="${QUILLORY_JOBS:-$(nproc)}"
rm -rf "$deps"
mkdir -p "$deps"
common=("${cmake_platform[@]}" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps"
        -DCMAKE_INSTALL_LIBDIR="$deps/lib" -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
if command -v ccache > /dev/null; then
    common+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$work/src"/libjpeg-turbo-*/ -B "$work/build-jpeg" "${common[@]}" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF > "$work/jpeg-configure.log"
cmake --build "$work/build-jpeg" -j"$jobs" > "$work/jpeg-build.log"
cmake --install "$work/build-jpeg" > /dev/null
# JUCE's loader defines JPEG_INTERNALS, which makes jpeglib.h include jpegint.h.
cp "$work/src"/libjpeg-turbo-*/jpegint.h "$deps/include/"

cmake -S "$work/src"/libpng1.6-*/ -B "$work/build-png" "${common[@]}" "${zlib[@]}" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
    -DPNG_HARDWARE_OPTIMIZATIONS=OFF > "$work/png-configure.log"
cmake --build "$work/build-png" -j"$jobs" > "$work/png-build.log"
cmake --install "$work/build-png" > /dev/null

printf '%s\n%s\n' "$png_version" "$jpeg_version" > "$stamp"
echo "$title dependencies installed in $deps"
