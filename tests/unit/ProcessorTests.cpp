// The processor as a host sees it: parameters, layouts and answers, the saved state,
// the send path into the bridge's ring and the transport capture.

#include "PluginProcessor.h"
#include "SavedState.h"

#include <gtest/gtest.h>
#include <pluginterfaces/vst/ivsthostapplication.h>

#include <set>
#include <thread>

namespace
{
// A play head whose answer the test sets through position. Left unset, the Optional tells the
// processor that there is a play head but no position, which PlayHeadCases treats differently from
// no play head at all.
struct TestPlayHead final : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    juce::Optional<PositionInfo> position;
};

/** Takes everything that is ready in the bridge's ring, as the server thread would. */
std::vector<float> drain (BridgeServer& bridge)
{
    std::vector<float> out;
    int start1, size1, start2, size2;
    // The ready samples come back as up to two index ranges, because they may run past the end of
    // the ring's array and go on at its start. Without a wrap size2 is 0 and the second insert
    // adds nothing.
    bridge.fifo.prepareToRead (bridge.fifo.getNumReady(), start1, size1, start2, size2);
    // First range, then second: that is the order in which the samples were pushed, so left and
    // right stay alternating in the result.
    out.insert (out.end(), bridge.ring.begin() + start1, bridge.ring.begin() + start1 + size1);
    out.insert (out.end(), bridge.ring.begin() + start2, bridge.ring.begin() + start2 + size2);
    // Gives the space back to the writer. Without this the next drain would return the same
    // samples again, and tests that drain between steps would count old audio.
    bridge.fifo.finishedRead (size1 + size2);
    return out;
}

// Takes the value in the parameter's own unit (dB for the gain, 0 or 1 for the mute) and converts
// it to the 0 to 1 scale that setValueNotifyingHost expects. The id must name an existing
// parameter, since the pointer is used unchecked.
void setParameter (QuilloryProcessor& p, const char* id, float value)
{
    auto* parameter = p.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

// Reads the atomic that holds the value in its own unit, not on the 0 to 1 scale, so the result
// compares directly with what setParameter was given.
float parameterValue (QuilloryProcessor& p, const char* id)
{
    return p.parameters.getRawParameterValue (id)->load();
}

// Fills each channel with one constant, so a gain, a swap of channels or a missing frame shows
// directly in the samples sent. A mono block ignores right, and 0 frames gives an empty buffer.
juce::AudioBuffer<float> constantBlock (int channels, int frames, float left, float right)
{
    juce::AudioBuffer<float> buffer (channels, frames);
    buffer.clear();

    for (int i = 0; i < frames; ++i)
    {
        buffer.setSample (0, i, left);
        if (channels > 1)
            buffer.setSample (1, i, right);
    }

    return buffer;
}

// Runs one block through processBlock with no MIDI events. The buffer is processed in place, so
// the caller can compare it afterwards with what went in.
void process (QuilloryProcessor& p, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
}

// Builds a saved state by hand: four bytes of magic, four bytes of length, the XML as UTF-8 and a
// closing zero byte. The length does not count the zero, so n bytes of XML make a block of n + 9
// bytes. The magic is a parameter so that RestoreCases can write a wrong one.
juce::MemoryBlock stateBlock (const juce::String& xml, juce::uint32 magic = 0x21324356)
{
    juce::MemoryOutputStream out;
    out.writeInt ((int) magic);
    out.writeInt ((int) xml.getNumBytesAsUTF8());
    out << xml;
    out.writeByte (0);
    return out.getMemoryBlock();
}
} // namespace

//==============================================================================
TEST (Processor, AnswersTheHost)
{
    QuilloryProcessor p;

    EXPECT_EQ (p.getName(), "Quillory Voreziv");
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getProgramName (0), "Default");
    // There is one program, so index 3 is out of range. The call must leave the current program at
    // 0.
    p.setCurrentProgram (3);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    // The host name and the sample rate are read before prepareToPlay or setIHostApplication has
    // run, so these are the values that a bridge reports until the host has told it more.
    EXPECT_EQ (p.bridge.getHostName(), "Unknown");
    EXPECT_EQ (p.bridge.sampleRate.load(), 48000.0);

    // Asserted, not just expected, because the lines below use bus 0 of each direction through its
    // pointer.
    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (true, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
}

TEST (Processor, Parameters)
{
    QuilloryProcessor p;
    const auto& parameters = p.getParameters();
    // The list is indexed below, so a wrong size has to stop the test here. The order counts as
    // well: the gain is expected at index 0 and the mute at index 1.
    ASSERT_EQ (parameters.size(), 2);

    // The cast gives null when the parameter has another type, and the assertion after it stops
    // the test before the pointer is used.
    auto* gain = dynamic_cast<juce::AudioParameterFloat*> (parameters[0]);
    ASSERT_NE (gain, nullptr);
    EXPECT_EQ (gain->getParameterID(), "sendGain");
    EXPECT_EQ (gain->getVersionHint(), 1);
    EXPECT_EQ (gain->getName (100), "Send gain");
    EXPECT_EQ (gain->getLabel(), "dB");
    EXPECT_EQ (gain->range.start, -24.0f);
    EXPECT_EQ (gain->range.end, 12.0f);
    EXPECT_FLOAT_EQ (gain->range.interval, 0.1f);
    EXPECT_EQ (gain->range.skew, 1.0f);
    EXPECT_EQ (gain->get(), 0.0f);
    EXPECT_TRUE (gain->isAutomatable());
    // The text is asked for through the base class, where getValue and getText are public. getText
    // takes the 0 to 1 value: 0 dB lies at 24 / 36 = 0.667 of the range and must read "0.0", with
    // one decimal.
    auto* asParameter = static_cast<juce::AudioProcessorParameter*> (gain);
    EXPECT_EQ (asParameter->getText (asParameter->getValue(), 100), "0.0");

    auto* mute = dynamic_cast<juce::AudioParameterBool*> (parameters[1]);
    ASSERT_NE (mute, nullptr);
    EXPECT_EQ (mute->getParameterID(), "sendMute");
    EXPECT_EQ (mute->getName (100), "Mute send");
    EXPECT_FALSE (mute->get());
    EXPECT_TRUE (mute->isAutomatable());
}

