#!/usr/bin/env bash
# Cross-compiles the plug-in (a Windows x64 VST3 bundle) and the host program for Windows
# with Debian's MinGW-w64 into build-win/, after building the Windows dependencies once
# (scripts/build-deps.sh windows). Then checks that both import only Windows' own DLLs.
#
#   build-win/QuilloryVoreziv_artefacts/Release/VST3/Quillory Voreziv.vst3
#   build-win/host/QuilloryHost_artefacts/Release/quillory-host.exe
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/ccache-env.sh
jobs="${QUILLORY_JOBS:-$(nproc)}"

QUILLORY_JOBS="$jobs" scripts/build-deps.sh windows

cmake -S . -B build-win -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DQUILLORY_WINDOWS_DEPS="$root/build-win-deps" \
    -DJUCE_DIR=/usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5 \
    -DQUILLORY_BUILD_TESTS=OFF
cmake --build build-win -j"$jobs"

bundle="build-win/QuilloryVoreziv_artefacts/Release/VST3/Quillory Voreziv.vst3"
module="$bundle/Contents/x86_64-win/Quillory Voreziv.vst3"
host="build-win/host/QuilloryHost_artefacts/Release/quillory-host.exe"

# Only DLLs that every Windows has: no MinGW runtime (libstdc++, libgcc, winpthread),
# no zlib or image library.
status=0
for binary in "$module" "$host"; do
    [ -f "$binary" ] || { echo "missing: $binary" >&2; status=1; continue; }
    imports=$(x86_64-w64-mingw32-objdump -p "$binary" | sed -nE 's/^\s*DLL Name: (.*)$/\1/p' | sort -fu)
    foreign=$(grep -viE '^(kernel32|user32|gdi32|ws2_32|wsock32|ole32|oleaut32|advapi32|shell32|shlwapi|comdlg32|comctl32|imm32|winmm|version|wininet|rpcrt4|uuid|dwmapi|opengl32|msvcrt|crypt32|winspool\.drv|dxgi|d2d1|dwrite|uxtheme|setupapi|api-ms-win-[a-z0-9-]+)(\.dll)?$' <<< "$imports" || true)
    echo "$binary imports: $(tr '\n' ' ' <<< "$imports")"
    if [ -n "$foreign" ]; then
        echo "$binary imports DLLs that Windows does not have: $foreign" >&2
        status=1
    fi
done
exit $status
