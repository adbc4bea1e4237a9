#!/usr/bin/env bash
# Writes the release files (scripts/package.sh, from the builds in build/ and build-win/)
# and tests them the way users install them:
# - the Linux module's needs: NEEDED, exported symbols, glibc floor (printed);
# - the archives' contents and SHA256SUMS; lintian on the .deb (no error);
# - the .deb installed with dpkg -i (as root only; removed again whatever happens): the
#   Ardour test finds the plug-in in /usr/lib/vst3 with no copy in ~/.vst3; dpkg -r leaves
#   none of its files;
# - the tar.gz unpacked into a private HOME/.vst3: the host program loads it and streams;
# - under Wine, in a private prefix: setup.exe /S, the Windows host program loading the bundle
#   from C:\Program Files\Common Files\VST3 and passing audio bit for bit, the installed-programs
#   entry, installing over an older version, the uninstaller with /S leaving nothing;
# - signing with a throw-away self-signed certificate: osslsigncode finds the signature on
#   the module, the installer and the uninstaller, and the signed module loads under Wine.
# Takes the bridge's port lock for the steps that run the plug-in.
#
# Ends with "Release tests: P passed, F failed" (read by scripts/test.sh).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

python=/usr/bin/python3 # Debian's, which has the websockets package
name=quillory-voreziv
version="$(sed -nE 's/^project \(QuilloryVoreziv VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)"
bundle_name="Quillory Voreziv.vst3"
linux_host="$root/build/host/QuilloryHost_artefacts/Release/quillory-host"
windows_host="$root/build-win/host/QuilloryHost_artefacts/Release/quillory-host.exe"
deb="dist/${name}_${version}_amd64.deb"
tarball="dist/$name-$version-linux-x86_64.tar.gz"
zipfile="dist/$name-$version-windows-x64.zip"
setup="dist/$name-$version-windows-x64-setup.exe"
client="dist/$name-bridge-$version.tgz"

with_test_lock () { if command -v flock > /dev/null; then flock /tmp/qv-test.lock "$@"; else "$@"; fi; }
with_build_lock () { if command -v flock > /dev/null; then flock /tmp/qv-build.lock "$@"; else "$@"; fi; }

