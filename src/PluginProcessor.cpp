#include "PluginProcessor.h"
#include "BridgeProtocol.h"
#include "PluginEditor.h"

JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wnon-virtual-dtor", "-Wshadow", "-Wextra-semi", "-Wzero-as-null-pointer-constant")
#include <pluginterfaces/vst/ivsthostapplication.h>
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

#if JUCE_USE_SSE_INTRINSICS
#include <emmintrin.h>
#endif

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

/** The name that a VST3 host application gives for itself, or "" when it gives none. */
juce::String hostApplicationName (Steinberg::FUnknown* host)
{
    Steinberg::Vst::IHostApplication* application = nullptr;

    if (host == nullptr
        || host->queryInterface (Steinberg::Vst::IHostApplication_iid, (void**) &application) != Steinberg::kResultOk
        || application == nullptr)
        return {};

    Steinberg::Vst::String128 name {};
    const auto answered = application->getName (name) == Steinberg::kResultOk;
    application->release();

    if (! answered)
        return {};

    // The SDK's 16-bit character type is wchar_t on Windows.
    char16_t units[std::size (name)];
    std::copy (std::begin (name), std::end (name), units);
    return bridge::hostNameFrom (units, std::size (units));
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

    const auto description = juce::String (juce::PluginHostType().getHostDescription());
    hostKnownByName = description != "Unknown";
    bridge.setHostName (description);

    // Last: from here on the server thread runs beside everything else.
    if (! bridge.isThreadRunning())
        bridge.startThread (juce::Thread::Priority::normal);
}

QuilloryProcessor::~QuilloryProcessor()
{
    // Before any member goes: the server thread reads them.
    bridge.stop();
}

void QuilloryProcessor::setIHostApplication (Steinberg::FUnknown* host)
{
    if (hostKnownByName)
        return;

    if (const auto name = hostApplicationName (host); name.isNotEmpty())
        bridge.setHostName (name);
}

void QuilloryProcessor::updateTrackProperties (const TrackProperties& properties)
{
    bridge.setTrack (bridge::trackFrom (properties.name, properties.colour.getARGB()));
}

float QuilloryProcessor::sendGainFor (float gainInDb, float mute) noexcept
{
    return mute > 0.5f ? 0.0f : juce::Decibels::decibelsToGain (gainInDb);
}

float QuilloryProcessor::currentSendGain() noexcept
{
    // The power function only when a parameter has moved since the last block.
    const auto db = gainDb->load();
    const auto mute = muteFlag->load();

    if (db != lastGainDb || mute != lastMute)
    {
        lastGainDb = db;
        lastMute = mute;
        lastSendGain = sendGainFor (db, mute);
    }

    return lastSendGain;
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
    smoothedGain.setCurrentAndTargetValue (currentSendGain());

    bridge.sampleRate = sampleRate;
}

void QuilloryProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    recordTransport();
    smoothedGain.setTargetValue (currentSendGain());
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

    bridge::Transport transport;
    transport.playing = position->getIsPlaying();
    transport.bpm = position->getBpm().orFallback (0.0);
    transport.ppqPosition = position->getPpqPosition().orFallback (0.0);
    transport.timeSigNumerator = timeSignature.hasValue() ? timeSignature->numerator : 4;
    transport.timeSigDenominator = timeSignature.hasValue() ? timeSignature->denominator : 4;
    // NaN marks a host that gives no bar start: bar and beat then come from the position.
    transport.ppqOfLastBarStart = position->getPpqPositionOfLastBarStart().orFallback (std::numeric_limits<double>::quiet_NaN());

    // Before the send path offers the block to the ring: the record names where it starts.
    bridge.recordTransport (transport);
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

    BlockLevel level;

    if (smoothedGain.isSmoothing())
    {
        for (int i = 0; i < numFrames; ++i)
        {
            const auto gain = smoothedGain.getNextValue();
            out[2 * i] = gain * left[i];
            out[2 * i + 1] = gain * right[i];
        }

        level = measureLevel (out, numFrames * 2);
    }
    else
    {
        level = scaleInterleaveAndMeasure (left, right, smoothedGain.getTargetValue(), out, numFrames);
    }

    if (bridge.clientConnected.load())
        bridge.pushAudio (out, numFrames * 2);

    addToMeter (level.sumSquares, level.peak, numFrames * 2);
}

QuilloryProcessor::BlockLevel QuilloryProcessor::measureLevel (const float* samples, int numSamples) noexcept
{
    BlockLevel level;

    for (int i = 0; i < numSamples; ++i)
    {
        level.sumSquares += samples[i] * samples[i];
        level.peak = juce::jmax (level.peak, std::abs (samples[i]));
    }

    return level;
}

