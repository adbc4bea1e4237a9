#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

//==============================================================================
/** A top-level window around the plug-in's editor. Lives on the message thread and
    must be deleted before the plug-in it shows.
*/
class PluginWindow final : public juce::DocumentWindow
{
public:
    /** Takes ownership of the editor. onClose runs when the window's close button is pressed. */
    PluginWindow (juce::AudioProcessorEditor* editor, std::function<void()> onClose);
    ~PluginWindow() override;

    void closeButtonPressed() override;

    /** True when a screen can be found (on Linux also $DISPLAY must be set). */
    static bool displayAvailable();

private:
    std::function<void()> closeCallback;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginWindow)
};