TEST (Processor, AcceptsOnlyMatchingMonoOrStereo)
{
    using Set = juce::AudioChannelSet;
    QuilloryProcessor p;

    // Input set, output set and whether the pair is accepted. Mono to stereo shows that a mismatch
    // is refused although each side alone would do, and the 5.1 pair shows that matching alone is
    // not enough.
    const std::tuple<Set, Set, bool> cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::disabled(), Set::stereo(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::stereo(), Set::disabled(), false },
    };

    for (auto& [in, out, accepted] : cases)
    {
        // Each layout has exactly one input and one output bus, like the processor itself. A
        // disabled set still counts as a bus here, just one without channels.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), accepted) << in.getDescription() << " -> " << out.getDescription();
    }
}

//==============================================================================
TEST (SavedState, FreshInstanceWritesTheExactBlock)
{
    QuilloryProcessor p;
    juce::MemoryBlock block;
    p.getStateInformation (block);

    // The comparison is byte for byte, so the spacing, the order of the children and the form
    // "0.0" are all part of what is checked. The space between the declaration and the root
    // element belongs to it too.
    const juce::String xml = R"(<?xml version="1.0" encoding="UTF-8"?> <QuilloryVoreziv><PARAM id="sendGain" value="0.0"/><PARAM id="sendMute" value="0.0"/></QuilloryVoreziv>)";
    EXPECT_EQ (block, stateBlock (xml));
}

TEST (SavedState, RoundTripsIntoANewInstance)
{
    // Declared outside the inner scope so that it outlives the writing instance. That instance is
    // destroyed before the restore, and nothing but these bytes carries the values over.
    juce::MemoryBlock block;
    {
        QuilloryProcessor p;
        // Both values differ from those of a fresh instance, 0 dB and unmuted, so a restore that
        // did nothing would fail the checks below.
        setParameter (p, "sendGain", -6.5f);
        setParameter (p, "sendMute", 1.0f);
        p.getStateInformation (block);
    }

    QuilloryProcessor restored;
    restored.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_FLOAT_EQ (parameterValue (restored, "sendGain"), -6.5f);
    EXPECT_EQ (parameterValue (restored, "sendMute"), 1.0f);
}

TEST (SavedState, EveryStateOnTheGridRoundTrips)
{
    // Every step of the gain, muted and not: what one instance saves, another restores.
    QuilloryProcessor writer, reader;
    // Counts the combinations that ran to the end, for the check after the loops.
    int steps = 0;

    // The range from -24 to 12 dB spans 36 dB, which is 360 steps of 0.1 dB and so 361 gain
    // values, both ends included.
    for (int step = 0; step <= 360; ++step)
    {
        for (float mute : { 0.0f, 1.0f })
        {
            // Worked out from the step number each time instead of adding 0.1 to a running value,
            // so float errors do not pile up over 360 steps. Step 240, for example, is -24 + 24 =
            // 0 dB.
            setParameter (writer, "sendGain", -24.0f + 0.1f * (float) step);
            setParameter (writer, "sendMute", mute);
            juce::MemoryBlock block;
            writer.getStateInformation (block);

            // Reads the block with the parser alone first. If a round trip breaks, this tells a
            // block that cannot be read from values that are applied wrongly.
            const auto state = savedState::readBlock (block.getData(), (int) block.getSize());
            ASSERT_TRUE (state.has_value()) << block.toString();
            EXPECT_EQ (state->parameters.size(), 2u);

            // Moves the reader away from the expected values, so that a restore without effect is
            // noticed. Step 0 is itself -24 dB, so the reader starts from 12 dB there.
            setParameter (reader, "sendGain", step == 0 ? 12.0f : -24.0f);
            setParameter (reader, "sendMute", 1.0f - mute);
            reader.setStateInformation (block.getData(), (int) block.getSize());
            // Compared exactly, and with what the writer really holds instead of the number
            // computed above, because the parameter may have moved that number onto its own grid.
            EXPECT_EQ (parameterValue (reader, "sendGain"), parameterValue (writer, "sendGain")) << block.toString();
            EXPECT_EQ (parameterValue (reader, "sendMute"), mute) << block.toString();
            ++steps;
        }
    }

    // 361 gain values times two mute states. The count would drop if a loop bound were changed by
    // mistake.
    EXPECT_EQ (steps, 722);
}

