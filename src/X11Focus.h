#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

//==============================================================================
/** Leaves the host its keyboard when the editor is clicked.

    On X11 the framework hands the input focus to the plug-in's window on every button
    press, before any component sees the press; from then on the host's shortcuts (the
    space bar of a DAW's transport) never reach the host. Right after each press this
    gives the focus back to the window that had it before the pointer came in, or, when
    that one is unknown or gone, to the window that the host embedded the editor in. A
    press on text entry (the knob's value box) keeps the focus: the user is about to type.

    Everything X11 lives in this class's source file; elsewhere it does nothing.
    Message thread only.
*/
class X11FocusKeeper final : private juce::MouseListener
{
public:
    explicit X11FocusKeeper (juce::Component& editor);
    ~X11FocusKeeper() override;

private:
    void mouseEnter (const juce::MouseEvent& event) override;
    void mouseDown (const juce::MouseEvent& event) override;

    struct Native;

    /** The X connection, when there is one and the editor has a window of its own. */
    Native* connection();

    juce::Component& editor;
    std::unique_ptr<Native> native;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (X11FocusKeeper)
};
