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
    constexpr auto relaxed = std::memory_order_relaxed;

    bridge.playing.store (position->getIsPlaying(), relaxed);
    bridge.bpm.store (position->getBpm().orFallback (0.0), relaxed);
    bridge.ppqPosition.store (position->getPpqPosition().orFallback (0.0), relaxed);
    bridge.timeSigNumerator.store (timeSignature.hasValue() ? timeSignature->numerator : 4, relaxed);
    bridge.timeSigDenominator.store (timeSignature.hasValue() ? timeSignature->denominator : 4, relaxed);
    // NaN marks a host that gives no bar start: bar and beat then come from the position.
    bridge.ppqOfLastBarStart.store (position->getPpqPositionOfLastBarStart().orFallback (std::numeric_limits<double>::quiet_NaN()), relaxed);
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
bool QuilloryProcessor::hasOverlongExponent (const juce::String& text)
{
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        if (*p != 'e' && *p != 'E')
            continue;

        auto digit = p + 1;

        if (*digit == '+' || *digit == '-')
            ++digit;

        while (*digit == '0')
            ++digit;

        int digits = 0;

        for (; digit.isDigit(); ++digit)
            ++digits;

        if (digits > 4)
            return true;
    }

    return false;
}

juce::ValueTree QuilloryProcessor::withMissingParametersKept (juce::ValueTree restored) const
{
    // The value tree state reads the value of every child that names a parameter, the last
    // one winning. A value that is no number at all can't be limited to the range, and one
    // with an exponent too long for the framework's number reader overflows it: such a
    // child counts as absent.
    for (int i = restored.getNumChildren(); --i >= 0;)
    {
        const auto child = restored.getChild (i);

        if (child.hasProperty ("value") && parameters.getParameter (child["id"].toString()) != nullptr
            && (hasOverlongExponent (child["value"].toString()) || ! std::isfinite ((double) child["value"])))
            restored.removeChild (i, nullptr);
    }

    // It would also set a parameter that the block doesn't name back to its default; a
    // partial state should change only what it names.
    for (auto* parameter : getParameters())
    {
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
        {
            if (! restored.getChildWithProperty ("id", withId->paramID).isValid())
            {
                juce::ValueTree kept ("PARAM");
                kept.setProperty ("id", withId->paramID, nullptr);
                kept.setProperty ("value", parameters.getRawParameterValue (withId->paramID)->load(), nullptr);
                restored.appendChild (kept, nullptr);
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
    const auto xmlText = stateText (data, sizeInBytes);

    if (xmlText.isEmpty() || nestsTooDeeply (xmlText) || hasInstructionsInside (xmlText)
        || declaresDocumentType (xmlText) || hasMalformedReferences (xmlText))
        return;

    if (auto xml = juce::parseXML (xmlText))
        if (xml->hasTagName (parameters.state.getType()))
            parameters.replaceState (withMissingParametersKept (juce::ValueTree::fromXml (*xml)));
}

juce::String QuilloryProcessor::stateText (const void* data, int sizeInBytes)
{
    // The framework's binary wrapping of an XML text: magic number, length, text. Read
    // here rather than by the framework, which decodes the text without checking that it
    // is well-formed UTF-8 and can then read and write past the memory it was given.
    constexpr juce::uint32 magic = 0x21324356;

    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

    if (length <= 0)
        return {};

    return bridge::textOf (juce::addBytesToPointer (data, 8), (size_t) juce::jmin (sizeInBytes - 8, length));
}

bool QuilloryProcessor::hasInstructionsInside (const juce::String& xml)
{
    // The XML reader never finishes an element that holds a processing instruction followed
    // by text: it would hang the host's thread. Ours has one only as the declaration at the start.
    const auto afterDeclaration = xml.startsWith ("<?") ? xml.indexOf ("?>") : 0;
    return afterDeclaration < 0 || xml.indexOf (afterDeclaration, "<?") >= 0;
}

bool QuilloryProcessor::declaresDocumentType (const juce::String& xml)
{
    // The XML reader expands an entity that refers to itself without end, until the host's
    // thread runs out of stack; entities come only from a document type declaration, which
    // ours never has.
    return xml.containsIgnoreCase ("<!DOCTYPE");
}

bool QuilloryProcessor::hasMalformedReferences (const juce::String& xml)
{
    // The XML reader steps past the end of the text when a numeric character reference is
    // cut short by it, writes whatever number a reference holds as a character, and reads
    // the text of an entity it doesn't know as markup, cutting off what follows. Ours holds
    // only the predefined entities and complete references to characters that exist.
    for (auto p = xml.getCharPointer(); ! p.isEmpty(); ++p)
    {
        if (*p != '&')
            continue;

        if (p[1] != '#')
        {
            const auto predefined = [name = p + 1] (const char* entity)
            {
                return name.compareIgnoreCaseUpTo (juce::CharPointer_ASCII (entity), (int) strlen (entity)) == 0;
            };

            if (! (predefined ("amp;") || predefined ("lt;") || predefined ("gt;") || predefined ("quot;") || predefined ("apos;")))
                return true;

            continue;
        }

        auto digit = p + 2;
        const bool hex = (*digit == 'x' || *digit == 'X');

        if (hex)
            ++digit;

        juce::int64 code = 0;
        int digits = 0;

        for (;; ++digit)
        {
            const auto c = *digit;
            const auto value = hex ? juce::CharacterFunctions::getHexDigitValue (c)
                                   : (c >= '0' && c <= '9' ? (int) (c - '0') : -1);

            if (value < 0 || ++digits > 8)
                break;

            code = code * (hex ? 16 : 10) + value;
        }

        if (*digit != ';' || digits == 0 || digits > 8 || code == 0 || code > 0x10ffff
            || (code >= 0xd800 && code <= 0xdfff))
            return true;
    }

    return false;
}

bool QuilloryProcessor::nestsTooDeeply (const juce::String& xml)
{
    // The XML reader recurses once per level, so a crafted state could exhaust the stack of
    // the host's thread. Ours is two levels deep; much deeper is not ours. Elements are
    // counted as they open and close, skipping what holds no elements: comments, CDATA,
    // declarations, processing instructions and quoted attribute values.
    constexpr int maxDepth = 16;
    const std::string_view text (xml.toRawUTF8());
    int depth = 0;

    const auto skipPast = [&text] (size_t from, std::string_view end)
    {
        const auto found = text.find (end, from);
        return found == std::string_view::npos ? text.size() : found + end.size();
    };

    for (size_t i = 0; i < text.size();)
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }

        const auto rest = text.substr (i);

        if (rest.rfind ("<!--", 0) == 0)
            i = skipPast (i + 4, "-->");
        else if (rest.rfind ("<![CDATA[", 0) == 0)
            i = skipPast (i + 9, "]]>");
        else if (rest.rfind ("<?", 0) == 0)
            i = skipPast (i + 2, "?>");
        else if (rest.rfind ("<!", 0) == 0)
            i = skipPast (i + 2, ">");
        else if (rest.rfind ("</", 0) == 0)
        {
            depth = juce::jmax (0, depth - 1);
            i = skipPast (i + 2, ">");
        }
        else
        {
            // An element's start tag: find its end outside quoted values; "/>" closes it at once.
            char quote = 0;
            size_t j = i + 1;

            for (; j < text.size(); ++j)
            {
                if (quote != 0)
                    quote = text[j] == quote ? 0 : quote;
                else if (text[j] == '"' || text[j] == '\'')
                    quote = text[j];
                else if (text[j] == '>')
                    break;
            }

            if (! (j < text.size() && text[j - 1] == '/') && ++depth > maxDepth)
                return true;

            i = j + 1;
        }
    }

    return false;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QuilloryProcessor();
}