TEST (SavedState, StatesWrittenByEarlierVersionsRestoreTheSame)
{
    // Each fixture with the parameters that the instance that wrote it held.
    const juce::File folder (QUILLORY_STATE_FIXTURES);
    juce::StringArray lines;
    // A missing file reads as an empty string, which gives no lines to check. The count at the end
    // of the test catches that.
    lines.addLines (folder.getChildFile ("expected.txt").loadFileAsString());
    int restored = 0;

    for (auto& line : lines)
    {
        // Lines that start with # are remarks, and blank lines are skipped, so neither adds to the
        // count of restored fixtures.
        if (line.startsWith ("#") || line.trim().isEmpty())
            continue;

        // Splits at white space into the fixture's file name, the gain in dB and the mute value. A
        // file name with a space in it would give a fourth field and stop the test.
        const auto fields = juce::StringArray::fromTokens (line, false);
        ASSERT_EQ (fields.size(), 3) << line;

        juce::MemoryBlock block;
        ASSERT_TRUE (folder.getChildFile (fields[0]).loadFileAsData (block)) << fields[0];

        QuilloryProcessor p;
        setParameter (p, "sendGain", 7.0f);
        // Starts with the opposite of the expected mute state, so a restore that leaves the mute
        // alone cannot pass.
        setParameter (p, "sendMute", fields[2].getFloatValue() > 0.5f ? 0.0f : 1.0f);
        p.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (parameterValue (p, "sendGain"), fields[1].getFloatValue()) << fields[0];
        EXPECT_EQ (parameterValue (p, "sendMute"), fields[2].getFloatValue()) << fields[0];
        ++restored;
    }

    // Must be raised or lowered together with the entries in expected.txt. It also keeps the test
    // from passing when the list is empty or was not found.
    EXPECT_EQ (restored, 20);
}

TEST (SavedState, RestoreCases)
{
    // Writes the root element with one or both children. A null pointer leaves that child out
    // altogether, which is not the same as giving it an empty value.
    const auto params = [] (const char* gain, const char* mute)
    {
        juce::String xml = "<QuilloryVoreziv>";
        if (gain != nullptr)
            xml << "<PARAM id=\"sendGain\" value=\"" << gain << "\"/>";
        if (mute != nullptr)
            xml << "<PARAM id=\"sendMute\" value=\"" << mute << "\"/>";
        return xml + "</QuilloryVoreziv>";
    };

    const auto valid = stateBlock (params ("-3", "1"));
    auto zeroLength = valid;
    // Bytes 4 to 7 hold the length, after the four bytes of magic. The XML behind them stays
    // whole, so the zero length is the one thing that differs from the valid block.
    zeroLength[4] = zeroLength[5] = zeroLength[6] = zeroLength[7] = 0;

    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
        float gain, mute; // expected afterwards; the instance starts at -12 dB, unmuted
    };

    // Refused blocks leave the instance at -12 dB and unmuted. Accepted ones change just the
    // children they name: with the mute child alone the gain stays at -12 dB and does not go back
    // to 0 dB. A gain of 20 ends at the top of the range, 12. The block cut in half still carries
    // the full length in its header and is refused.
    const Case cases[] = {
        { "valid", valid, -3.0f, 1.0f },
        { "root in capitals", stateBlock (params ("-3", "1").replace ("QuilloryVoreziv", "QUILLORYVOREZIV")), -3.0f, 1.0f },
        { "gain above the range", stateBlock (params ("20", "0")), 12.0f, 0.0f },
        { "only the mute child", stateBlock (params (nullptr, "1")), -12.0f, 1.0f },
        { "unknown id beside", stateBlock (params ("-3", "0").replace ("</Q", "<PARAM id=\"other\" value=\"5\"/></Q")), -3.0f, 0.0f },
        { "other root", stateBlock (params ("-3", "1").replace ("QuilloryVoreziv", "Other")), -12.0f, 0.0f },
        { "wrong magic", stateBlock (params ("-3", "1"), 0x21324357), -12.0f, 0.0f },
        { "zero length", zeroLength, -12.0f, 0.0f },
        { "eight bytes", juce::MemoryBlock (valid.getData(), 8), -12.0f, 0.0f },
        { "cut short", juce::MemoryBlock (valid.getData(), valid.getSize() / 2), -12.0f, 0.0f },
        { "not XML", stateBlock ("this is not <xml"), -12.0f, 0.0f },
        { "broken UTF-8 at the end", stateBlock ("<QuilloryVoreziv>\xf0"), -12.0f, 0.0f },
        { "empty", juce::MemoryBlock(), -12.0f, 0.0f },
    };

    for (auto& c : cases)
    {
        // A new instance for each case, so that no case sees values left by the one before.
        QuilloryProcessor p;
        // -12 dB is neither the 0 dB of a fresh instance nor the -3 dB in the blocks. The result
        // therefore tells apart a state that was ignored, one that was applied and a reset to the
        // defaults.
        setParameter (p, "sendGain", -12.0f);
        p.setStateInformation (c.block.getData(), (int) c.block.getSize());
        EXPECT_FLOAT_EQ (parameterValue (p, "sendGain"), c.gain) << c.what;
        EXPECT_EQ (parameterValue (p, "sendMute"), c.mute) << c.what;
    }
}

TEST (SavedState, OffGridGainLandsOnTheGridAndBothChildrenAreWrittenAgain)
{
    QuilloryProcessor p;
    const auto block = stateBlock (R"(<QuilloryVoreziv><PARAM id="sendGain" value="-6.55"/></QuilloryVoreziv>)");
    p.setStateInformation (block.getData(), (int) block.getSize());

    const auto gain = parameterValue (p, "sendGain");
    // Ten times a value on the 0.1 dB grid is a whole number, here -65 or -66. The tolerance takes
    // up the rounding of float.
    EXPECT_NEAR (gain * 10.0f, std::round (gain * 10.0f), 1.0e-3f);
    // -6.55 lies halfway between -6.5 and -6.6, so either neighbour is accepted. Each is 0.05
    // away, and the extra 0.001 is for float rounding.
    EXPECT_NEAR (gain, -6.55f, 0.051f);

    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    // Skips the eight header bytes and leaves out the closing zero, nine bytes in all, which
    // leaves just the XML.
    const auto text = juce::String::fromUTF8 ((const char*) saved.getData() + 8, (int) saved.getSize() - 9);
    // The restored block had no mute child, yet saving writes both: what is saved comes from the
    // parameters and is not a copy of the state that was loaded.
    EXPECT_TRUE (text.contains ("id=\"sendGain\"") && text.contains ("id=\"sendMute\""));
}

