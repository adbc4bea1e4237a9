#!/usr/bin/env bash
# Writes the release files into dist/, named with the project's version (CMakeLists.txt):
#
#   quillory-voreziv-<version>-linux-x86_64.tar.gz        the bundle, INSTALL.txt, licences
#   quillory-voreziv_<version>_amd64.deb                  the bundle in /usr/lib/vst3
#   quillory-voreziv-<version>-windows-x64.zip            the bundle, INSTALL.txt, licences
#   quillory-voreziv-<version>-windows-x64-setup.exe      the installer (NSIS)
#   quillory-voreziv-bridge-<version>.tgz                 the web client, as npm packs it (MIT)
#   SHA256SUMS
#
# It takes the builds in build/ and build-win/ when they are there (bringing the module up
# to date), and builds what is missing first (build/: the module only; build-win/:
# scripts/build-windows.sh). Builds take the machine's build lock when flock exists.
#
# The Windows files (the module inside the bundle, the installer and its uninstaller) are
# signed when a certificate is given in the environment (see scripts/sign-windows.sh:
# QUILLORY_SIGN_CERT and QUILLORY_SIGN_KEY, or QUILLORY_SIGN_PKCS12); otherwise they are
# left unsigned, and the script says so. QUILLORY_DEB_MAINTAINER sets the .deb's Maintainer;
# QUILLORY_DIST_DIR writes the files elsewhere than dist/ (of a folder, only these files are
# replaced).
#
#   scripts/package.sh [--no-build]     --no-build: fail instead of building what is missing
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build=1
[ "${1:-}" = "--no-build" ] && build=0

with_build_lock () { if command -v flock > /dev/null; then flock /tmp/qv-build.lock "$@"; else "$@"; fi; }

version="$(sed -nE 's/^project \(QuilloryVoreziv VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }
name=quillory-voreziv
bundle_name="Quillory Voreziv.vst3"
linux_bundle="build/QuilloryVoreziv_artefacts/Release/VST3/$bundle_name"
windows_bundle="build-win/QuilloryVoreziv_artefacts/Release/VST3/$bundle_name"
linux_module="Contents/x86_64-linux/Quillory Voreziv.so"
windows_module="Contents/x86_64-win/Quillory Voreziv.vst3"
jobs="${QUILLORY_JOBS:-$(nproc)}"

# Dates inside the files: the last commit's, so that the same sources give the same files.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2> /dev/null || date +%s)}"

started=$SECONDS

# The builds.
need_build () {
    [ "$build" = 1 ] || { echo "package: $1 is missing and --no-build was given" >&2; exit 1; }
}
if [ ! -f build/CMakeCache.txt ]; then
    need_build build/
    with_build_lock cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
fi
if [ "$build" = 1 ]; then
    with_build_lock cmake --build build -j"$jobs" --target QuilloryVoreziv_VST3
fi
if [ ! -f build-win/CMakeCache.txt ]; then
    need_build build-win/
    QUILLORY_JOBS="$jobs" with_build_lock scripts/build-windows.sh
elif [ "$build" = 1 ]; then
    with_build_lock cmake --build build-win -j"$jobs" --target QuilloryVoreziv_VST3
fi
for file in "$linux_bundle/$linux_module" "$windows_bundle/$windows_module"; do
    [ -f "$file" ] || { echo "package: $file is missing" >&2; exit 1; }
done
built=$((SECONDS - started))

signing=0
if [ -n "${QUILLORY_SIGN_PKCS12:-}" ] || { [ -n "${QUILLORY_SIGN_CERT:-}" ] && [ -n "${QUILLORY_SIGN_KEY:-}" ]; }; then
    signing=1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dist="${QUILLORY_DIST_DIR:-$root/dist}"
mkdir -p "$dist"
dist="$(cd "$dist" && pwd)"
rm -f "$dist/$name"[-_]* "$dist/SHA256SUMS"

