#!/usr/bin/env bash
# Sourced by the build scripts: the settings that let every build of this tree, in any folder it is
# cloned to, share one ccache (CMakeLists.txt puts ccache in front of the compilers where it is
# installed). The cache is the user's own (ccache's default place, or CCACHE_DIR); a fresh clone in
# another folder hits what an earlier one compiled, as the tree's own paths are hashed relative to it.
#
# QUILLORY_CCACHE=0 builds without the cache.

_qv_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${QUILLORY_CCACHE:-1}" = 0 ]; then
    export CCACHE_DISABLE=1
else
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$_qv_root}"
    # The builds with debug lines (the sanitizer builds) would otherwise hash the build folder.
    export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
    # JUCE's Time::getCompilationDate reads __DATE__; nothing here uses it, and it would make juce_core
    # miss the cache every day.
    export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"
    # Four configurations (native, Windows, two sanitizer builds) and the libraries they build from
    # Debian's sources.
    export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
fi
unset _qv_root