//==============================================================================
namespace
{
// Gives each test its own processor, prepared at 48 kHz with blocks of 512 frames and with a
// client marked as connected. No page or socket is involved: the flag alone opens the send path,
// and the tests read the ring themselves.
struct SendPath : testing::Test
{
    void SetUp() override
    {
        p.prepareToPlay (48000.0, 512);
        p.bridge.clientConnected = true; // as the server thread sets it for a served page
    }

    // Runs before p is destroyed, so the bridge is taken down with no client marked as connected.
    void TearDown() override { p.bridge.clientConnected = false; }

    QuilloryProcessor p;
};
} // namespace

TEST_F (SendPath, HostAudioIsNeverTouched)
{
    // A fixed seed gives the same samples on each run, so a failure can be repeated.
    juce::Random random (7);
    juce::AudioBuffer<float> input (2, 512);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            input.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);

    for (float gain : { -24.0f, 0.0f, 12.0f })
        for (float mute : { 0.0f, 1.0f })
            for (bool client : { false, true })
            {
                setParameter (p, "sendGain", gain);
                setParameter (p, "sendMute", mute);
                p.bridge.clientConnected = client;

                // A fresh copy for each of the twelve combinations. processBlock works in place,
                // so the untouched input stays as the reference.
                auto buffer = input;
                process (p, buffer);

                // Compares the bytes, which is stricter than comparing floats: a 0 turned into -0
                // would count as a change.
                for (int c = 0; c < 2; ++c)
                    EXPECT_EQ (memcmp (buffer.getReadPointer (c), input.getReadPointer (c), 512 * sizeof (float)), 0)
                        << gain << " dB, mute " << mute << ", client " << client;
            }
}

TEST_F (SendPath, GainChangesRampLinearlyOverFiftyMilliseconds)
{
    struct Case
    {
        float fromDb, toDb, fromMute, toMute, startGain, endGain;
    };

    const Case cases[] = {
        { 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f }, // mute on: down to 0
        { 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f }, // mute off: back up
        { 0.0f, -6.0f, 0.0f, 0.0f, 1.0f, juce::Decibels::decibelsToGain (-6.0f) }, // linear in gain, not in dB
    };

    for (auto& c : cases)
    {
        // The starting values are set before prepareToPlay, which takes them over without a ramp.
        // The drain then leaves the ring empty, so the first sample read below belongs to the ramp
        // under test.
        setParameter (p, "sendGain", c.fromDb);
        setParameter (p, "sendMute", c.fromMute);
        p.prepareToPlay (48000.0, 512);
        drain (p.bridge);

        setParameter (p, "sendGain", c.toDb);
        setParameter (p, "sendMute", c.toMute);

        // Six blocks are 3072 frames. The ramp of 2400 frames ends within the fifth block, so it
        // has to carry on across block borders, and the last 672 frames show that the gain then
        // stays put.
        for (int block = 0; block < 6; ++block)
        {
            auto buffer = constantBlock (2, 512, 1.0f, 1.0f);
            process (p, buffer);
        }

        const auto sent = drain (p.bridge);
        ASSERT_EQ (sent.size(), 6u * 1024u);

        // 50 ms at 48 kHz are 2400 frames. Muting from gain 1 therefore lowers the gain by 1 /
        // 2400 per frame.
        const auto step = (c.endGain - c.startGain) / 2400.0f;

        for (int frame = 0; frame < 6 * 512; ++frame)
        {
            // The first frame already has one step applied, hence frame + 1. For the mute case
            // frame 1199 is at 0.5, and frame 2399 reaches the end value exactly at the ramp's
            // last step.
            const auto expected = frame < 2400 ? c.startGain + step * (float) (frame + 1) : c.endGain;
            // Each frame is a left and a right sample side by side, so frame n starts at index 2n.
            // Asserting stops at the first wrong frame instead of reporting thousands.
            ASSERT_NEAR (sent[(size_t) frame * 2], expected, 1.0e-4f) << "frame " << frame;
            // Both channels of a frame must get the same gain. A ramp that moved on per sample
            // instead of per frame would make them differ.
            ASSERT_EQ (sent[(size_t) frame * 2], sent[(size_t) frame * 2 + 1]);
        }
    }
}

TEST_F (SendPath, PrepareStartsAtTheParametersWithoutARamp)
{
    const std::tuple<float, float, float> cases[] = {
        { 0.0f, 1.0f, 0.0f },
        { -24.0f, 0.0f, juce::Decibels::decibelsToGain (-24.0f) },
        { 12.0f, 0.0f, juce::Decibels::decibelsToGain (12.0f) }, // about 3.98: not clipped
    };

    for (auto& [gainDb, mute, gain] : cases)
    {
        setParameter (p, "sendGain", gainDb);
        setParameter (p, "sendMute", mute);
        // Prepared after the parameters were set, so there is nothing to ramp to. The rate and
        // block size differ from those in SetUp, which checks a second preparation as well.
        p.prepareToPlay (44100.0, 256);
        drain (p.bridge);

        // The right channel is the left one negated, so swapped channels would show as a wrong
        // sign.
        auto buffer = constantBlock (2, 256, 1.0f, -1.0f);
        process (p, buffer);
        const auto sent = drain (p.bridge);
        ASSERT_EQ (sent.size(), 512u);
        // The very first sample already has the full gain. A ramp from 1 down to -24 dB would
        // still be close to 1 here instead of about 0.063.
        EXPECT_FLOAT_EQ (sent.front(), gain);
        EXPECT_FLOAT_EQ (sent[1], -gain);
        EXPECT_FLOAT_EQ (sent.back(), -gain);
    }

    EXPECT_EQ (p.bridge.sampleRate.load(), 44100.0);
}

