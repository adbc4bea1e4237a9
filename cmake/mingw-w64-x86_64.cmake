# Cross-compiles for Windows x64 with Debian's MinGW-w64 (the -posix flavour: std::thread
# and std::mutex need its winpthreads). Used by scripts/build-windows.sh and
# scripts/build-deps.sh windows.
#
# QUILLORY_WINDOWS_DEPS: the folder into which scripts/build-deps.sh windows installed the
# static libpng and libjpeg-turbo (default: build-win-deps/ in the source tree).

set (CMAKE_SYSTEM_NAME Windows)
set (CMAKE_SYSTEM_PROCESSOR x86_64)

set (QUILLORY_MINGW_TRIPLET x86_64-w64-mingw32)
set (CMAKE_C_COMPILER ${QUILLORY_MINGW_TRIPLET}-gcc-posix)
set (CMAKE_CXX_COMPILER ${QUILLORY_MINGW_TRIPLET}-g++-posix)
set (CMAKE_RC_COMPILER ${QUILLORY_MINGW_TRIPLET}-windres)
set (CMAKE_AR ${QUILLORY_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set (CMAKE_RANLIB ${QUILLORY_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if (NOT QUILLORY_WINDOWS_DEPS)
    get_filename_component (QUILLORY_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-win-deps" ABSOLUTE)
endif()

# Try-compile projects get the same setting.
list (APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLORY_WINDOWS_DEPS)

set (CMAKE_FIND_ROOT_PATH /usr/${QUILLORY_MINGW_TRIPLET} "${QUILLORY_WINDOWS_DEPS}")
set (CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER) # build tools run here (juceaide, cmake)
set (CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No MinGW runtime DLL beside the module or the program: everything of it is linked in.
foreach (kind EXE SHARED MODULE)
    set (CMAKE_${kind}_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
endforeach()
