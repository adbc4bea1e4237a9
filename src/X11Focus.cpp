#include "X11Focus.h"

#if JUCE_LINUX || JUCE_BSD

#include <X11/Xlib.h>
#include <dlfcn.h>

//==============================================================================
/** A connection of its own to the X server, with the few Xlib calls this needs. Xlib is
    taken at run time from the library that the framework has loaded already, so the
    module gains no link-time dependency on it.
*/
struct X11FocusKeeper::Native
{
    Native()
    {
        library = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);

        if (library == nullptr)
            return;

        const auto load = [this] (auto& function, const char* name)
        {
            function = reinterpret_cast<std::remove_reference_t<decltype (function)>> (dlsym (library, name));
            return function != nullptr;
        };

        if (load (openDisplay, "XOpenDisplay") && load (closeDisplay, "XCloseDisplay")
            && load (getInputFocus, "XGetInputFocus") && load (setInputFocus, "XSetInputFocus")
            && load (queryTree, "XQueryTree") && load (freeData, "XFree") && load (sync, "XSync")
            && load (setErrorHandler, "XSetErrorHandler"))
            display = openDisplay (nullptr);
    }

    ~Native()
    {
        if (display != nullptr)
            closeDisplay (display);

        if (library != nullptr)
            dlclose (library);
    }

    bool usable() const noexcept { return display != nullptr; }

    Window focus() const
    {
        Window focused = 0;
        int revertTo = 0;
        getInputFocus (display, &focused, &revertTo);
        return focused;
    }

    Window parentOf (Window window) const
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int numChildren = 0;

        if (queryTree (display, window, &root, &parent, &children, &numChildren) == 0)
            return 0;

        if (children != nullptr)
            freeData (children);

        return parent == root ? 0 : parent;
    }

    /** Moves the focus to a window that may have gone or been unmapped since it was noted;
        false when the server refused. Xlib's error handler is process-wide and the host's
        may end the process on any error, so errors on this connection are caught here.
    */
    bool moveFocusTo (Window window) const
    {
        sync (display, False);
        lastError = 0;
        const auto previous = setErrorHandler (noteError);

        setInputFocus (display, window, RevertToParent, CurrentTime);
        sync (display, False);
        setErrorHandler (previous);
        return lastError == 0;
    }

    void* library = nullptr;
    Display* display = nullptr;
    Window before = 0; // where the focus was when the pointer came in, if not on the editor

    inline static int lastError = 0;

    static int noteError (Display*, XErrorEvent* error)
    {
        lastError = error->error_code;
        return 0;
    }

    Display* (*openDisplay) (const char*) = nullptr;
    int (*closeDisplay) (Display*) = nullptr;
    int (*getInputFocus) (Display*, Window*, int*) = nullptr;
    int (*setInputFocus) (Display*, Window, int, Time) = nullptr;
    int (*queryTree) (Display*, Window, Window*, Window*, Window**, unsigned int*) = nullptr;
    int (*freeData) (void*) = nullptr;
    int (*sync) (Display*, int) = nullptr;
    XErrorHandler (*setErrorHandler) (XErrorHandler) = nullptr;
};

namespace
{
Window windowOf (juce::Component& component)
{
    auto* peer = component.getPeer();
    return peer != nullptr ? (Window) reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle()) : 0;
}

bool takesTyping (juce::Component* component)
{
    for (; component != nullptr; component = component->getParentComponent())
    {
        if (dynamic_cast<juce::TextEditor*> (component) != nullptr)
            return true;

        if (auto* label = dynamic_cast<juce::Label*> (component); label != nullptr && label->isEditable())
            return true;
    }

    return false;
}
} // namespace

X11FocusKeeper::X11FocusKeeper (juce::Component& editorToWatch)
    : editor (editorToWatch)
{
    editor.addMouseListener (this, true);
}

X11FocusKeeper::~X11FocusKeeper()
{
    editor.removeMouseListener (this);
}

X11FocusKeeper::Native* X11FocusKeeper::connection()
{
    // Opened when the pointer first comes in: an editor never touched never connects.
    if (native == nullptr)
        native = std::make_unique<Native>();

    return native->usable() && windowOf (editor) != 0 ? native.get() : nullptr;
}

void X11FocusKeeper::mouseEnter (const juce::MouseEvent&)
{
    auto* x11 = connection();

    if (x11 == nullptr)
        return;

    if (const auto focused = x11->focus(); focused != None && focused != PointerRoot && focused != windowOf (editor))
        x11->before = focused;
}

void X11FocusKeeper::mouseDown (const juce::MouseEvent& event)
{
    auto* x11 = connection();

    // Only when the press did move the focus to the editor's window.
    if (x11 == nullptr || x11->focus() != windowOf (editor) || takesTyping (event.originalComponent))
        return;

    if (x11->before != 0 && x11->moveFocusTo (x11->before))
        return;

    x11->before = 0;

    if (const auto embedding = x11->parentOf (windowOf (editor)); embedding != 0)
        x11->moveFocusTo (embedding);
}

#else

struct X11FocusKeeper::Native
{
};

X11FocusKeeper::X11FocusKeeper (juce::Component& editorToWatch)
    : editor (editorToWatch)
{
}

X11FocusKeeper::~X11FocusKeeper() = default;

X11FocusKeeper::Native* X11FocusKeeper::connection() { return nullptr; }
void X11FocusKeeper::mouseEnter (const juce::MouseEvent&) {}
void X11FocusKeeper::mouseDown (const juce::MouseEvent&) {}

#endif