TEST_F (SendPath, MutedSendKeepsStreamingSilence)
{
    setParameter (p, "sendMute", 1.0f);
    // Prepared after muting, so the silence begins with the first sample and not after a ramp of
    // 50 ms.
    p.prepareToPlay (48000.0, 512);

    auto buffer = constantBlock (2, 512, 0.5f, 0.5f);
    process (p, buffer);
    const auto sent = drain (p.bridge);
    // 512 frames of two channels still go out. Muting makes the samples zero but does not stop the
    // stream, so the number of frames keeps growing as before.
    ASSERT_EQ (sent.size(), 1024u);
    EXPECT_TRUE (std::all_of (sent.begin(), sent.end(), [] (float s)
                              { return s == 0.0f; }));
}

TEST_F (SendPath, MonoReachesTheSessionAsTwoIdenticalChannels)
{
    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses.add (juce::AudioChannelSet::mono());
    mono.outputBuses.add (juce::AudioChannelSet::mono());
    // The layout has to change before prepareToPlay, so that the processor prepares for one
    // channel.
    ASSERT_TRUE (p.setBusesLayout (mono));
    p.prepareToPlay (48000.0, 64);

    juce::AudioBuffer<float> buffer (1, 64);
    // A different value for each frame, so doubled or shifted frames are noticed. Multiples of
    // 1/64 are exact in float, which allows the exact comparison below.
    for (int i = 0; i < 64; ++i)
        buffer.setSample (0, i, (float) i / 64.0f);

    process (p, buffer);
    const auto sent = drain (p.bridge);
    // 64 mono frames become 128 floats, because the ring carries two channels whatever the host's
    // layout is.
    ASSERT_EQ (sent.size(), 128u);

    for (int i = 0; i < 64; ++i)
    {
        EXPECT_EQ (sent[(size_t) i * 2], (float) i / 64.0f);
        EXPECT_EQ (sent[(size_t) i * 2 + 1], (float) i / 64.0f);
    }
}

TEST_F (SendPath, BlockSizesAndClientGate)
{
    // Frames in the block, whether a client is connected, and the floats expected in the ring,
    // which is two for each frame sent. The preparation was for 512 frames, so the 4096 frame case
    // goes beyond what the host announced.
    const std::tuple<int, bool, size_t> cases[] = {
        { 0, true, 0 }, // an empty block sends and meters nothing
        { 4096, true, 8192 }, // the capture buffer holds at least 4096 frames
        { 4097, true, 0 }, // one frame more is not sent
        { 512, false, 0 }, // no client, nothing captured
    };

    for (auto& [frames, client, expectedFloats] : cases)
    {
        p.bridge.clientConnected = client;
        // The cases share one processor. The meter's count and the ring are cleared first, so that
        // each case sees just its own block.
        p.meterSampleCount = 0;
        drain (p.bridge);

        auto buffer = constantBlock (2, frames, 0.25f, 0.25f);
        process (p, buffer);

        EXPECT_EQ (drain (p.bridge).size(), expectedFloats) << frames << " frames";
        // The meter counts samples over both channels, the same number as the floats sent. A block
        // that is not captured is not metered either.
        EXPECT_EQ (p.meterSampleCount.load(), (int) expectedFloats) << frames << " frames";
    }
}

TEST_F (SendPath, FullRingDropsWholeBlocks)
{
    // Fill the ring to 383998 floats: a one-frame block no longer fits.
    std::vector<float> filler (383998, 0.5f);
    // The ring must take the filler whole, or the counts below mean nothing. After it there is no
    // room for the two floats of a single frame.
    ASSERT_TRUE (p.bridge.pushAudio (filler.data(), (int) filler.size()));

    auto one = constantBlock (2, 1, 1.0f, -1.0f);
    process (p, one);
    // The count is unchanged, so neither sample of the frame went in. Writing just the left one
    // would shift the channels of everything that follows.
    EXPECT_EQ (p.bridge.fifo.getNumReady(), 383998);
    EXPECT_EQ (p.meterSampleCount.load(), 2); // still metered

    int start1, size1, start2, size2;
    // Frees the space of one frame without looking at its samples, as a reader would on taking two
    // floats.
    p.bridge.fifo.prepareToRead (2, start1, size1, start2, size2);
    p.bridge.fifo.finishedRead (2);

    process (p, one);
    // The two freed floats are taken again at once, so the dropped block has left nothing behind
    // that blocks later ones.
    EXPECT_EQ (p.bridge.fifo.getNumReady(), 383998);
    const auto sent = drain (p.bridge);
    // The newest frame stands at the very end. 1 and -1 differ from the filler's 0.5, so they can
    // only come from the second call.
    EXPECT_EQ (sent[sent.size() - 2], 1.0f);
    EXPECT_EQ (sent.back(), -1.0f);
}

TEST_F (SendPath, OddFrameCountsAndTheWrapKeepChannelsInPlace)
{
    // Blocks of 3 frames around the ring's end: left stays at even offsets, right at odd.
    std::vector<float> filler (383990, 0.0f);
    // Pushing and draining leaves the ring empty but moves its read and write positions forward to
    // 383990. The 30 floats written next then run past the end of the array.
    p.bridge.pushAudio (filler.data(), (int) filler.size());
    drain (p.bridge);

    for (int block = 0; block < 5; ++block)
    {
        // The left channel carries the block's number n and the right one -n - 100, so each sample
        // tells both its block and its channel.
        auto buffer = constantBlock (2, 3, (float) block, -(float) block - 100.0f);
        process (p, buffer);
        // Checked after each block, because whole frames keep the count even although a block has
        // an odd number of frames.
        EXPECT_EQ (p.bridge.fifo.getNumReady() % 2, 0);
    }

    const auto sent = drain (p.bridge);
    ASSERT_EQ (sent.size(), 30u);

    for (size_t i = 0; i < sent.size(); i += 2)
    {
        // A block gives six floats, so dividing the index by 6 as an integer gives the block
        // number. Index 14 belongs to block 2: 2 on the left, -102 on the right.
        EXPECT_EQ (sent[i], (float) (i / 6));
        EXPECT_EQ (sent[i + 1], -(float) (i / 6) - 100.0f);
    }
}

