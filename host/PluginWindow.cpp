/*
 * Wraps a plug-in's editor in a native desktop window that owns it, and reports a press of the
 * close button through a callback instead of closing itself.
 */
#include "PluginWindow.h"

PluginWindow::PluginWindow (juce::AudioProcessorEditor* editor, std::function<void()> onClose)
    : juce::DocumentWindow (editor->getAudioProcessor()->getName(),
                            juce::Colours::black,
                            juce::DocumentWindow::closeButton | juce::DocumentWindow::minimiseButton),
      closeCallback (std::move (onClose))
{
    setUsingNativeTitleBar (true);
    // Hands over the editor; true makes the window follow the editor's size.
    setContentOwned (editor, true);
    setResizable (editor->isResizable(), false);
    setTopLeftPosition (40, 40);
    setVisible (true);
}

PluginWindow::~PluginWindow()
{
    // The editor goes first, while the window it sits in still exists.
    clearContentComponent();
}

void PluginWindow::closeButtonPressed()
{
    // The window stays open here; its owner destroys it later.
    if (closeCallback != nullptr)
        closeCallback();
}

bool PluginWindow::displayAvailable()
{
#if JUCE_LINUX || JUCE_BSD
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        return false;
#endif

    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}
