#pragma once

#include "HostOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

//==============================================================================
/** What quillory-host does with a loaded plug-in apart from running it: loading it,
    describing it, setting its parameters and moving its state to and from files.

    Everything here runs on the message thread: JUCE's VST3 hosting expects creation,
    state calls and layout changes there.
*/
namespace hosting
{
/** Loads the first plug-in class of a VST3 bundle through JUCE's VST3 hosting. */
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (juce::AudioPluginFormatManager& formats,
                                                       const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       juce::String& error);

/** Applies mono/mono (1) or stereo/stereo (2); false when the plug-in refuses it. */
bool applyLayout (juce::AudioPluginInstance& plugin, int channels);

/** The description, parameters, accepted layouts and programs, as one JSON object. */
juce::var describe (juce::AudioPluginInstance& plugin);

/** The parameters as a JSON array, as describe lists them. */
juce::var parametersToJson (juce::AudioPluginInstance& plugin);

/** Finds a parameter by the plug-in's own ID ("sendGain"), the ID that the host sees
    or its name. */
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& id);

/** Sets a parameter from a value in its own units ("-6" dB, "1" for a switch). */
bool setParameter (juce::AudioPluginInstance& plugin, const ParameterSetting& setting, juce::String& error);

/** The plug-in's state as a VST3 preset file (.vstpreset), holding the component's
    state block as the plug-in wrote it. */
bool saveState (juce::AudioPluginInstance& plugin, const juce::File& file, juce::String& error);
bool loadState (juce::AudioPluginInstance& plugin, const juce::File& file, juce::String& error);
} // namespace hosting
