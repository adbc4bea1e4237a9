// Kept apart from the JUCE sources: Xlib's headers define names (Font, Time, None...)
// that clash with JUCE's.
#include "XErrorHandler.h"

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