TEST_F (SendPath, MeterSumsEveryBlockUntilTaken)
{
    for (int block = 0; block < 3; ++block)
    {
        // The right channel takes the values -0.25, -0.5 and -0.75, so the peak has to come from
        // the magnitude of a negative sample in the last block.
        auto buffer = constantBlock (2, 100, 0.5f, -0.25f * (float) (block + 1));
        process (p, buffer);
    }

    // The sum goes over both channels of three blocks: 100 * (0.75 + 0.0625 * 14) = 162.5. The
    // exchange reads the value and sets it to 0 in one step, so nothing added in between gets
    // lost.
    EXPECT_FLOAT_EQ (p.meterSumSquares.exchange (0.0f), 100.0f * (3 * 0.25f + 0.0625f * (1 + 4 + 9)));
    // Three blocks of 100 frames with two channels each.
    EXPECT_EQ (p.meterSampleCount.exchange (0), 600);
    EXPECT_FLOAT_EQ (p.meterPeak.exchange (0.0f), 0.75f);

    EXPECT_EQ (p.meterSumSquares.load(), 0.0f);
    EXPECT_EQ (p.meterSampleCount.load(), 0);
}

//==============================================================================
TEST (TransportCapture, PlayHeadCases)
{
    using Position = juce::AudioPlayHead::PositionInfo;

    QuilloryProcessor p;
    p.prepareToPlay (48000.0, 64);
    TestPlayHead head;
    // Reads the bridge's record afresh on each call, so each check sees what the latest block left
    // there.
    const auto recorded = [&]
    { return p.bridge.recordedTransport().position; };

    // The transport is recorded while a block is processed. A change to head therefore shows in
    // recorded() after the next call of block() and not before.
    const auto block = [&]
    {
        auto buffer = constantBlock (2, 64, 0.0f, 0.0f);
        process (p, buffer);
    };

    // No play head at all: the initial values stay.
    block();
    EXPECT_FALSE (recorded().playing);
    EXPECT_EQ (recorded().bpm, 0.0);
    EXPECT_EQ (recorded().timeSigNumerator, 4);

    p.setPlayHead (&head);

    Position playing;
    playing.setIsPlaying (true);
    playing.setBpm (128.0);
    playing.setPpqPosition (9.5);
    playing.setPpqPositionOfLastBarStart (8.0);
    // The position is copied, so later changes to playing do not reach the play head until it is
    // assigned again, as is done below for the time signature.
    head.position = playing;
    block();
    EXPECT_TRUE (recorded().playing);
    EXPECT_EQ (recorded().bpm, 128.0);
    EXPECT_EQ (recorded().ppqPosition, 9.5);
    EXPECT_EQ (recorded().ppqOfLastBarStart, 8.0);
    EXPECT_EQ (recorded().timeSigNumerator, 4); // no time signature given: 4/4
    EXPECT_EQ (recorded().timeSigDenominator, 4);

    playing.setTimeSignature (juce::AudioPlayHead::TimeSignature { 7, 8 });
    head.position = playing;
    block();
    EXPECT_EQ (recorded().timeSigNumerator, 7);
    EXPECT_EQ (recorded().timeSigDenominator, 8);

    // A play head without a position leaves everything as it was.
    head.position = {};
    block();
    EXPECT_TRUE (recorded().playing);
    EXPECT_EQ (recorded().timeSigNumerator, 7);

    // Stopped: playing false, the host's position kept; values left out fall back.
    Position stopped;
    // Just the position is set. The other fields stay unset, so the checks below show that values
    // from the 7/8 block are not carried over.
    stopped.setPpqPosition (9.5);
    head.position = stopped;
    block();
    EXPECT_FALSE (recorded().playing);
    EXPECT_EQ (recorded().ppqPosition, 9.5);
    EXPECT_EQ (recorded().bpm, 0.0);
    EXPECT_TRUE (std::isnan (recorded().ppqOfLastBarStart)); // none given: marked for bar and beat
    EXPECT_EQ (recorded().timeSigNumerator, 4);

    // head was declared after p and is destroyed first. Taking it away here keeps the processor
    // from holding a pointer to a play head that is gone.
    p.setPlayHead (nullptr);
}