source "$root/scripts/wine-session.sh"
work="$(mktemp -d)"
deb_installed=0
cleanup() {
    # A failed test leaves nothing installed.
    [ "$deb_installed" = 1 ] && dpkg -r "$name" > /dev/null 2>&1
    wine_session_end
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
skipped=0
check() {
    local title="$1"
    shift
    echo "== release: $title"
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $title"
    fi
}
skip() {
    skipped=$((skipped + 1))
    echo "== release: $1: skipped ($2)"
}
finish() {
    [ "$skipped" -eq 0 ] || echo "($skipped release tests skipped)"
    echo "Release tests: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

# ---- the machine's Debian archive, as scripts/build-deps.sh reads it ----
apt_sources() {
    local lists="$work/apt-lists" expected
    mkdir -p "$lists"
    cat > "$lists/one-line.list" <<'LIST'
# deb http://commented.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://one.example/debian/ bookworm main contrib # comment
deb-src http://sources-only.example/debian bookworm main
deb cdrom:[Debian GNU/Linux 12]/ bookworm main
  deb http://one.example/debian bookworm-updates main
LIST
    cat > "$lists/deb822.sources" <<'LIST'
Types: deb deb-src
URIs: http://two.example/debian http://three.example/debian
Suites: bookworm bookworm-security
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 Suites: not-a-field
 -----END PGP PUBLIC KEY BLOCK-----

# off
Types: deb
Enabled: no
URIs: http://disabled.example/debian
Suites: bookworm

Types: deb-src
URIs: http://sources-only.example/debian
Suites: bookworm
LIST
    expected="http://one.example/debian bookworm
http://one.example/debian bookworm-updates
http://two.example/debian bookworm
http://two.example/debian bookworm-security
http://three.example/debian bookworm
http://three.example/debian bookworm-security"
    diff <(printf '%s\n' "$expected") <(scripts/apt-archives.sh "$lists/one-line.list" "$lists/deb822.sources") || return 1
    echo "this machine's: $(scripts/apt-archives.sh | tr '\n' ';')"
    [ -n "$(scripts/apt-archives.sh)" ]
}
check "apt-archives.sh reads the deb entries of one-line and deb822 lists" apt_sources

# ---- the files ----
package() {
    local start=$SECONDS
    scripts/package.sh || return 1
    echo "package.sh took $((SECONDS - start)) s"
    for file in "$tarball" "$deb" "$zipfile" "$setup" "$client" dist/SHA256SUMS; do
        [ -s "$file" ] || { echo "missing: $file"; return 1; }
    done
    (cd dist && sha256sum --quiet -c SHA256SUMS)
}
check "package.sh writes the release files" package || finish

mkdir -p "$work/tar" "$work/zip"
tar -xzf "$tarball" -C "$work/tar"
unzip -q "$zipfile" -d "$work/zip"
unpacked_linux="$work/tar/$name-$version-linux-x86_64"
unpacked_windows="$work/zip/$name-$version-windows-x64"

check "the Linux module needs only the C library, exports only the entry points" \
    tests/release/check-linux-module.sh "$unpacked_linux/$bundle_name/Contents/x86_64-linux/Quillory Voreziv.so"

find_object_fallback() {
    with_build_lock gcc -O2 -Wall -Werror tests/release/find_object_test.c cmake/linux/glibc-compat.c -lm \
        -o "$work/find_object_test" && "$work/find_object_test"
}
check "the module's object lookup for older glibc gives glibc's own answers" find_object_fallback

archive_contents() {
    local folder status=0 file
    for folder in "$unpacked_linux" "$unpacked_windows"; do
        for file in INSTALL.txt LICENSE.txt COPYRIGHT.txt Manrope-OFL.txt "$bundle_name/Contents"; do
            [ -e "$folder/$file" ] || { echo "missing in $(basename "$folder"): $file"; status=1; }
        done
    done
    [ -f "$unpacked_windows/$bundle_name/Contents/x86_64-win/Quillory Voreziv.vst3" ] || { echo "no Windows module"; status=1; }
    # Nothing of the build tree's paths or a version other than this one in the texts.
    grep -q "$version" "$unpacked_linux/INSTALL.txt" "$unpacked_windows/INSTALL.txt" || status=1
    ! grep -l '@[A-Z_]*@' "$unpacked_linux"/*.txt "$unpacked_windows"/*.txt || status=1
    return $status
}
check "the archives hold the bundle, INSTALL.txt and the licences" archive_contents

deb_fields() {
    local status=0 depends contents control
    depends="$(dpkg-deb -f "$deb" Depends)"
    echo "Package: $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version); Depends: $depends"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || status=1
    grep -qE '^libc6 \(>= [0-9.]+\)$' <<< "$depends" || { echo "Depends should name only libc6"; status=1; }
    contents="$(dpkg-deb -c "$deb")"
    grep -q "\./usr/lib/vst3/$bundle_name/Contents/x86_64-linux/Quillory Voreziv.so$" <<< "$contents" || { echo "no module"; status=1; }
    grep -q '\./usr/share/doc/quillory-voreziv/copyright$' <<< "$contents" || { echo "no copyright file"; status=1; }
    control="$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)"
    [ -z "$(grep -vxE '\./|\./control|\./md5sums' <<< "$control")" ] || { echo "maintainer scripts in the package: $control"; status=1; }
    return $status
}
check "the .deb: version, Depends from the module's libraries, files in /usr/lib/vst3" deb_fields

client_package() {
    local pkg listing
    grep -q " $(basename "$client")$" dist/SHA256SUMS || { echo "$(basename "$client") is not in SHA256SUMS"; return 1; }
    pkg="$(tar -xzOf "$client" package/package.json)"
    node -e 'const p = JSON.parse (process.argv[1]); if (p.version !== process.argv[2] || p.license !== "MIT") process.exit (1);' \
        "$pkg" "$version" || { echo "the client package's version or license is wrong: $pkg"; return 1; }
    listing="$(tar -tzf "$client")"
    grep -qx 'package/LICENSE' <<< "$listing" || { echo "no LICENSE in the client package"; return 1; }
    ! grep -qE 'package/(index\.html|app\.js|style\.css)$' <<< "$listing" || { echo "the reference page is packed"; return 1; }
}
check "the web client's npm package: this version, MIT, its LICENSE, without the reference page" client_package

run_lintian() {
    local output
    output="$(lintian --info --display-info --show-overrides "$deb" 2>&1)"
    echo "$output" | grep -v '^N:' | sort | uniq -c | sort -rn
    echo "lintian: $(grep -c '^E:' <<< "$output") errors, $(grep -c '^W:' <<< "$output") warnings, $(grep -c '^O:' <<< "$output") overridden"
    ! grep -q '^E:' <<< "$output"
}
check "lintian reports no error on the .deb" run_lintian

# ---- the .deb installed ----
deb_files() { dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +\./, ""); print }' | grep -v '/$'; }

installed_in_ardour() {
    dpkg -i "$deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
    deb_installed=1
    [ -f "/usr/lib/vst3/$bundle_name/Contents/x86_64-linux/Quillory Voreziv.so" ] || return 1
    "$python" tests/daw/ardour_test.py --installed "/usr/lib/vst3/$bundle_name"
}

removed_without_trace() {
    local left=""
    dpkg -r "$name" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
    deb_installed=0
    left="$(deb_files | while read -r file; do [ -e "$file" ] && echo "$file"; done)"
    [ -e "/usr/lib/vst3/$bundle_name" ] && left+=" /usr/lib/vst3/$bundle_name"
    [ -e "/usr/share/doc/$name" ] && left+=" /usr/share/doc/$name"
    [ -z "$left" ] || { echo "left behind: $left"; return 1; }
}

if [ "$(id -u)" -ne 0 ]; then
    skip "the installed .deb in Ardour, dpkg -r" "dpkg -i needs root"
elif dpkg-query -W -f='${Status}' "$name" 2> /dev/null | grep -q "installed"; then
    skip "the installed .deb in Ardour, dpkg -r" "$name is already installed on this machine; it is left alone"
elif [ -e "/usr/lib/vst3/$bundle_name" ]; then
    skip "the installed .deb in Ardour, dpkg -r" "/usr/lib/vst3/$bundle_name exists and is not the package's"
else
    # The port lock is held while the package is installed: another test's DAW would find
    # the plug-in in /usr/lib/vst3 too.
    command -v flock > /dev/null && exec 9> /tmp/qv-test.lock && flock 9
    check "dpkg -i: Ardour finds the plug-in in /usr/lib/vst3 (none in ~/.vst3) and passes" installed_in_ardour
    check "dpkg -r leaves none of the package's files" removed_without_trace
    exec 9>&-
fi

# ---- the tar.gz unpacked into a private ~/.vst3 ----
from_the_tarball() {
    local home="$work/home"
    mkdir -p "$home/.vst3"
    tar -xzf "$tarball" -C "$home/.vst3" --strip-components=1 "$name-$version-linux-x86_64/$bundle_name"
    HOME="$home" with_test_lock "$python" tests/release/installed_bundle_test.py "$linux_host" "$home/.vst3/$bundle_name"
}
check "the tar.gz unpacked into ~/.vst3: the host program loads it and streams" from_the_tarball

# ---- Windows, under Wine ----
if ! wine_session_start "$work"; then
    check "a Wine prefix and a display" false
    finish
fi

drive_c="$WINEPREFIX/drive_c"
vst3_dir="$drive_c/Program Files/Common Files/VST3"
program_dir="$drive_c/Program Files/Quillory/Quillory Voreziv"
windows_bundle='C:\Program Files\Common Files\VST3\Quillory Voreziv.vst3'
uninstaller='C:\Program Files\Quillory\Quillory Voreziv\uninstall.exe'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuilloryVoreziv'

# Runs a Windows program and waits for every program it started (an NSIS uninstaller runs
# on from a copy of itself).
wine_wait() { wine "$@"; local status=$?; wineserver -w; return $status; }
registry() { wine reg query "$@" 2> /dev/null | tr -d '\r'; }
entries() { registry 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s | grep -cE '^\s+DisplayName\s+REG_SZ\s+Quillory Voreziv$'; }

silent_install() {
    local status=0 value
    wine_wait "$1" /S || { echo "setup exited with $?"; return 1; }
    [ -f "$vst3_dir/$bundle_name/Contents/x86_64-win/Quillory Voreziv.vst3" ] || { echo "no bundle in Common Files\\VST3"; status=1; }
    [ -f "$program_dir/uninstall.exe" ] || { echo "no uninstaller"; status=1; }
    registry "$uninstall_key" > "$work/key.txt"
    sed 's/^/    /' "$work/key.txt"
    for value in "DisplayName REG_SZ Quillory Voreziv" "DisplayVersion REG_SZ $version" "Publisher REG_SZ Quillory" \
                 "UninstallString REG_SZ \"$uninstaller\"" "QuietUninstallString REG_SZ \"$uninstaller\" /S"; do
        awk '{ $1 = $1; print }' "$work/key.txt" | grep -qxF "$value" || { echo "not in the entry: $value"; status=1; }
    done
    grep -qE '^\s+EstimatedSize\s+REG_DWORD\s+0x[0-9a-f]*[1-9a-f]' "$work/key.txt" || { echo "no EstimatedSize"; status=1; }
    [ "$(entries)" = 1 ] || { echo "$(entries) installed-programs entries"; status=1; }
    return $status
}

installed_bundle_runs() {
    with_test_lock "$python" tests/release/installed_bundle_test.py "$windows_host" "$windows_bundle"
}

over_an_older_version() {
    # The entry and the bundle made to look like an earlier version's, with a file that
    # this version does not have.
    wine reg add "$uninstall_key" /v DisplayVersion /d 0.1.0 /f > /dev/null 2>&1 || return 1
    echo stale > "$vst3_dir/$bundle_name/Contents/x86_64-win/stale.txt"
    silent_install "$root/$setup" || return 1
    [ ! -e "$vst3_dir/$bundle_name/Contents/x86_64-win/stale.txt" ] || { echo "the older bundle's file stayed"; return 1; }
}

silent_uninstall() {
    local left
    wine_wait "$uninstaller" /S || { echo "uninstall exited with $?"; return 1; }
    left="$(find "$drive_c" -iname '*quillory*' 2> /dev/null)"
    [ -z "$left" ] || { echo "left behind: $left"; return 1; }
    registry "$uninstall_key" > /dev/null && { echo "the uninstall key is still there"; return 1; }
    [ "$(entries)" = 0 ] || { echo "an installed-programs entry is still there"; return 1; }
    [ -d "$vst3_dir" ] || { echo "the shared VST3 folder went too"; return 1; }
}

check "setup.exe /S installs into Common Files\\VST3 and registers the uninstaller" silent_install "$root/$setup"
check "the Windows host program loads the installed bundle, bit for bit, and streams" installed_bundle_runs
check "installing over an older version keeps one entry, in place" over_an_older_version
check "the uninstaller with /S leaves no file and no registry key" silent_uninstall

# ---- signing, with a throw-away certificate ----
signed="$work/signed"
mkdir -p "$signed"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quillory test signing" \
    -keyout "$work/sign.key" -out "$work/sign.crt" > /dev/null 2>&1

signed_package() {
    QUILLORY_DIST_DIR="$signed" QUILLORY_SIGN_CERT="$work/sign.crt" QUILLORY_SIGN_KEY="$work/sign.key" \
        scripts/package.sh --no-build > "$work/package-signed.log" 2>&1 || { cat "$work/package-signed.log"; return 1; }
    grep -q 'signed' "$work/package-signed.log"
}
# osslsigncode verify finds the signature, its digest matches the file, and the certificate
# is the throw-away one (trusted only by naming it as the CA).
verify_signature() {
    osslsigncode verify -CAfile "$work/sign.crt" -in "$1" > "$work/verify.log" 2>&1 || { cat "$work/verify.log"; return 1; }
    grep -q 'Quillory test signing' "$work/verify.log" && grep -q 'Signature verification: ok' "$work/verify.log"
}
signed_files() {
    local status=0
    unzip -q -o "$signed/$name-$version-windows-x64.zip" -d "$work/signed-zip"
    verify_signature "$work/signed-zip/$name-$version-windows-x64/$bundle_name/Contents/x86_64-win/Quillory Voreziv.vst3" || { echo "module"; status=1; }
    verify_signature "$signed/$name-$version-windows-x64-setup.exe" || { echo "setup"; status=1; }
    silent_install "$signed/$name-$version-windows-x64-setup.exe" > /dev/null || { echo "install"; status=1; }
    verify_signature "$program_dir/uninstall.exe" || { echo "uninstaller"; status=1; }
    verify_signature "$vst3_dir/$bundle_name/Contents/x86_64-win/Quillory Voreziv.vst3" || { echo "installed module"; status=1; }
    return $status
}
signed_module_runs() {
    local status=0
    with_test_lock wine "$windows_host" run "$windows_bundle" --seconds 1 --speed 0 --signal counter --check-passthrough > "$work/signed-run.log" 2>&1 || status=1
    wine_wait "$uninstaller" /S
    [ "$status" = 0 ] || cat "$work/signed-run.log"
    return $status
}
check "package.sh signs the Windows files when a certificate is given" signed_package
check "osslsigncode verify finds the signature on the module, setup and uninstaller" signed_files
check "the signed module loads and passes audio under Wine" signed_module_runs

finish
