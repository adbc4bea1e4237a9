#pragma once

/** Makes X errors non-fatal for the whole process.

    Xlib's default handler ends the program on any protocol error. JUCE installs a
    handler of its own only in GUI applications, not in a console program like this
    one, and without a window manager (under Xvfb) some of the calls that a plug-in's
    window makes do fail harmlessly. Call on the message thread before any window opens.
    Does nothing where windows are not X windows (Windows).
*/
void installQuietXErrorHandler();