TEST (TransportCapture, AReaderGetsOneBlocksRecordWhole)
{
    // Block i records every field as a function of i, after i - 1 one-frame blocks went into
    // the ring; a reader must never find fields of two blocks together.
    BridgeServer bridge;
    std::atomic<bool> done { false };

    std::thread audio ([&]
                       {
        const float frame[2] = {};

        for (juce::int64 i = 1; ! done.load(); ++i)
        {
            // All fields follow from i, so the reader can work out a whole record from one of
            // them. For i = 1001: not playing, position 500.5, bar start -1001, numerator 1,
            // denominator 0.
            bridge::Transport t;
            t.playing = i % 2 == 0;
            t.bpm = (double) i;
            t.ppqPosition = (double) i * 0.5;
            t.ppqOfLastBarStart = -(double) i;
            t.timeSigNumerator = (int) (i % 1000);
            t.timeSigDenominator = (int) (i % 7);
            bridge.recordTransport (t);
            // Pushed after the record is made, so record i is taken when i - 1 frames have gone
            // in. One frame is two floats.
            bridge.pushAudio (frame, 2);

            // Nobody reads the audio in this test, so the writing thread empties the ring itself
            // before a push would fail. The frame count in the record keeps growing all the same.
            if (bridge.fifo.getFreeSpace() < 2)
                bridge.fifo.finishedRead (bridge.fifo.getNumReady());
        } });

    // Until the reader has seen many records come and go, however the two threads are scheduled.
    int mixed = 0, backwards = 0, distinct = 0;
    juce::uint64 lastSequence = 0;

    while (distinct < 200000)
    {
        const auto r = bridge.recordedTransport();

        // Nothing new since the last look. As lastSequence starts at 0, this also skips the state
        // before the first record.
        if (r.sequence == lastSequence)
            continue;

        // The tempo is i itself, and a double holds whole numbers of this size exactly.
        const auto i = (juce::int64) r.position.bpm;
        // Compares the remaining fields with what i calls for. The sequence grows by two for each
        // record, so record 1001 has sequence 2002 and ring frame 1000.
        const auto whole = r.position.playing == (i % 2 == 0) && r.position.ppqPosition == (double) i * 0.5
            && r.position.ppqOfLastBarStart == -(double) i && r.position.timeSigNumerator == (int) (i % 1000)
            && r.position.timeSigDenominator == (int) (i % 7) && r.ringFrame == (juce::uint64) (i - 1)
            && r.sequence == (juce::uint64) i * 2;
        // Counted instead of asserted, because an assertion would leave the test while the thread
        // is still running, and destroying a thread that was not joined ends the program.
        mixed += whole ? 0 : 1;
        backwards += r.sequence < lastSequence ? 1 : 0;
        ++distinct;
        lastSequence = r.sequence;
    }

    // The writer checks this flag once per round. It has to be set before the join, which would
    // otherwise wait forever.
    done = true;
    audio.join();

    EXPECT_EQ (mixed, 0);
    EXPECT_EQ (backwards, 0);
}

//==============================================================================
namespace
{
/** A VST3 host's application interface that gives a fixed name, or fails to. */
struct StubHostApplication final : Steinberg::Vst::IHostApplication
{
    explicit StubHostApplication (std::u16string nameToGive, bool offersInterface = true, bool answers = true)
        : name (std::move (nameToGive)), offers (offersInterface), answersName (answers)
    {
    }

    Steinberg::tresult PLUGIN_API getName (Steinberg::Vst::String128 out) override
    {
        // Fails without touching the buffer, so a caller that ignored the result would read
        // whatever was in it.
        if (! answersName)
            return Steinberg::kResultFalse;

        // Every unit of the buffer written: a name of 128 units comes without a terminating zero.
        for (size_t i = 0; i < 128; ++i)
            out[i] = i < name.size() ? (Steinberg::Vst::TChar) name[i] : 0;

        return Steinberg::kResultOk;
    }

    Steinberg::tresult PLUGIN_API createInstance (Steinberg::TUID, Steinberg::TUID, void** obj) override
    {
        *obj = nullptr;
        return Steinberg::kNotImplemented;
    }

    // Answers for the host application interface and for the base interface, unless offers is
    // false. A granted pointer carries a reference that the caller has to release; a refusal sets
    // it to null.
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        if (offers && (Steinberg::FUnknownPrivate::iidEqual (iid, Steinberg::Vst::IHostApplication_iid) || Steinberg::FUnknownPrivate::iidEqual (iid, Steinberg::FUnknown_iid)))
        {
            addRef();
            *obj = this;
            return Steinberg::kResultOk;
        }

        *obj = nullptr;
        return Steinberg::kNoInterface;
    }

    // The count is kept but the object is not deleted at 0, because the stubs live on the test's
    // stack.
    Steinberg::uint32 PLUGIN_API addRef() override { return (Steinberg::uint32) ++references; }
    Steinberg::uint32 PLUGIN_API release() override { return (Steinberg::uint32) --references; }

    std::u16string name;
    bool offers, answersName;
    // Starts at 1 for the test's own hold on the stub. Back at 1 afterwards means that each
    // reference handed out was released.
    std::atomic<int> references { 1 };
};

// Reads the name out of the hello's JSON instead of asking the bridge for it, so the tests see
// what a page would be told.
juce::String hostInHello (QuilloryProcessor& p)
{
    return juce::JSON::parse (p.bridge.helloJson (false))["host"].toString();
}
} // namespace

TEST (HostName, TheHostApplicationsOwnNameWhenTheFrameworkDoesNotKnowTheHost)
{
    // This test program's file name is no host the framework knows.
    QuilloryProcessor p;
    ASSERT_EQ (hostInHello (p), "Unknown");

    // Hosts that give no name leave the framework's word.
    StubHostApplication noInterface (u"Ignored", false), noAnswer (u"Ignored", true, false), blank (u" \t\n ");
    // Null, an interface that is refused, a getName that fails and a name of white space alone:
    // four ways of giving no name, and none may replace "Unknown".
    p.setIHostApplication (nullptr);
    p.setIHostApplication (&noInterface);
    p.setIHostApplication (&noAnswer);
    p.setIHostApplication (&blank);
    EXPECT_EQ (hostInHello (p), "Unknown");

    StubHostApplication named (u"  Studio Host 7\t");
    // The name is expected without the spaces and the tab around it, while the spaces inside stay.
    p.setIHostApplication (&named);
    EXPECT_EQ (hostInHello (p), "Studio Host 7");

    // A later call without a name keeps the one given.
    p.setIHostApplication (nullptr);
    EXPECT_EQ (hostInHello (p), "Studio Host 7");

    // What was asked for was given back.
    for (auto* stub : { &noInterface, &noAnswer, &blank, &named })
        EXPECT_EQ (stub->references.load(), 1);
}

