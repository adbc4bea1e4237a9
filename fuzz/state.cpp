// QuilloryProcessor::setStateInformation on arbitrary blocks, as a host would hand them
// back from a damaged or foreign project. One processor serves the whole run (as one
// instance in a host would live through many restores); after each block both parameters
// are finite and inside their ranges, sendGain on its 0.1 dB grid and sendMute 0 or 1,
// a block that the framework can't read as our tree changes nothing, and the state that
// the processor then saves is read back as our own.
// Input: the block.

#include "PluginProcessor.h"
#include "Pieces.h"

#include <cmath>
#include <memory>

namespace juce
{
// The framework's own dispatch step; this build has no modal loops.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
struct Instance
{
    juce::ScopedJuceInitialiser_GUI juce;
    QuilloryProcessor processor;
    int runs = 0;
};

Instance* instance = nullptr;

float valueOf (const char* id) { return instance->processor.parameters.getRawParameterValue (id)->load(); }

/** The tree that the block holds, read as the processor reads it (with zeros behind it). */
bool holdsOurTree (const uint8_t* data, size_t size)
{
    juce::MemoryBlock padded (data, size);
    padded.setSize (size + 4, true);
    auto xml = juce::AudioProcessor::getXmlFromBinary (padded.getData(), (int) size);
    return xml != nullptr && xml->hasTagName ("QuilloryVoreziv");
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    instance = new Instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& p = instance->processor;

    // Start each block from other values than the defaults, so that a change shows.
    p.parameters.getParameter ("sendGain")->setValueNotifyingHost (0.3f);
    p.parameters.getParameter ("sendMute")->setValueNotifyingHost (1.0f);
    const auto gainBefore = valueOf ("sendGain");
    const auto muteBefore = valueOf ("sendMute");

    p.setStateInformation (data, (int) juce::jmin (size, (size_t) std::numeric_limits<int>::max()));

    const auto gain = valueOf ("sendGain");
    const auto mute = valueOf ("sendMute");

    FUZZ_CHECK (std::isfinite (gain) && gain >= -24.0f && gain <= 12.0f);
    FUZZ_CHECK (std::abs (gain * 10.0f - std::round (gain * 10.0f)) < 1.0e-3f);
    FUZZ_CHECK (mute == 0.0f || mute == 1.0f);

    if (! holdsOurTree (data, size))
        FUZZ_CHECK (gain == gainBefore && mute == muteBefore);

    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    FUZZ_CHECK (xml != nullptr && xml->hasTagName ("QuilloryVoreziv"));

    // The parameters' change messages are delivered on this thread now and then.
    if (++instance->runs % 1000 == 0)
        for (int i = 0; i < 100 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
            ;

    return 0;
}
