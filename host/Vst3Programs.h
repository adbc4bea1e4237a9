#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The names in the component's first program list, as a VST3 host reads them through
    the unit interface. JUCE's hosting lists programs only when the plug-in has a
    program-change parameter, which a plug-in with a single program does not publish.
    Message thread only. */
juce::StringArray vst3ProgramListNames (juce::AudioPluginInstance& plugin);
