// What the host program plays, as the plug-in hands it to a page: a raw WebSocket client
// reads the bridge's transport and format messages and the level of its audio.

#include "TestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

using namespace quillory::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace
{
/** A host run with a page connected to its plug-in. */
class ServedHost
{
public:
    explicit ServedHost (std::vector<std::string> extraArgs)
        : host ([&]
                {
                    std::vector<std::string> args { hostPath(), "run", bundlePath(), "--signal", "silence" };
                    args.insert (args.end(), extraArgs.begin(), extraArgs.end());
                    return args; }())
    {
        if (! host.waitForLine ("READY", 20s))
            return;

        const auto ports = waitForListeningPorts (host.pid(), 1);

        if (ports.size() != 1)
            return;

        client = connectTo (ports[0]);

        if (client < 0)
            return;

        answer = sendUpgradeRequest (client, ports[0]);

        if (answer.find (" 101 ") != std::string::npos)
            frames.emplace (client, answer);
    }

    ~ServedHost()
    {
        if (client >= 0)
            close (client);
    }

    bool connected() const { return frames.has_value(); }

    /** The next message of the given type, or a discarded value on timeout. */
    json next (const std::string& type, std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;

        while (std::chrono::steady_clock::now() < deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
            const auto text = frames->nextText (left);

            if (! text)
                break;

            auto message = json::parse (*text, nullptr, false);

            if (! message.is_discarded() && message["type"] == type)
                return message;
        }

        return json::value_t::discarded;
    }

    ChildProcess host;
    std::string answer;
    int client = -1;
    std::optional<ServerFrames> frames;
};

/** Bar and beat (from 1) that a position in quarter notes falls on. */
std::pair<int, int> barAndBeatAt (double ppq, int numerator, int denominator)
{
    const auto beatLength = 4.0 / denominator;
    const auto beats = (long) std::floor (ppq / beatLength + 1.0e-6);
    return { (int) (beats / numerator) + 1, (int) (beats % numerator) + 1 };
}
} // namespace

TEST (HostName, TheHostProgramsOwnNameInTheHello)
{
    // The framework doesn't know quillory-host by its file name; JUCE's VST3 hosting gives
    // the executable's name through its host application interface.
    ServedHost served ({ "--stopped" });
    ASSERT_TRUE (served.connected()) << served.answer;

    const auto hello = served.next ("hello");
    ASSERT_FALSE (hello.is_discarded());
    EXPECT_EQ (hello["host"], "quillory-host");
}

TEST (HostTrack, TheTrackInTheHelloAndARenameToldToTheServedPage)
{
    // Through JUCE's VST3 hosting, as a DAW built on it tells a plug-in of its track.
    ServedHost served ({ "--track", "Take 2: Lead Vocal:#3366CC", "--rename-after", "5:Bass\tDI" });
    ASSERT_TRUE (served.connected()) << served.answer;

    const auto hello = served.next ("hello");
    ASSERT_FALSE (hello.is_discarded());
    EXPECT_EQ (hello["track"], json ({ { "name", "Take 2: Lead Vocal" }, { "colour", "#3366cc" } }));

    const auto renamed = served.next ("track", 20s);
    ASSERT_FALSE (renamed.is_discarded());
    EXPECT_EQ (renamed, json ({ { "type", "track" }, { "name", "Bass DI" } }));
}

TEST (HostTransport, TempoAndTimeSignatureReachThePage)
{
    struct Case
    {
        std::vector<std::string> args;
        bool playing;
        double bpm;
        int numerator, denominator;
    };

    const Case cases[] = {
        { {}, true, 120.0, 4, 4 },
        { { "--bpm", "90", "--timesig", "3/4" }, true, 90.0, 3, 4 },
        { { "--bpm", "150.5", "--timesig", "6/8" }, true, 150.5, 6, 8 },
        { { "--stopped", "--bpm", "100", "--timesig", "7/8" }, false, 100.0, 7, 8 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bpm);
        ServedHost served (c.args);
        ASSERT_TRUE (served.connected()) << served.answer;

        const auto transport = served.next ("transport");
        ASSERT_FALSE (transport.is_discarded());
        EXPECT_EQ (transport["playing"], c.playing);
        EXPECT_DOUBLE_EQ (transport["bpm"].get<double>(), c.bpm);
        EXPECT_EQ (transport["num"], c.numerator);
        EXPECT_EQ (transport["den"], c.denominator);
    }
}

TEST (HostTransport, PositionMovesWhilePlayingAndBarsFollowIt)
{
    ServedHost served ({ "--bpm", "180", "--timesig", "3/4" });
    ASSERT_TRUE (served.connected()) << served.answer;

    double lastPpq = -1.0;
    int messages = 0;

    // About ten messages a second while playing: a second and a half covers several bars.
    for (; messages < 15; ++messages)
    {
        const auto transport = served.next ("transport");
        ASSERT_FALSE (transport.is_discarded());

        const auto ppq = transport["ppq"].get<double>();
        EXPECT_GE (ppq, lastPpq);
        lastPpq = ppq;

        const auto [bar, beat] = barAndBeatAt (ppq, 3, 4);
        EXPECT_EQ (transport["bar"], bar) << "at ppq " << ppq;
        EXPECT_EQ (transport["beat"], beat) << "at ppq " << ppq;
    }

    EXPECT_GT (lastPpq, 1.0);
}

