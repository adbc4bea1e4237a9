// The plug-in's window, opened for real by the host program on a virtual X display
// (Xvfb, no window manager), and read back pixel by pixel from the X server.

#include "TestSupport.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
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

#if QUILLORY_HAS_X11
/** Xvfb on a display number of its own choosing; name is empty when it did not start. */
struct VirtualDisplay
{
    VirtualDisplay()
        : server ({ findXvfb(), "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp" })
    {
        // Xvfb writes the display's number to the given descriptor once it listens.
        if (const auto number = server.nextLine (10s); number && ! number->empty())
            name = ":" + *number;
    }

    ~VirtualDisplay()
    {
        server.sendSignal (SIGTERM);
        server.waitForExit (5s);
    }

    ChildProcess server;
    std::string name;
};

/** The editor's top-left corner on the screen, once its background shows. */
std::optional<std::pair<int, int>> waitForEditor (Display* display)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto area = findColour (display, windowBackground);

        if (area.width() >= editorWidth - 2 && area.height() >= editorHeight - 2)
            return std::pair { area.left, area.top };

        std::this_thread::sleep_for (100ms);
    }

    return std::nullopt;
}

Window focusedWindow (Display* display)
{
    Window focused = 0;
    int revertTo = 0;
    XGetInputFocus (display, &focused, &revertTo);
    return focused;
}
#endif
} // namespace

TEST (PluginWindow, AClickLeavesTheKeyboardFocusWithTheEmbeddingWindowButTypingStillWorks)
{
#if ! QUILLORY_HAS_X11
    GTEST_SKIP() << "built without Xlib";
#else
    if (findXvfb().empty() || access ("/usr/bin/xdotool", X_OK) != 0)
        GTEST_SKIP() << "Xvfb or xdotool is not installed";

    VirtualDisplay screen;
    ASSERT_FALSE (screen.name.empty()) << "Xvfb did not start";

    auto* display = XOpenDisplay (screen.name.c_str());
    ASSERT_NE (display, nullptr);

    // A plain X window, as a DAW's own, that holds the keyboard focus.
    const auto root = DefaultRootWindow (display);
    const auto parent = XCreateSimpleWindow (display, root, 0, 0, 600, 400, 0, 0, 0x808080);
    XMapWindow (display, parent);
    XSync (display, False);

    const auto state = temporaryPath ("focus.vstpreset");
    ChildProcess host ({ hostPath(), "run", bundlePath(), "--parent-window", std::to_string (parent), "--signal", "silence", "--save-state", state },
                       { "DISPLAY=" + screen.name });
    ASSERT_TRUE (host.waitForLine ("READY", 30s));

    const auto corner = waitForEditor (display);
    ASSERT_TRUE (corner.has_value()) << "the editor did not show inside the parent window";

    XSetInputFocus (display, parent, RevertToParent, CurrentTime);
    XSync (display, False);
    ASSERT_EQ (focusedWindow (display), parent);

    // Onto the mute button (324, 184, 96 x 30 in the editor), then a click there.
    const auto x = std::to_string (corner->first + 372), y = std::to_string (corner->second + 199);
    const std::vector<std::string> environment { "DISPLAY=" + screen.name };
    EXPECT_EQ (ChildProcess ({ "/usr/bin/xdotool", "mousemove", "--sync", x, y }, environment).waitForExit (10s), 0);
    std::this_thread::sleep_for (300ms);
    EXPECT_EQ (ChildProcess ({ "/usr/bin/xdotool", "click", "1" }, environment).waitForExit (10s), 0);

    // The plug-in handles the press on its own message thread, a moment later.
    std::this_thread::sleep_for (1s);
    EXPECT_EQ (focusedWindow (display), parent) << "the click left the focus on window 0x" << std::hex << focusedWindow (display);

    // The knob's value box (64 x 18 under the knob) takes typing: a click opens it for text
    // (the framework takes the focus back for it), and a click inside the open text keeps the
    // keys, also once the pointer has left the editor (while the pointer is over the editor,
    // X gives it the keys whatever the focus).
    const auto boxX = std::to_string (corner->first + 372), boxY = std::to_string (corner->second + 167);
    EXPECT_EQ (ChildProcess ({ "/usr/bin/xdotool", "mousemove", "--sync", boxX, boxY, "click", "1" }, environment).waitForExit (10s), 0);
    std::this_thread::sleep_for (500ms);
    EXPECT_EQ (ChildProcess ({ "/usr/bin/xdotool", "click", "1" }, environment).waitForExit (10s), 0);
    std::this_thread::sleep_for (500ms);
    EXPECT_EQ (ChildProcess ({ "/usr/bin/xdotool", "mousemove", "--sync", std::to_string (corner->first + editorWidth + 60), std::to_string (corner->second + editorHeight + 60) }, environment).waitForExit (10s), 0);
    EXPECT_EQ (ChildProcess ({ "/usr/bin/xdotool", "key", "ctrl+a" }, environment).waitForExit (10s), 0);
    EXPECT_EQ (ChildProcess ({ "/usr/bin/xdotool", "type", "--delay", "50", "--", "-9" }, environment).waitForExit (10s), 0);
    EXPECT_EQ (ChildProcess ({ "/usr/bin/xdotool", "key", "Return" }, environment).waitForExit (10s), 0);
    std::this_thread::sleep_for (500ms);

    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit (10s), 0);
    XDestroyWindow (display, parent);
    XCloseDisplay (display);

    // The click still did what a click on the mute button does.
    const auto preset = readPresetFile (state);
    ASSERT_TRUE (preset.has_value());
    const std::string component (preset->componentState.begin(), preset->componentState.end());
    EXPECT_NE (component.find (R"(<PARAM id="sendMute" value="1.0"/>)"), std::string::npos) << component;
    EXPECT_NE (component.find (R"(<PARAM id="sendGain" value="-9.0"/>)"), std::string::npos) << component;
#endif
}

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