QuilloryProcessor::BlockLevel QuilloryProcessor::scaleInterleaveAndMeasure (const float* left, const float* right, float gain, float* out, int numFrames) noexcept
{
    BlockLevel level;
    int i = 0;

#if JUCE_USE_SSE_INTRINSICS
    // One pass: scale, interleave, and the level figures while the samples are in registers.
    // Four independent sums keep the additions from waiting on each other.
    const auto g = _mm_set1_ps (gain);
    const auto magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    __m128 sums[4] = { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };
    auto peak = _mm_setzero_ps();

    for (; i + 8 <= numFrames; i += 8)
    {
        for (int half = 0; half < 2; ++half)
        {
            const auto l = _mm_mul_ps (_mm_loadu_ps (left + i + 4 * half), g);
            const auto r = _mm_mul_ps (_mm_loadu_ps (right + i + 4 * half), g);
            _mm_storeu_ps (out + 2 * (i + 4 * half), _mm_unpacklo_ps (l, r));
            _mm_storeu_ps (out + 2 * (i + 4 * half) + 4, _mm_unpackhi_ps (l, r));
            sums[2 * half] = _mm_add_ps (sums[2 * half], _mm_mul_ps (l, l));
            sums[2 * half + 1] = _mm_add_ps (sums[2 * half + 1], _mm_mul_ps (r, r));
            peak = _mm_max_ps (peak, _mm_max_ps (_mm_and_ps (l, magnitude), _mm_and_ps (r, magnitude)));
        }
    }

    alignas (16) float lanes[4];
    _mm_store_ps (lanes, _mm_add_ps (_mm_add_ps (sums[0], sums[1]), _mm_add_ps (sums[2], sums[3])));
    level.sumSquares = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    _mm_store_ps (lanes, peak);
    level.peak = juce::jmax (lanes[0], lanes[1], lanes[2], lanes[3]);
#endif

    for (; i < numFrames; ++i)
    {
        const auto l = gain * left[i];
        const auto r = gain * right[i];
        out[2 * i] = l;
        out[2 * i + 1] = r;
        level.sumSquares += l * l + r * r;
        level.peak = juce::jmax (level.peak, std::abs (l), std::abs (r));
    }

    return level;
}

void QuilloryProcessor::addToMeter (float sumSquares, float peak, int numSamples) noexcept
{
    // Read-modify-write, so that the editor's exchange against 0 is never undone.
    auto sum = meterSumSquares.load();
    while (! meterSumSquares.compare_exchange_weak (sum, sum + sumSquares))
    {
    }

    auto held = meterPeak.load();
    while (peak > held && ! meterPeak.compare_exchange_weak (held, peak))
    {
    }

    meterSampleCount.fetch_add (numSamples);
}

//==============================================================================
void QuilloryProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = parameters.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void QuilloryProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Read by our own reader: the host's bytes never reach the framework's XML reader.
    if (const auto state = savedState::readBlock (data, sizeInBytes))
        parameters.replaceState (treeOf (*state));
}

juce::ValueTree QuilloryProcessor::treeOf (const savedState::State& state) const
{
    // The tree that the value tree state connects its parameters to, holding what it would
    // have made of the saved children: of those naming a parameter the last one wins, one
    // without a value stands for the parameter's default, one whose value is no finite
    // number counts as absent. A parameter that no child names keeps its current value
    // (the value tree state would set it back to its default): a partial state changes
    // only what it names. Values are limited to the range first, so that none that a
    // double holds overflows the parameter's float.
    juce::ValueTree tree (parameters.state.getType());

    for (auto* parameter : getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);

        if (ranged == nullptr)
            continue;

        const auto id = ranged->paramID.toStdString();
        const auto& range = ranged->getNormalisableRange();
        double value = parameters.getRawParameterValue (ranged->paramID)->load();

        for (auto& saved : state.parameters)
        {
            if (saved.id != id)
                continue;

            if (! saved.hasValue)
                value = ranged->convertFrom0to1 (ranged->getDefaultValue());
            else if (saved.value.has_value())
                value = juce::jlimit ((double) range.start, (double) range.end, *saved.value);
        }

        // As the parameter will hold it, on its steps: the value tree state writes a value
        // back into its child only when the parameter changes, and a value that snaps to
        // the current one (0.8 for a muted switch) would otherwise be saved as it was read.
        juce::ValueTree child ("PARAM");
        child.setProperty ("id", ranged->paramID, nullptr);
        child.setProperty ("value", ranged->convertFrom0to1 (ranged->convertTo0to1 ((float) value)), nullptr);
        tree.appendChild (child, nullptr);
    }

    return tree;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QuilloryProcessor();
}
