#!/usr/bin/env bash
# Signs Windows programs (PE files: the plug-in's module, the installer, its uninstaller) in
# place with Debian's osslsigncode (Authenticode, SHA-256). scripts/package.sh runs it when a
# certificate is given; makensis runs it on the uninstaller before packing it.
#
#   scripts/sign-windows.sh FILE...
#
# The certificate, from the environment:
#   QUILLORY_SIGN_CERT and QUILLORY_SIGN_KEY   certificate (chain) and private key files
#                                              (PEM or DER), or
#   QUILLORY_SIGN_PKCS12                       one PKCS#12 file with both
#   QUILLORY_SIGN_PASS_FILE                    optional: a file whose first line is the key's
#                                              password (never given on a command line)
#   QUILLORY_SIGN_TIMESTAMP_URL                optional: an RFC 3161 time-stamping server
#                                              (off by default: it needs the network)
set -euo pipefail

if [ $# -eq 0 ]; then
    echo "usage: $0 FILE..." >&2
    exit 2
fi

credentials=()
if [ -n "${QUILLORY_SIGN_PKCS12:-}" ]; then
    credentials=(-pkcs12 "$QUILLORY_SIGN_PKCS12")
elif [ -n "${QUILLORY_SIGN_CERT:-}" ] && [ -n "${QUILLORY_SIGN_KEY:-}" ]; then
    credentials=(-certs "$QUILLORY_SIGN_CERT" -key "$QUILLORY_SIGN_KEY")
else
    echo "sign-windows: set QUILLORY_SIGN_CERT and QUILLORY_SIGN_KEY, or QUILLORY_SIGN_PKCS12" >&2
    exit 2
fi
[ -n "${QUILLORY_SIGN_PASS_FILE:-}" ] && credentials+=(-readpass "$QUILLORY_SIGN_PASS_FILE")
for ((i = 1; i < ${#credentials[@]}; i += 2)); do
    [ -r "${credentials[i]}" ] || { echo "sign-windows: cannot read ${credentials[i]}" >&2; exit 2; }
done

options=(-h sha256 -n "Quillory Voreziv" -i "https://quillory.app")
[ -n "${QUILLORY_SIGN_TIMESTAMP_URL:-}" ] && options+=(-ts "$QUILLORY_SIGN_TIMESTAMP_URL")

# osslsigncode writes a new file; it goes beside the original, then over it.
for file in "$@"; do
    folder="$(mktemp -d "$(dirname "$file")/.signing.XXXXXX")"
    if ! osslsigncode sign "${credentials[@]}" "${options[@]}" -in "$file" -out "$folder/signed" > "$folder/log" 2>&1; then
        cat "$folder/log" >&2
        rm -rf "$folder"
        echo "sign-windows: could not sign $file" >&2
        exit 1
    fi
    chmod --reference="$file" "$folder/signed"
    mv -f "$folder/signed" "$file"
    rm -rf "$folder"
    echo "signed $file"
done
