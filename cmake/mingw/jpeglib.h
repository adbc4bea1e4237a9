/* Put ahead of libjpeg-turbo's own jpeglib.h on the include path of the Windows build.

   JUCE includes jpeglib.h inside a namespace of its own, after <windows.h>. The library's
   Windows jconfig.h leaves out its typedef of boolean when rpcndr.h (pulled in by
   windows.h) has declared one at global scope, so JUCE's `using jpeglibNamespace::boolean`
   would find nothing. The same type is declared here, in whatever scope includes us;
   the library itself was built with boolean as unsigned char too. */
#ifndef JPEGLIB_H
#if defined(__RPCNDR_H__)
typedef unsigned char boolean;
#endif
#include_next <jpeglib.h>
#endif