# A copy of a built bundle with its module stripped, owned by nobody in particular:
# stage_bundle SOURCE TARGET STRIP MODULE
stage_bundle () {
    cp -R "$1" "$2"
    "$3" --strip-unneeded --remove-section=.comment "$2/$4"
    find "$2" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
}

# The licence files of the archives and the installer, with the archive's INSTALL.txt.
stage_texts () {
    local target="$1" install="$2" glibc="${3:-}"
    cp LICENSE "$target/LICENSE.txt"
    cp resources/Manrope-OFL.txt "$target/Manrope-OFL.txt"
    cp packaging/copyright "$target/COPYRIGHT.txt"
    sed -e "s/@VERSION@/$version/g" -e "s/@GLIBC@/$glibc/g" "$install" > "$target/INSTALL.txt"
    chmod 0644 "$target"/*.txt
}

# Files of a folder with one timestamp, into a tar.gz or a zip, in name order.
archive_tar () {
    tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" -C "$1" -cf - "$2" | gzip -9n > "$3"
}
archive_zip () {
    find "$1/$2" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
    (cd "$1" && find "$2" -print | LC_ALL=C sort | zip -q -X -9 "$3" -@)
}

# The highest glibc symbol version the module asks for.
glibc_floor () {
    objdump -T "$1" | grep -oE 'GLIBC_[0-9]+(\.[0-9]+)+' | sed 's/GLIBC_//' | sort -uV | tail -n 1
}

# ---- Linux: tar.gz ----
linux_dir="$work/linux/$name-$version-linux-x86_64"
mkdir -p "$linux_dir"
stage_bundle "$linux_bundle" "$linux_dir/$bundle_name" strip "$linux_module"
glibc="$(glibc_floor "$linux_dir/$bundle_name/$linux_module")"
stage_texts "$linux_dir" packaging/INSTALL-linux.txt "$glibc"
archive_tar "$work/linux" "$name-$version-linux-x86_64" "$dist/$name-$version-linux-x86_64.tar.gz"

# ---- Linux: .deb ----
deb="$work/deb"
doc="$deb/usr/share/doc/$name"
mkdir -p "$deb/DEBIAN" "$deb/usr/lib/vst3" "$doc" "$deb/usr/share/lintian/overrides"
cp -R "$linux_dir/$bundle_name" "$deb/usr/lib/vst3/"
cp packaging/copyright "$doc/copyright"
{
    echo "$name ($version) unstable; urgency=medium"
    echo
    echo "  * Release $version."
    echo
    echo " -- ${QUILLORY_DEB_MAINTAINER:-Quillory <plugins@quillory.app>}  $(date -R -u -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n > "$doc/changelog.gz"
cp packaging/deb/lintian-overrides "$deb/usr/share/lintian/overrides/$name"

# Depends: what dpkg-shlibdeps works out from the libraries the module really links.
mkdir -p "$work/shlibdeps/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$name" "$name" > "$work/shlibdeps/debian/control"
depends="$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "$deb/usr/lib/vst3/$bundle_name/$linux_module" | sed -n 's/^shlibs:Depends=//p')"
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

find "$deb" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
(cd "$deb" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$deb/DEBIAN/md5sums"
installed_size="$(du -sk --exclude=DEBIAN "$deb" | cut -f1)"
sed -e "s/@VERSION@/$version/" -e "s/@DEPENDS@/$depends/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
    -e "s/@MAINTAINER@/${QUILLORY_DEB_MAINTAINER:-Quillory <plugins@quillory.app>}/" \
    packaging/deb/control > "$deb/DEBIAN/control"
find "$deb" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$deb" "$dist/${name}_${version}_amd64.deb" > /dev/null

# ---- Windows: the bundle, signed when a certificate is given ----
windows_dir="$work/windows/$name-$version-windows-x64"
mkdir -p "$windows_dir"
stage_bundle "$windows_bundle" "$windows_dir/$bundle_name" x86_64-w64-mingw32-strip "$windows_module"
stage_texts "$windows_dir" packaging/INSTALL-windows.txt
sed -i 's/$/\r/' "$windows_dir"/*.txt  # Windows' line ends
if [ "$signing" = 1 ]; then
    scripts/sign-windows.sh "$windows_dir/$bundle_name/$windows_module"
fi
archive_zip "$work/windows" "$name-$version-windows-x64" "$dist/$name-$version-windows-x64.zip"

# ---- Windows: the installer ----
# The bundle's files and folders, for the installer to put in place and its uninstaller to
# remove one by one (the deepest folders first, each only when empty).
files_nsh="$work/bundle-files.nsh"
{
    echo '!macro QUILLORY_INSTALL_BUNDLE TARGET'
    (cd "$windows_dir" && find "$bundle_name" -type f | LC_ALL=C sort) | while read -r file; do
        printf '    SetOutPath "${TARGET}\\%s"\n' "$(dirname "$file" | tr / '\\')"
        printf '    File "%s"\n' "$windows_dir/$file"
    done
    echo '!macroend'
    echo '!macro QUILLORY_REMOVE_BUNDLE TARGET'
    (cd "$windows_dir" && find "$bundle_name" -type f | LC_ALL=C sort) | while read -r file; do
        printf '    Delete "${TARGET}\\%s"\n' "$(tr / '\\' <<< "$file")"
    done
    (cd "$windows_dir" && find "$bundle_name" -type d | LC_ALL=C sort -r) | while read -r dir; do
        printf '    RMDir "${TARGET}\\%s"\n' "$(tr / '\\' <<< "$dir")"
    done
    echo '!macroend'
} > "$files_nsh"

size_kb="$(du -sk "$windows_dir/$bundle_name" "$windows_dir"/LICENSE.txt "$windows_dir"/COPYRIGHT.txt "$windows_dir"/Manrope-OFL.txt | awk '{ s += $1 } END { print s }')"
setup="$dist/$name-$version-windows-x64-setup.exe"
nsis_options=(-V2 -NOCD "-DVERSION=$version" "-DSTAGE=$windows_dir" "-DFILES=$files_nsh" "-DOUTFILE=$setup" "-DSIZE_KB=$size_kb")
[ "$signing" = 1 ] && nsis_options+=("-DSIGN_COMMAND=\"$root/scripts/sign-windows.sh\"")
makensis "${nsis_options[@]}" packaging/windows/installer.nsi > "$work/makensis.log" 2>&1 || {
    cat "$work/makensis.log" >&2
    echo "package: makensis failed" >&2
    exit 1
}
[ "$signing" = 1 ] && scripts/sign-windows.sh "$setup"

# The web client's npm package, with the project's version written into a copy of its package.json.
client="$work/client"
cp -r web "$client"
(cd "$client" && npm pkg set "version=$version" && npm pack --silent --pack-destination "$dist" > /dev/null)
client_tarball="$name-bridge-$version.tgz"
[ -f "$dist/$client_tarball" ] || { echo "package: npm pack wrote no $client_tarball" >&2; exit 1; }

files=("$name-$version-linux-x86_64.tar.gz" "${name}_${version}_amd64.deb" "$name-$version-windows-x64.zip" "$name-$version-windows-x64-setup.exe" "$client_tarball")
(cd "$dist" && sha256sum -- "${files[@]}" > SHA256SUMS)

echo
echo "Release $version in $dist (builds $built s, packaging $((SECONDS - started - built)) s):"
(cd "$dist" && stat -c '  %10s  %n' -- "${files[@]}" SHA256SUMS)
echo "  Linux module needs glibc $glibc or newer; .deb Depends: $depends"
if [ "$signing" = 1 ]; then
    echo "  Windows module, installer and uninstaller signed"
else
    echo "  Windows files not signed (no QUILLORY_SIGN_CERT and QUILLORY_SIGN_KEY, or QUILLORY_SIGN_PKCS12)"
fi
