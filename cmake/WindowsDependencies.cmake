# What every Windows target (the plug-in and the host program) needs beside JUCE, as the
# interface target QuilloryWindowsSupport:
# - the libraries that Debian's JUCE takes from the system instead of its own copies (zlib,
#   libpng, libjpeg): zlib from libz-mingw-w64-dev, libpng and libjpeg-turbo as built by
#   scripts/build-deps.sh windows. All static, so that the module and the host program
#   import no DLL beside Windows' own;
# - no FLAC or Ogg Vorbis (no MinGW build of their libraries exists): the host program
#   plays WAV files and its test signals; the plug-in reads no audio files.

set (QUILLORY_WINDOWS_DEPS "${CMAKE_SOURCE_DIR}/build-win-deps" CACHE PATH "Where scripts/build-deps.sh windows installed libpng and libjpeg-turbo")

# Full file names: the import library libz.dll.a would otherwise be found first.
find_library (QUILLORY_ZLIB_STATIC NAMES libz.a REQUIRED)
find_library (QUILLORY_PNG_STATIC NAMES libpng16.a PATHS "${QUILLORY_WINDOWS_DEPS}/lib" NO_DEFAULT_PATH REQUIRED)
find_library (QUILLORY_JPEG_STATIC NAMES libjpeg.a PATHS "${QUILLORY_WINDOWS_DEPS}/lib" NO_DEFAULT_PATH REQUIRED)

add_library (QuilloryWindowsSupport INTERFACE)

target_compile_definitions (QuilloryWindowsSupport INTERFACE JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0)

# cmake/mingw comes first: its jpeglib.h wraps the library's (see there).
target_include_directories (QuilloryWindowsSupport INTERFACE
    "${CMAKE_SOURCE_DIR}/cmake/mingw"
    "${QUILLORY_WINDOWS_DEPS}/include")

# libpng needs zlib, so zlib comes last.
target_link_libraries (QuilloryWindowsSupport INTERFACE
    "${QUILLORY_PNG_STATIC}"
    "${QUILLORY_JPEG_STATIC}"
    "${QUILLORY_ZLIB_STATIC}")
