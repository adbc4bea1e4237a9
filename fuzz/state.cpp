// The saved-state reader on arbitrary blocks, as a host would hand them back from a damaged
// or foreign project, and QuilloryProcessor::setStateInformation on every block that the
// reader accepts. One processor serves the whole run (as one instance in a host would live
// through many restores). After an accepted block both parameters are finite and inside
// their ranges, sendGain on its 0.1 dB grid and sendMute 0 or 1, a parameter that the block
// does not name kept its value, and the state that the processor then saves is read back
// as our own and restores to the same parameters. A refused block never reaches the
// processor (setStateInformation acts on the reader's result alone), so the fuzzer spends
// its time on the reader.
// Input: the block.

#include "Pieces.h"
#include "PluginProcessor.h"
#include "SavedState.h"

#include <cmath>
#include <limits>
#include <string_view>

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
    int restores = 0;
};

Instance* instance = nullptr;

float valueOf (const char* id) { return instance->processor.parameters.getRawParameterValue (id)->load(); }

void setNormalised (const char* id, float value) { instance->processor.parameters.getParameter (id)->setValueNotifyingHost (value); }

bool names (const savedState::State& state, std::string_view id)
{
    for (auto& parameter : state.parameters)
        if (parameter.id == id)
            return true;

    return false;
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
    // The input also as a bare text, so that mutations need not keep the block's header.
    savedState::readText (std::string_view (reinterpret_cast<const char*> (data), size));

    const auto sizeInBytes = (int) std::min (size, (size_t) std::numeric_limits<int>::max());
    const auto state = savedState::readBlock (data, sizeInBytes);

    if (! state.has_value())
        return 0;

    auto& p = instance->processor;

    // Start from other values than the defaults, so that a change shows.
    setNormalised ("sendGain", 0.3f);
    setNormalised ("sendMute", 1.0f);
    const auto gainBefore = valueOf ("sendGain");
    const auto muteBefore = valueOf ("sendMute");

    p.setStateInformation (data, sizeInBytes);

    const auto gain = valueOf ("sendGain");
    const auto mute = valueOf ("sendMute");

    FUZZ_CHECK (std::isfinite (gain) && gain >= -24.0f && gain <= 12.0f);
    FUZZ_CHECK (std::abs (gain * 10.0f - std::round (gain * 10.0f)) < 1.0e-3f);
    FUZZ_CHECK (mute == 0.0f || mute == 1.0f);
    FUZZ_CHECK (names (*state, "sendGain") || gain == gainBefore);
    FUZZ_CHECK (names (*state, "sendMute") || mute == muteBefore);

    // Saved, read back as our own state, restored again: the same parameters.
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    const auto reread = savedState::readBlock (saved.getData(), (int) saved.getSize());
    FUZZ_CHECK (reread.has_value() && reread->parameters.size() == 2);
    FUZZ_CHECK (reread->parameters[0].id == "sendGain" && reread->parameters[0].value.has_value() && (float) *reread->parameters[0].value == gain);
    FUZZ_CHECK (reread->parameters[1].id == "sendMute" && reread->parameters[1].value.has_value() && (float) *reread->parameters[1].value == mute);

    setNormalised ("sendGain", gain > 0.0f ? 0.0f : 1.0f);
    setNormalised ("sendMute", 1.0f - mute);
    p.setStateInformation (saved.getData(), (int) saved.getSize());
    FUZZ_CHECK (valueOf ("sendGain") == gain && valueOf ("sendMute") == mute);

    // The parameters' change messages are delivered on this thread now and then.
    if (++instance->restores % 1000 == 0)
        for (int i = 0; i < 100 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
            ;

    return 0;
}
