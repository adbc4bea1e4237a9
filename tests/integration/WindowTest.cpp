// The plug-in's window, opened for real by the host program on a virtual X display
// (Xvfb, no window manager), and read back pixel by pixel from the X server.

#include "TestSupport.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#if QUILLORY_HAS_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

using namespace quillory::test;
using namespace std::chrono_literals;

namespace
{
constexpr unsigned long windowBackground = 0x1B1B1B; // the editor's background, without alpha
constexpr int editorWidth = 440, editorHeight = 252;

std::string findXvfb()
{
    for (const auto* dir : { "/usr/bin", "/usr/local/bin", "/bin" })
        if (const auto path = std::string (dir) + "/Xvfb"; access (path.c_str(), X_OK) == 0)
            return path;

    return {};
}

/** Where the background colour shows on the screen. */
struct ColourArea
{
    long count = 0;
    int left = 0, top = 0, right = -1, bottom = -1;

    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};

#if QUILLORY_HAS_X11
ColourArea findColour (Display* display, unsigned long colour)
{
    const auto root = DefaultRootWindow (display);
    XWindowAttributes attributes;
    XGetWindowAttributes (display, root, &attributes);

    ColourArea area;
    auto* image = XGetImage (display, root, 0, 0, (unsigned) attributes.width, (unsigned) attributes.height, AllPlanes, ZPixmap);

    if (image == nullptr)
        return area;

    area.left = attributes.width;
    area.top = attributes.height;

    for (int y = 0; y < attributes.height; ++y)
    {
        for (int x = 0; x < attributes.width; ++x)
        {
            if ((XGetPixel (image, x, y) & 0xFFFFFF) == colour)
            {
                ++area.count;
                area.left = std::min (area.left, x);
                area.right = std::max (area.right, x);
                area.top = std::min (area.top, y);
                area.bottom = std::max (area.bottom, y);
            }
        }
    }

    XDestroyImage (image);
    return area;
}
#endif
} // namespace

TEST (PluginWindow, OpensUnderXvfbWithItsBackground)
{
#if ! QUILLORY_HAS_X11
    GTEST_SKIP() << "built without Xlib";
#else
    const auto xvfb = findXvfb();

    if (xvfb.empty())
        GTEST_SKIP() << "Xvfb is not installed";

    // Xvfb picks a free display itself and writes its number to the given descriptor.
    ChildProcess server ({ xvfb, "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp" });

    const auto displayNumber = server.nextLine (10s).value_or ("");

    ASSERT_FALSE (displayNumber.empty()) << "Xvfb did not start";
    const auto displayName = ":" + displayNumber;

    ChildProcess host ({ hostPath(), "run", bundlePath(), "--window", "--signal", "silence" }, { "DISPLAY=" + displayName });
    ASSERT_TRUE (host.waitForLine ("READY", 30s));

    auto* display = XOpenDisplay (displayName.c_str());
    ASSERT_NE (display, nullptr);

    // The window is painted by the plug-in's own message loop, a little after it opens.
    ColourArea area;

    for (int attempt = 0; attempt < 100; ++attempt)
    {
        area = findColour (display, windowBackground);

        if (area.width() >= editorWidth - 2 && area.height() >= editorHeight - 2)
            break;

        std::this_thread::sleep_for (100ms);
    }

    XCloseDisplay (display);

    EXPECT_GE (area.width(), editorWidth - 2);
    EXPECT_LE (area.width(), editorWidth);
    EXPECT_GE (area.height(), editorHeight - 2);
    EXPECT_LE (area.height(), editorHeight);
    EXPECT_GE (area.count, editorWidth * editorHeight / 10) << "background barely visible";

    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit (10s), 0);

    server.sendSignal (SIGTERM);
    server.waitForExit (5s);
#endif
}