TEST (HostTransport, StoppedPositionStaysAndTogglingIsSeen)
{
    {
        ServedHost served ({ "--stopped" });
        ASSERT_TRUE (served.connected()) << served.answer;

        const auto first = served.next ("transport");
        const auto second = served.next ("transport"); // a stopped transport is sent once a second
        ASSERT_FALSE (second.is_discarded());
        EXPECT_EQ (first["ppq"], second["ppq"]);
        EXPECT_EQ (second["playing"], false);
    }

    ServedHost served ({ "--toggle-transport", "0.5" });
    ASSERT_TRUE (served.connected()) << served.answer;

    bool sawPlaying = false, sawStopped = false;

    for (int i = 0; i < 40 && ! (sawPlaying && sawStopped); ++i)
    {
        const auto transport = served.next ("transport");
        ASSERT_FALSE (transport.is_discarded());
        (transport["playing"].get<bool>() ? sawPlaying : sawStopped) = true;
    }

    EXPECT_TRUE (sawPlaying);
    EXPECT_TRUE (sawStopped);
}

TEST (HostTransport, RateChangeIsAnnouncedAndAudioGoesOn)
{
    ServedHost served ({ "--rate", "48000", "--rate-change", "1:44100" });
    ASSERT_TRUE (served.connected()) << served.answer;

    const auto format = served.next ("format");
    ASSERT_FALSE (format.is_discarded());
    EXPECT_DOUBLE_EQ (format["sampleRate"].get<double>(), 44100.0);

    const auto bytesBefore = served.frames->binaryBytes;
    served.next ("transport");
    served.next ("transport");
    EXPECT_GT (served.frames->binaryBytes, bytesBefore);
}

TEST (HostSignal, FilesPlayInALoopAtTheRunsRate)
{
    struct Case
    {
        const char* name;
        int fileRate, channels;
        double peak;
    };

    // Short files, so that the loop comes round many times; rates other than the run's
    // go through the resampler.
    const Case cases[] = {
        { "tone.wav", 48000, 2, 0.5 },
        { "tone.wav", 44100, 1, 0.25 },
        { "tone.wav", 96000, 2, 0.8 },
        { "tone.flac", 48000, 2, 0.5 },
        { "tone.flac", 22050, 1, 0.7 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.name) + " at " + std::to_string (c.fileRate));
        const auto path = temporaryPath (c.name);

        if (std::string (c.name).find (".flac") != std::string::npos)
            writeSineFlac (path, c.fileRate, c.channels, 0.2, 441.0, c.peak);
        else
            writeSineWav (path, c.fileRate, c.channels, 0.1, 441.0, c.peak);

        const auto passthrough = runHost ({ "run", bundlePath(), "--file", path, "--seconds", "2", "--speed", "0", "--check-passthrough" });
        EXPECT_EQ (passthrough.exitCode, 0);

        ServedHost served ({ "--file", path, "--set", "sendGain=0" });
        ASSERT_TRUE (served.connected()) << served.answer;

        for (int i = 0; i < 8; ++i)
            served.next ("transport");

        EXPECT_GT (served.frames->binaryBytes, 0u);
        EXPECT_NEAR (served.frames->binaryPeak, c.peak, 0.05);
    }
}

TEST (HostSignal, SendGainScalesWhatThePageHears)
{
    // The generated sine at -12 dBFS, sent at -6 dB: a peak of about -18 dBFS.
    ServedHost served ({ "--signal", "sine:1000:-12", "--set", "sendGain=-6" });
    ASSERT_TRUE (served.connected()) << served.answer;

    for (int i = 0; i < 8; ++i)
        served.next ("transport");

    EXPECT_NEAR (served.frames->binaryPeak, std::pow (10.0, -18.0 / 20.0), 0.01);
}

TEST (HostSignal, DemoClicksOnlyWhileTheTransportRuns)
{
    // The demo's chord stays quiet; the beat clicks stand well above it.
    for (const auto stopped : { false, true })
    {
        SCOPED_TRACE (stopped ? "stopped" : "playing");
        std::vector<std::string> args { "--signal", "demo", "--bpm", "240" };

        if (stopped)
            args.push_back ("--stopped");

        ServedHost served (args);
        ASSERT_TRUE (served.connected()) << served.answer;

        // Transport messages come ten times a second while playing, once while stopped.
        for (int i = 0; i < (stopped ? 2 : 8); ++i)
            served.next ("transport");

        EXPECT_GT (served.frames->binaryPeak, 0.01f);

        if (stopped)
            EXPECT_LT (served.frames->binaryPeak, 0.3f);
        else
            EXPECT_GT (served.frames->binaryPeak, 0.3f);
    }
}

TEST (HostSignal, EmptyAudioFileIsRefused)
{
    const auto path = temporaryPath ("empty.wav");
    writeSineWav (path, 48000, 2, 0.0, 441.0, 0.5);
    EXPECT_EQ (runHost ({ "run", bundlePath(), "--file", path, "--seconds", "0.1" }).exitCode, 2);
}
