# The Linux VST3 module as a plug-in is shipped: it has to load in DAWs on other
# distributions, beside other plug-ins, so it needs no more of the system than the C library
# family (libc, libm and the loader) and shows the host nothing but its entry points.
#
# quillory_link_linux_module (<module target>) gives the module:
# - the libraries that Debian's JUCE takes from the system, linked statically: libpng and
#   libjpeg-turbo built position-independent from Debian's source packages by
#   `scripts/build-deps.sh linux` (run by the build when build-linux-deps/ lacks them;
#   Debian's own static archives of these two are for executables only), and Debian's static
#   FreeType, zlib and brotli. The host program and the tests keep linking the shared ones:
#   JUCE's pkg-config targets choose by the target they are linked into;
# - the C++ runtime and libgcc, linked statically;
# - a version script (cmake/linux/vst3-module.map) that exports GetPluginFactory, ModuleEntry
#   and ModuleExit and keeps everything else local, and --exclude-libs for the archives;
# - its symbols bound when it is loaded (-z now), so that its relocations can all be made
#   read-only (RELRO) then;
# - hypot, hypotf, arc4random and _dl_find_object wrapped (cmake/linux/glibc-compat.c): each
#   alone would make the module need a newer glibc (2.35, 2.36) than the 2.34 that its
#   thread and dynamic-loading calls need.
#
# tests/release/check-linux-module.sh checks the result.

set (QUILLORY_LINUX_DEPS "${CMAKE_SOURCE_DIR}/build-linux-deps" CACHE PATH "Where scripts/build-deps.sh linux installs the position-independent libpng and libjpeg-turbo")

set (quillory_pic_archives "${QUILLORY_LINUX_DEPS}/lib/libpng16.a" "${QUILLORY_LINUX_DEPS}/lib/libjpeg.a")
add_custom_command (OUTPUT ${quillory_pic_archives}
    COMMAND "${CMAKE_COMMAND}" -E env "QUILLORY_LINUX_DEPS=${QUILLORY_LINUX_DEPS}"
            "${CMAKE_SOURCE_DIR}/scripts/build-deps.sh" linux
    COMMENT "Building libpng and libjpeg-turbo from Debian's source packages, position-independent (once)"
    VERBATIM USES_TERMINAL)
add_custom_target (QuilloryLinuxDeps DEPENDS ${quillory_pic_archives})

# Debian's static archives of what FreeType needs beside libpng (pkg-config's static list).
find_package (PkgConfig REQUIRED)
pkg_check_modules (QUILLORY_FREETYPE_STATIC REQUIRED freetype2)
set (quillory_static_archives)
foreach (name IN LISTS QUILLORY_FREETYPE_STATIC_STATIC_LIBRARIES)
    if (name STREQUAL "png16" OR name IN_LIST quillory_static_archives)
        continue()
    elseif (name MATCHES "^(m|dl|pthread|rt)$")
        list (APPEND quillory_static_archives ${name})
    else()
        find_library (QUILLORY_STATIC_${name} NAMES lib${name}.a REQUIRED)
        list (APPEND quillory_static_archives "${QUILLORY_STATIC_${name}}")
    endif()
endforeach()
# A library before the ones it needs: FreeType, libpng and libjpeg, then zlib, brotli and libm.
list (REMOVE_ITEM quillory_static_archives "${QUILLORY_STATIC_freetype}")
set (quillory_static_archives "${QUILLORY_STATIC_freetype}" ${quillory_pic_archives} ${quillory_static_archives})

# JUCE's pkg-config targets for the image libraries and FreeType: the static archives in a
# target whose QUILLORY_STATIC_LIBRARIES property is on, the shared libraries elsewhere.
set (quillory_static_wanted "$<BOOL:$<TARGET_PROPERTY:QUILLORY_STATIC_LIBRARIES>>")
foreach (target pkgconfig_JUCE_IMG_LINUX_DEPS pkgconfig_juce_graphics_LINUX_DEPS)
    if (NOT TARGET ${target})
        message (FATAL_ERROR "JUCE's target ${target} is missing: cmake/LinuxModule.cmake needs a look")
    endif()
    get_target_property (shared ${target} INTERFACE_LINK_LIBRARIES)
    set (libraries)
    foreach (library IN LISTS shared)
        list (APPEND libraries "$<$<NOT:${quillory_static_wanted}>:${library}>")
    endforeach()
    foreach (library IN LISTS quillory_static_archives)
        list (APPEND libraries "$<${quillory_static_wanted}:${library}>")
    endforeach()
    set_target_properties (${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${libraries}")
endforeach()

function (quillory_link_linux_module target)
    set_target_properties (${target} PROPERTIES QUILLORY_STATIC_LIBRARIES ON)
    add_dependencies (${target} QuilloryLinuxDeps)
    target_sources (${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/linux/glibc-compat.c")
    set (map "${PROJECT_SOURCE_DIR}/cmake/linux/vst3-module.map")
    target_link_options (${target} PRIVATE
        -static-libstdc++
        -static-libgcc
        "LINKER:--version-script=${map}"
        "LINKER:--exclude-libs,ALL"
        "LINKER:--wrap=hypot,--wrap=hypotf,--wrap=arc4random,--wrap=_dl_find_object"
        "LINKER:--as-needed"
        "LINKER:-z,now")
    set_property (TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()
