// Kept apart from the JUCE sources: Xlib's headers define names (Font, Time, None...)
// that clash with JUCE's.
#include "XErrorHandler.h"

#if defined(__linux__)
#include <X11/Xlib.h>

namespace
{
int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

void installQuietXErrorHandler()
{
    XSetErrorHandler (ignoreXError);
}
#else
// Windows draws through its own window system (also under Wine): nothing to install.
void installQuietXErrorHandler()
{
}
#endif
