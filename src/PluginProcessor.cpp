#include "PluginProcessor.h"
#include "PluginEditor.h"

namespace
{
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "sendGain", 1 },
                                                             "Send gain",
                                                             juce::NormalisableRange<float> (-24.0f, 12.0f, 0.1f),
                                                             0.0f,
                                                             juce::AudioParameterFloatAttributes().withLabel ("dB")));

    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "sendMute", 1 }, "Mute send", false));
    return layout;
}

constexpr double gainRampSeconds = 0.05;
constexpr int minCaptureFrames = 4096;
} // namespace

//==============================================================================
QuilloryProcessor::QuilloryProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "QuilloryVoreziv", createParameterLayout())
{
    gainDb = parameters.getRawParameterValue ("sendGain");
    muteFlag = parameters.getRawParameterValue ("sendMute");

    bridge.hostName = juce::PluginHostType().getHostDescription();

    // Last: from here on the server thread runs beside everything else.
    if (! bridge.isThreadRunning())
        bridge.startThread (juce::Thread::Priority::normal);
}

QuilloryProcessor::~QuilloryProcessor()
{
    // Before any member goes: the server thread reads them.
    bridge.stop();
}

float QuilloryProcessor::sendGainFor (float gainInDb, float mute) noexcept
{
    return mute > 0.5f ? 0.0f : juce::Decibels::decibelsToGain (gainInDb);
}

bool QuilloryProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == output;
}

juce::AudioProcessorEditor* QuilloryProcessor::createEditor()
{
    return new QuilloryEditor (*this);
}

//==============================================================================
void QuilloryProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    captureBuffer.assign ((size_t) 2 * (size_t) juce::jmax (minCaptureFrames, maximumExpectedSamplesPerBlock), 0.0f);

    smoothedGain.reset (sampleRate, gainRampSeconds);
    smoothedGain.setCurrentAndTargetValue (sendGainFor (gainDb->load(), muteFlag->load()));

    bridge.sampleRate = sampleRate;
}

void QuilloryProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    recordTransport();
    smoothedGain.setTargetValue (sendGainFor (gainDb->load(), muteFlag->load()));
    runSendPath (buffer, getTotalNumInputChannels());
}

void QuilloryProcessor::recordTransport() noexcept
{
    auto* head = getPlayHead();

    if (head == nullptr)
        return;

    const auto position = head->getPosition();

    if (! position.hasValue())
        return;

    const auto timeSignature = position->getTimeSignature();
    constexpr auto relaxed = std::memory_order_relaxed;

    bridge.playing.store (position->getIsPlaying(), relaxed);
    bridge.bpm.store (position->getBpm().orFallback (0.0), relaxed);
    bridge.ppqPosition.store (position->getPpqPosition().orFallback (0.0), relaxed);
    bridge.timeSigNumerator.store (timeSignature.hasValue() ? timeSignature->numerator : 4, relaxed);
    bridge.timeSigDenominator.store (timeSignature.hasValue() ? timeSignature->denominator : 4, relaxed);
    bridge.ppqOfLastBarStart.store (position->getPpqPositionOfLastBarStart().orFallback (0.0), relaxed);
}

void QuilloryProcessor::runSendPath (const juce::AudioBuffer<float>& buffer, int numInputChannels) noexcept
{
    const auto numFrames = buffer.getNumSamples();

    if (numInputChannels < 1 || ! bridge.clientConnected.load() || captureBuffer.size() < (size_t) numFrames * 2)
    {
        smoothedGain.skip (numFrames);
        return;
    }

    // A mono track reaches the session as two identical channels.
    const auto* left = buffer.getReadPointer (0);
    const auto* right = buffer.getReadPointer (numInputChannels > 1 ? 1 : 0);
    auto* out = captureBuffer.data();

    float peak = 0.0f, sumSquares = 0.0f;

    for (int i = 0; i < numFrames; ++i)
    {
        const auto gain = smoothedGain.getNextValue();
        const auto l = gain * left[i];
        const auto r = gain * right[i];
        out[2 * i] = l;
        out[2 * i + 1] = r;
        peak = juce::jmax (peak, std::abs (l), std::abs (r));
        sumSquares += l * l + r * r;
    }

    if (bridge.clientConnected.load())
        bridge.pushAudio (out, numFrames * 2);

    addToMeter (sumSquares, peak, numFrames * 2);
}

void QuilloryProcessor::addToMeter (float sumSquares, float peak, int numSamples) noexcept
{
    // Read-modify-write, so that the editor's exchange against 0 is never undone.
    auto sum = meterSumSquares.load();
    while (! meterSumSquares.compare_exchange_weak (sum, sum + sumSquares)) {}

    auto held = meterPeak.load();
    while (peak > held && ! meterPeak.compare_exchange_weak (held, peak)) {}

    meterSampleCount.fetch_add (numSamples);
}

//==============================================================================
juce::ValueTree QuilloryProcessor::withMissingParametersKept (juce::ValueTree restored) const
{
    // The value tree state would set a parameter that the block doesn't name back to its
    // default; a partial state should change only what it names.
    for (auto* parameter : getParameters())
    {
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
        {
            if (! restored.getChildWithProperty ("id", withId->paramID).isValid())
            {
                juce::ValueTree child ("PARAM");
                child.setProperty ("id", withId->paramID, nullptr);
                child.setProperty ("value", parameters.getRawParameterValue (withId->paramID)->load(), nullptr);
                restored.appendChild (child, nullptr);
            }
        }
    }

    return restored;
}

void QuilloryProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = parameters.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void QuilloryProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;

    // The framework decodes the text as UTF-8 without looking at where the block ends:
    // a sequence cut short by the block's end would read past it. A copy with zeros
    // behind the block keeps every read inside memory of ours.
    juce::MemoryBlock padded (data, (size_t) sizeInBytes);
    padded.setSize ((size_t) sizeInBytes + 4, true);

    if (auto xml = getXmlFromBinary (padded.getData(), sizeInBytes))
        if (xml->hasTagName (parameters.state.getType()))
            parameters.replaceState (withMissingParametersKept (juce::ValueTree::fromXml (*xml)));
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QuilloryProcessor();
}