TEST (HostName, ArrivesWhileTheServerThreadBuildsHellos)
{
    QuilloryProcessor p;
    StubHostApplication first (u"First Host"), second (u"Second Host");
    std::atomic<bool> done { false };
    // Written by the server thread while it runs and read by this one after the join, so it needs
    // no lock.
    juce::StringArray seen;

    std::thread server ([&]
                        {
                            while (! done.load())
                                seen.addIfNotAlreadyThere (hostInHello (p)); });

    // Changes the name 2000 times while the other thread builds hellos, so many of them are built
    // close to a change.
    for (int i = 0; i < 2000; ++i)
        p.setIHostApplication (i % 2 == 0 ? &first : &second);

    done = true;
    // Has to come before the loop over seen, which the server thread may still be changing until
    // then.
    server.join();

    // "Unknown" is allowed because a hello may be built before the first call. A mixture of the
    // two names would show a string read while it was being changed.
    for (auto& name : seen)
        EXPECT_TRUE (name == "Unknown" || name == "First Host" || name == "Second Host") << name;
}

//==============================================================================
namespace
{
juce::AudioProcessor::TrackProperties trackProperties (const juce::String& name, juce::Colour colour)
{
    juce::AudioProcessor::TrackProperties properties;
    properties.name = name;
    properties.colour = colour;
    return properties;
}

/** The hello's "track" as its JSON text, or "none" when the hello has none. */
std::string trackInHello (QuilloryProcessor& p)
{
    // A missing property reads as void, which is how no track is told from a track with an empty
    // name. The text is written on one line, so it can be compared as a string.
    const auto track = juce::JSON::parse (p.bridge.helloJson (false))["track"];
    return track.isVoid() ? "none" : juce::JSON::toString (track, true).toStdString();
}
} // namespace

TEST (TrackProperties, WhatTheHostGivesLastIsWhatTheHelloNames)
{
    QuilloryProcessor p;
    EXPECT_EQ (trackInHello (p), "none");

    // Taken before the first track arrives and compared after the last call, so a track that
    // slipped into the saved state would change the bytes.
    juce::MemoryBlock before;
    p.getStateInformation (before);

    const auto utf8 = [] (const char* text)
    { return juce::String (juce::CharPointer_UTF8 (text)); };

    // The calls go to one processor in this order, each replacing what the last one gave. The name
    // of twenty "Long " is cut at 64 characters: thirteen make 65, and without the final space 64
    // are left. Alpha 0 drops the colour and keeps the name.
    const std::pair<juce::AudioProcessor::TrackProperties, std::string> calls[] = {
        { trackProperties ("Lead Vocal", juce::Colour (0xFF3366CC)), R"({"name": "Lead Vocal", "colour": "#3366cc"})" },
        { trackProperties ("Lead Vocal 2", juce::Colour (0xFF3366CC)), R"({"name": "Lead Vocal 2", "colour": "#3366cc"})" },
        { trackProperties ("Lead Vocal 2", juce::Colour (0xFFCC0000)), R"({"name": "Lead Vocal 2", "colour": "#cc0000"})" },
        { trackProperties ("Lead Vocal 2", juce::Colour (0x00CC0000)), R"({"name": "Lead Vocal 2"})" },
        { trackProperties (juce::String::repeatedString ("Long ", 20), {}), R"({"name": ")" + juce::String::repeatedString ("Long ", 13).trimEnd().toStdString() + "\"}" },
        { trackProperties (utf8 ("Gesang \xC3\xBC\xFF"), {}), R"({"name": "Gesang \u00fc\ufffd"})" },
        { trackProperties ("", juce::Colour (0xFF000000)), R"({"name": "", "colour": "#000000"})" },
        // The framework's word for "not known": an empty name, a transparent colour.
        { trackProperties ("", {}), "none" },
        { trackProperties ("Bass", {}), R"({"name": "Bass"})" },
    };

    for (auto& [properties, expected] : calls)
    {
        p.updateTrackProperties (properties);
        EXPECT_EQ (trackInHello (p), expected) << properties.name;
    }

    // Not part of the saved state: the host gives the track again after loading.
    juce::MemoryBlock after;
    p.getStateInformation (after);
    EXPECT_EQ (after, before);

    // Restoring the saved block into a new instance must not bring a track with it.
    QuilloryProcessor restored;
    restored.setStateInformation (after.getData(), (int) after.getSize());
    EXPECT_EQ (trackInHello (restored), "none");
}

TEST (TrackProperties, ChangeWhileTheServerThreadBuildsHellos)
{
    QuilloryProcessor p;
    std::atomic<bool> done { false };
    std::set<std::string> seen;

    std::thread server ([&]
                        {
                            while (! done.load())
                                seen.insert (trackInHello (p)); });

    // The two tracks differ in name and in having a colour, so "Bass" with the colour of "Lead
    // Vocal" would show a hello built from two calls.
    for (int i = 0; i < 2000; ++i)
        p.updateTrackProperties (i % 2 == 0 ? trackProperties ("Lead Vocal", juce::Colour (0xFF3366CC))
                                            : trackProperties ("Bass", {}));

    done = true;
    server.join();

    // Each hello names one call's track whole.
    for (auto& track : seen)
        EXPECT_TRUE (track == "none" || track == R"({"name": "Lead Vocal", "colour": "#3366cc"})" || track == R"({"name": "Bass"})") << track;
}
