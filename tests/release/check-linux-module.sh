#!/usr/bin/env bash
# Checks what the Linux VST3 module asks of the system that loads it, and prints it:
# - NEEDED: only the C library family (libc, libm, the loader; libdl, libpthread and librt,
#   which are part of glibc);
# - the dynamic symbols it defines: exactly the VST3 entry points;
# - the highest glibc symbol version it needs, and which symbols need that one: at most
#   HIGHEST (default 2.34).
#
#   tests/release/check-linux-module.sh MODULE [HIGHEST]
set -uo pipefail
module="$1"
highest_allowed="${2:-2.34}"
status=0

needed="$(readelf -d "$module" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]$/\1/p')"
echo "NEEDED: $(tr '\n' ' ' <<< "$needed")"
others="$(grep -vE '^(libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1)$' <<< "$needed")"
if [ -z "$needed" ] || [ -n "$others" ]; then
    echo "FAILED: the module needs libraries beside the C library's: $others"
    status=1
fi

exports="$(nm -D --defined-only "$module" | awk 'NF == 3 { print $3 }' | sort)"
echo "exported: $(tr '\n' ' ' <<< "$exports")($(grep -c . <<< "$exports") symbols)"
if [ "$exports" != "$(printf '%s\n' GetPluginFactory ModuleEntry ModuleExit)" ]; then
    echo "FAILED: the module exports more or less than GetPluginFactory, ModuleEntry and ModuleExit"
    status=1
fi

versions="$(objdump -T "$module" | grep -oE 'GLIBC_[0-9]+(\.[0-9]+)+' | sed 's/^GLIBC_//' | sort -uV)"
floor="$(tail -n 1 <<< "$versions")"
echo "glibc floor: $floor (symbols of that version: $(objdump -T "$module" | awk -v v="GLIBC_$floor" '$0 ~ v"[ )]" { print $NF }' | sort -u | tr '\n' ' '))"
if [ -z "$floor" ] || [ "$(printf '%s\n%s\n' "$floor" "$highest_allowed" | sort -V | tail -n 1)" != "$highest_allowed" ]; then
    echo "FAILED: the module needs glibc $floor, more than $highest_allowed"
    status=1
fi
exit $status
