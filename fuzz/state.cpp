// QuilloryProcessor::setStateInformation on arbitrary blocks, as a host would hand them
// back from a damaged or foreign project. One processor serves the whole run (as one
// instance in a host would live through many restores); after each block both parameters
// are finite and inside their ranges, sendGain on its 0.1 dB grid and sendMute 0 or 1,
// a block that can't hold our tree changes nothing, and the state that the processor
// then saves is read back as our own.
// Input: the block.

#include "PluginProcessor.h"
#include "Pieces.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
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

/** False when the block surely holds no tree of ours: too short, another magic number, a
    zero length, or no "QuilloryVoreziv" (in any letter case) in the text that the length
    field covers. Read here byte by byte, without the framework's XML reader.
*/
bool mayHoldOurTree (const uint8_t* data, size_t size)
{
    if (size <= 8 || data[0] != 0x56 || data[1] != 0x43 || data[2] != 0x32 || data[3] != 0x21)
        return false;

    const auto length = (size_t) data[4] | ((size_t) data[5] << 8) | ((size_t) data[6] << 16) | ((size_t) data[7] << 24);
    const std::string text ((const char*) data + 8, std::min (length, size - 8));
    std::string lower (text.size(), ' ');
    std::transform (text.begin(), text.end(), lower.begin(), [] (char c) { return (char) std::tolower ((unsigned char) c); });
    return length > 0 && lower.find ("quilloryvoreziv") != std::string::npos;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    instance = new Instance();

    // The bridge plays no part in a restore: stopped, it leaves the ports to tests that
    // run meanwhile.
    instance->processor.bridge.stop();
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

    if (! mayHoldOurTree (data, size))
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
