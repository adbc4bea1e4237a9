// The plug-in as JUCE's own VST3 hosting sees and runs it, through the quillory-host
// program: description, pass-through, the bridge's ports, shutdown and saved state.

#include "TestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace quillory::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace
{
/** Closes the file descriptor it holds. */
struct Socket
{
    // Takes over the descriptor. A negative one, from a connection or listen that failed, may be
    // held too: the tests check fd and the destructor leaves it alone.
    explicit Socket (int fdIn) : fd (fdIn) {}
    ~Socket()
    {
        if (fd >= 0)
            close (fd);
    }
    // A copy would close the same descriptor twice, and by then its number could belong to another
    // file or socket.
    Socket (const Socket&) = delete;
    Socket& operator= (const Socket&) = delete;
    int fd;
};

// Parses without exceptions: output that is not JSON comes back as a discarded value for the
// caller to check. The exit code is checked with EXPECT because ASSERT cannot be used in a
// function that returns a value.
json describePlugin()
{
    const auto result = runHost ({ "describe", bundlePath() });
    EXPECT_EQ (result.exitCode, 0);
    return json::parse (result.output, nullptr, false);
}

// The pointer refers into the array passed in, so that array must outlive it. Null means that no
// parameter has the name.
const json* parameterNamed (const json& parameters, const std::string& name)
{
    for (const auto& p : parameters)
        if (p["name"] == name)
            return &p;

    return nullptr;
}

// A ChildProcess is given the program's path as its first argument, unlike runHost, whose callers
// start with the command.
std::vector<std::string> runArgs (std::initializer_list<std::string> extra)
{
    std::vector<std::string> args { hostPath(), "run", bundlePath() };
    args.insert (args.end(), extra);
    return args;
}

// Writes the lowest size bytes, least significant first: 0x21324356 with size 4 becomes 56 43 32
// 21. The size may be at most 8, the width of the value.
void appendLittleEndian (std::vector<uint8_t>& bytes, uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back ((uint8_t) (value >> (8 * i)));
}

void appendText (std::vector<uint8_t>& bytes, const std::string& text, bool withTerminator)
{
    bytes.insert (bytes.end(), text.begin(), text.end());

    if (withTerminator)
        bytes.push_back (0);
}

/** The component state that the module gives a host: the plug-in's own block (magic
    number, length, the XML text, a zero byte), then what JUCE's VST3 wrapper appends
    behind every plug-in's block: a zero int64, its private value tree holding the
    bypass switch, the tree's size and the tree's name. */
std::vector<uint8_t> componentStateFor (const std::string& gainText, const std::string& muteText)
{
    // The values come in as text because their spelling counts: "-6.5" and "-6.50" are the same
    // gain but different blocks. The single space after the XML declaration is part of the
    // expected bytes too.
    const auto xml = std::string ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QuilloryVoreziv>")
        + "<PARAM id=\"sendGain\" value=\"" + gainText + "\"/>"
        + "<PARAM id=\"sendMute\" value=\"" + muteText + "\"/>"
        + "</QuilloryVoreziv>";

    std::vector<uint8_t> bytes;
    appendLittleEndian (bytes, 0x21324356, 4);
    // The length counts the XML alone, without the zero byte that the next line adds.
    appendLittleEndian (bytes, xml.size(), 4);
    appendText (bytes, xml, true);

    // Built apart from the rest because its size has to be written behind it.
    std::vector<uint8_t> privateTree;
    appendText (privateTree, "JUCEPrivateData", true);
    // JUCE writes such a count as the number of bytes that follow and then those bytes, so 1 is {
    // 1, 1 } and 0 is a single zero byte.
    privateTree.insert (privateTree.end(), { 1, 1 }); // one property
    appendText (privateTree, "Bypass", true);
    privateTree.insert (privateTree.end(), { 1, 1, 3 }); // a var of one byte: false
    privateTree.push_back (0); // no children

    appendLittleEndian (bytes, 0, 8);
    bytes.insert (bytes.end(), privateTree.begin(), privateTree.end());
    // Counts only the tree, not the zero int64 before it: 16 bytes for the type name, 2 for the
    // property count, 7 for "Bypass", 3 for its value and 1 for the children make 29. The name
    // that follows has no terminator.
    appendLittleEndian (bytes, privateTree.size(), 8);
    appendText (bytes, "JUCEPrivateData", false);
    return bytes;
}

// For failure messages only. Bytes outside printable ASCII appear as \x and their decimal value,
// so 200 reads \x200.
std::string printable (const std::vector<uint8_t>& bytes)
{
    std::string text;

    for (auto b : bytes)
        text += (b >= 32 && b < 127) ? std::string (1, (char) b) : "\\x" + std::to_string (b);

    return text;
}
} // namespace

//==============================================================================
TEST (HostDescription, IdentityAndBuses)
{
    const auto description = describePlugin();
    // The lookups below need a parsed object, so output that is not JSON ends the test here.
    ASSERT_FALSE (description.is_discarded());

    EXPECT_EQ (description["name"], "Quillory Voreziv");
    EXPECT_EQ (description["vendor"], "Quillory");
    EXPECT_EQ (description["version"], "0.1.1");
    EXPECT_EQ (description["category"], "Fx|Tools");
    EXPECT_EQ (description["format"], "VST3");
    EXPECT_EQ (description["isInstrument"], false);
    EXPECT_EQ (description["acceptsMidi"], false);
    EXPECT_EQ (description["producesMidi"], false);
    EXPECT_EQ (description["numInputBuses"], 1);
    EXPECT_EQ (description["numOutputBuses"], 1);
    EXPECT_EQ (description["numInputs"], 2);
    EXPECT_EQ (description["numOutputs"], 2);
    EXPECT_EQ (description["hasEditor"], true);

    EXPECT_EQ (description["programs"], json::array ({ "Default" }));
    EXPECT_EQ (description["currentProgram"], 0);
}

TEST (HostDescription, OnlyEqualMonoOrStereoLayouts)
{
    // Held as a copy, since the description it is taken from is a temporary that ends with this
    // statement.
    const auto layouts = describePlugin()["layouts"];

    for (const auto& [layout, accepted] : { std::pair { "mono/mono", true },
                                            std::pair { "stereo/stereo", true },
                                            std::pair { "mono/stereo", false },
                                            std::pair { "stereo/mono", false },
                                            std::pair { "5.1/5.1", false } })
    {
        EXPECT_EQ (layouts[layout], accepted) << layout;
    }

    // "none/stereo" is not asked of the plug-in: a VST3 host expresses "no input" by
    // switching the bus off, which JUCE's wrapper always allows and handles itself.
    EXPECT_TRUE (layouts.contains ("none/stereo"));
}

TEST (HostDescription, TheTwoParametersAndTheWrappersBypass)
{
    const auto parameters = describePlugin()["parameters"];
    ASSERT_TRUE (parameters.is_array());

    // The wrapper's bypass is left out by its flag, so the comparison below covers just the
    // plug-in's own parameters, in their order.
    std::vector<std::string> names;

    for (const auto& p : parameters)
        if (! p["isBypass"].get<bool>())
            names.push_back (p["name"]);

    EXPECT_EQ (names, (std::vector<std::string> { "Send gain", "Mute send" }));
    // Two parameters of the plug-in and at most one bypass.
    EXPECT_LE (parameters.size(), 3u);

    const auto* gain = parameterNamed (parameters, "Send gain");
    // The pointer is dereferenced next, so a missing parameter has to end the test.
    ASSERT_NE (gain, nullptr);
    EXPECT_EQ ((*gain)["minText"], "-24.0");
    EXPECT_EQ ((*gain)["maxText"], "12.0");
    EXPECT_EQ ((*gain)["defaultText"], "0.0");
    EXPECT_EQ ((*gain)["label"], "dB");
    EXPECT_EQ ((*gain)["automatable"], true);
    // The default of 0 dB on the range from -24 to 12: (0 + 24) / (12 + 24), about 0.667.
    EXPECT_NEAR ((*gain)["defaultNormalised"].get<double>(), 24.0 / 36.0, 1.0e-6);

    const auto* mute = parameterNamed (parameters, "Mute send");
    ASSERT_NE (mute, nullptr);
    EXPECT_EQ ((*mute)["defaultText"], "Off");
    EXPECT_EQ ((*mute)["maxText"], "On");
    EXPECT_EQ ((*mute)["numSteps"], 2);
    EXPECT_EQ ((*mute)["label"], "");
    EXPECT_EQ ((*mute)["automatable"], true);
}

//==============================================================================
TEST (HostRun, OutputEqualsInputBitForBit)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
    };

    const Case cases[] = {
        { "defaults, stereo", {} },
        { "send gain -6 dB", { "--set", "sendGain=-6" } },
        { "send gain at the top", { "--set", "sendGain=12" } },
        { "send muted", { "--set", "sendMute=1" } },
        { "mono", { "--channels", "1", "--set", "sendGain=-6" } },
        { "odd block size, 44.1 kHz", { "--block", "333", "--rate", "44100" } },
        { "rate change mid-run", { "--rate-change", "1:96000" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The options shared by all cases come first and each case adds its own behind them. The
        // empty list of the first case leaves the plug-in's defaults in force.
        std::vector<std::string> args { "run", bundlePath(), "--seconds", "3", "--speed", "0", "--signal", "counter", "--check-passthrough" };
        args.insert (args.end(), c.args.begin(), c.args.end());

        const auto result = runHost (args);
        // The samples are compared inside the host program, so its exit code is what carries the
        // verdict to this test.
        EXPECT_EQ (result.exitCode, 0);
        EXPECT_NE (result.output.find ("READY"), std::string::npos);
    }
}

TEST (HostRun, OutputEqualsInputWhileAPageIsServed)
{
    // With a page connected the send path copies and scales every block: the audio
    // passed on must still be the input, bit for bit.
    ChildProcess host (runArgs ({ "--seconds", "3", "--signal", "counter", "--set", "sendGain=-6", "--check-passthrough" }));
    // READY comes first, then the port: a page can connect only once the server thread is
    // listening.
    ASSERT_TRUE (host.waitForLine ("READY", 20s));

    // The port is read from the running process and not assumed, so the test also works when
    // another program holds the first one.
    const auto ports = waitForListeningPorts (host.pid(), 1);
    ASSERT_EQ (ports.size(), 1u);

    // Lives until the end of the test, which keeps the connection open while the host finishes its
    // run below.
    Socket client (connectTo (ports[0]));
    ASSERT_GE (client.fd, 0);
    // 101 is HTTP's status for a completed switch to WebSocket. The spaces keep the search from
    // matching those digits inside a longer number or word.
    EXPECT_NE (sendUpgradeRequest (client.fd, ports[0]).find (" 101 "), std::string::npos);

    EXPECT_EQ (host.waitForExit (30s), 0);
}

TEST (HostRun, BadInputEndsWithADefinedExitCode)
{
    // Starts with the four letters that a real preset file starts with, so looking at those alone
    // would not be enough to reject it.
    const auto garbage = temporaryPath ("garbage.vstpreset");
    {
        // Closed inside this block, so the text is on file before a host program opens it.
        FILE* f = fopen (garbage.c_str(), "wb");
        ASSERT_NE (f, nullptr);
        fputs ("VST3 but not really a preset", f);
        fclose (f);
    }

    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
    };

    // The table keeps two kinds of failure apart: 1 when an option or its value is unacceptable, 2
    // when the file or bundle it names is missing or cannot be used.
    const Case cases[] = {
        { { "run", bundlePath(), "--set", "noSuchParameter=1", "--seconds", "0.1" }, 1 },
        { { "run", bundlePath(), "--set", "sendGain=loud", "--seconds", "0.1" }, 1 },
        { { "run", bundlePath(), "--channels", "6" }, 1 },
        { { "run", bundlePath(), "--no-such-option" }, 1 },
        { { "run", bundlePath(), "--track", "" }, 1 },
        { { "run", bundlePath(), "--track", ":#3366cc" }, 1 },
        { { "run", bundlePath(), "--track", std::string (128, 'x') }, 1 }, // more than the hosting can hand over
        { { "run", bundlePath(), "--track", "Lead \xC0\x80Vocal" }, 1 }, // not UTF-8
        { { "run", bundlePath(), "--rename-after", "soon:Bass" }, 1 },
        { { "run", bundlePath(), "--rename-after", "-1:Bass" }, 1 },
        { { "run", bundlePath(), "--stall", "75" }, 1 },
        { { "run", bundlePath(), "--stall", "0:40" }, 1 },
        { { "run", bundlePath(), "--stall", "75:0" }, 1 },
        { { "run", bundlePath(), "--stall", "often:40" }, 1 },
        { { "run", bundlePath(), "--load-state", garbage, "--seconds", "0.1" }, 2 },
        { { "run", bundlePath(), "--file", garbage, "--seconds", "0.1" }, 2 },
        { { "state", bundlePath(), "--load", garbage }, 2 },
        { { "state", bundlePath(), "--load", temporaryPath ("missing.vstpreset") }, 2 },
        { { "describe", bundlePath() + "-missing" }, 2 },
    };

    for (const auto& c : cases)
    {
        // Put together only to name the failing case. An empty argument shows as two spaces in a
        // row.
        std::string command;

        for (const auto& arg : c.args)
            command += arg + " ";

        SCOPED_TRACE (command);
        EXPECT_EQ (runHost (c.args).exitCode, c.exitCode);
    }
}

TEST (HostRun, StallDeliversOneBlockLateThenCatchesUp)
{
    // Every second of audio one block comes 150 ms late; the blocks after it come at once until the
    // run is back on its pace, so the whole run still takes its real time.
    const auto log = temporaryPath ("stall-blocks.txt");
    // 3.2 seconds are 153600 frames, or 300 blocks of 512. The last stall comes at frame 144384,
    // which leaves 9216 frames, 192 ms, to make up its 150 ms before the run ends.
    const auto result = runHost ({ "run", bundlePath(), "--seconds", "3.2", "--signal", "silence", "--stall", "1:150",
                                   "--block-log", log });
    ASSERT_EQ (result.exitCode, 0);

    const auto bytes = readFile (log);
    std::istringstream lines (std::string (bytes.begin(), bytes.end()));
    std::vector<std::pair<long long, double>> blocks; // first frame, wall-clock ms
    long long frame = 0;
    double ms = 0.0;

    // Each line of the log gives one pair; reading stops at the end or at the first line that does
    // not fit.
    while (lines >> frame >> ms)
        blocks.emplace_back (frame, ms);

    // A little below the full 300 blocks. It also makes sure that the list is not empty when
    // front() and back() are used below.
    ASSERT_GE (blocks.size(), 280u);
    std::vector<long long> lateBlocks;

    // Starts at 1 because each block is measured against the one before. Blocks on pace are 512 /
    // 48000 s, about 10.7 ms, apart and those catching up are closer still, so only a gap made by
    // the 150 ms stall passes 120 ms.
    for (size_t i = 1; i < blocks.size(); ++i)
        if (blocks[i].second - blocks[i - 1].second > 120.0)
            lateBlocks.push_back (blocks[i].first);

    // Seconds 1, 2 and 3: the block that starts at or after each (512 frames at 48 kHz).
    EXPECT_EQ (lateBlocks, (std::vector<long long> { 48128, 96256, 144384 }));
    const auto wallSeconds = (blocks.back().second - blocks.front().second) / 1000.0;
    const auto audioSeconds = (double) (blocks.back().first - blocks.front().first) / 48000.0;
    // If the run did not catch up, three stalls would add 450 ms, far outside this tolerance.
    EXPECT_NEAR (wallSeconds, audioSeconds, 0.1);
}

//==============================================================================
TEST (HostPorts, TwoInstancesListenOnTheFirstTwoPorts)
{
    // The test expects exact port numbers, so it can say nothing when another program already
    // holds one of them.
    for (int port = firstBridgePort; port < firstBridgePort + 2; ++port)
        if (canConnect (port))
            GTEST_SKIP() << "port " << port << " is taken by another program";

    ChildProcess first (runArgs ({ "--signal", "silence" }));
    ASSERT_TRUE (first.waitForLine ("READY", 20s));
    // The second instance starts only after the first is seen listening; started together, they
    // could get the two ports in either order.
    EXPECT_EQ (waitForListeningPorts (first.pid(), 1), std::vector<int> { firstBridgePort });

    ChildProcess second (runArgs ({ "--signal", "silence" }));
    ASSERT_TRUE (second.waitForLine ("READY", 20s));
    EXPECT_EQ (waitForListeningPorts (second.pid(), 1), std::vector<int> { firstBridgePort + 1 });
    // The first instance must still accept connections after the second has looked for a port.
    EXPECT_TRUE (canConnect (firstBridgePort));
    EXPECT_TRUE (canConnect (firstBridgePort + 1));

    first.sendSignal (SIGTERM);
    second.sendSignal (SIGTERM);
    EXPECT_EQ (first.waitForExit (10s), 0);
    EXPECT_EQ (second.waitForExit (10s), 0);
}

TEST (HostPorts, AllPortsTakenThePlugInStillRuns)
{
    // Held by pointer because a Socket can be neither copied nor moved, which a growing vector
    // would need. The ports stay taken until the test ends, so none comes free while the host
    // runs.
    std::vector<std::unique_ptr<Socket>> held;

    for (int port = firstBridgePort; port < firstBridgePort + numBridgePorts; ++port)
    {
        held.push_back (std::make_unique<Socket> (listenOn (port)));

        if (held.back()->fd < 0)
            GTEST_SKIP() << "port " << port << " is taken by another program";
    }

    ChildProcess host (runArgs ({ "--seconds", "3", "--signal", "counter", "--check-passthrough" }));
    ASSERT_TRUE (host.waitForLine ("READY", 20s));

    // The server thread tries the five ports at once after the plug-in is created; a
    // second is far more than it needs to give up.
    std::this_thread::sleep_for (1s);
    // The run lasts 3 seconds, so the host is still working at this point: an empty list means
    // that it has no port, not that it has ended.
    EXPECT_TRUE (listeningPorts (host.pid()).empty());
    EXPECT_EQ (host.waitForExit (30s), 0);
}

TEST (HostPorts, EndsWithinTwoSecondsWhileAPageIsConnected)
{
    // Each signal gets a host and a page of its own, since the host ends in every pass.
    for (const auto signal : { SIGTERM, SIGINT })
    {
        SCOPED_TRACE (signal == SIGTERM ? "SIGTERM" : "SIGINT");
        ChildProcess host (runArgs ({}));
        ASSERT_TRUE (host.waitForLine ("READY", 20s));

        const auto ports = waitForListeningPorts (host.pid(), 1);
        ASSERT_EQ (ports.size(), 1u);

        Socket client (connectTo (ports[0]));
        ASSERT_GE (client.fd, 0);
        // The upgrade has to be complete before the signal, so that the shutdown meets a connected
        // page and not a half-open request.
        ASSERT_NE (sendUpgradeRequest (client.fd, ports[0]).find (" 101 "), std::string::npos);

        const auto start = std::chrono::steady_clock::now();
        host.sendSignal (signal);
        // Waits longer than the two seconds allowed, so that a slow ending is still measured and
        // reported as such.
        const auto exitCode = host.waitForExit (10s);
        const auto elapsed = std::chrono::steady_clock::now() - start;

        EXPECT_EQ (exitCode, 0);
        EXPECT_LT (elapsed, 2s);

        // The server closed the page's connection on its way out: the socket reads to its end.
        char sink[65536];
        // Data sent before the close is read and thrown away. The loop ends on 0 or -1, and only 0
        // means that the other side closed in an orderly way; a reset or another error gives -1.
        ssize_t n = 0;

        do
            n = recv (client.fd, sink, sizeof (sink), 0);
        while (n > 0);

        EXPECT_EQ (n, 0);
    }
}

//==============================================================================
TEST (HostState, FreshInstanceSavesTheExactBlock)
{
    const auto path = temporaryPath ("fresh.vstpreset");
    ASSERT_EQ (runHost ({ "state", bundlePath(), "--save", path }).exitCode, 0);

    const auto preset = readPresetFile (path);
    ASSERT_TRUE (preset.has_value());
    // The ID of the audio class, the first in the factory, and not that of the controller.
    EXPECT_EQ (preset->classId, "ABCDEF019182FAEB516C727951795373");

    // The defaults: a gain of 0 dB and the mute switched off, both written as decimal numbers.
    const auto expected = componentStateFor ("0.0", "0.0");
    EXPECT_EQ (preset->componentState, expected)
        << "got      " << printable (preset->componentState) << "\nexpected " << printable (expected);
}

TEST (HostState, SavedValuesComeBack)
{
    // The block and the host's display are checked separately, because a value may be stored with
    // more digits than are shown.
    struct Case
    {
        std::vector<std::string> settings;
        std::string gainXml, muteXml; // as stored in the block
        std::string gainText, muteText; // as the host shows them after loading
    };

    // The gain is rounded to steps of 0.1 dB, so -6.54 becomes -6.5, and held to its range, so 20
    // becomes 12 and -30 becomes -24. Cases that do not set the mute expect its default.
    const Case cases[] = {
        { { "sendGain=-6.54", "sendMute=1" }, "-6.5", "1.0", "-6.5", "On" },
        { { "sendGain=20" }, "12.0", "0.0", "12.0", "Off" },
        { { "sendGain=-30" }, "-24.0", "0.0", "-24.0", "Off" },
        // On the 0.1 dB grid as a float, written as the value tree writes a double.
        { { "sendGain=3.06", "sendMute=0" }, "3.100000381469727", "0.0", "3.1", "Off" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.settings.front());
        const auto path = temporaryPath ("saved.vstpreset");

        std::vector<std::string> args { "state", bundlePath(), "--save", path };

        // Every setting needs a --set of its own in front of it.
        for (const auto& s : c.settings)
            args.insert (args.end(), { "--set", s });

        ASSERT_EQ (runHost (args).exitCode, 0);

        const auto preset = readPresetFile (path);
        ASSERT_TRUE (preset.has_value());
        EXPECT_EQ (preset->componentState, componentStateFor (c.gainXml, c.muteXml)) << printable (preset->componentState);

        // Another run of the host program, so the values can only come from the preset file and
        // not from an instance that still has them.
        const auto loaded = runHost ({ "state", bundlePath(), "--load", path });
        ASSERT_EQ (loaded.exitCode, 0);
        const auto parameters = json::parse (loaded.output, nullptr, false);
        // Also catches output that could not be parsed, as a discarded value is not an array.
        ASSERT_TRUE (parameters.is_array());
        EXPECT_EQ ((*parameterNamed (parameters, "Send gain"))["text"], c.gainText);
        EXPECT_EQ ((*parameterNamed (parameters, "Mute send"))["text"], c.muteText);

        // A run that restores the state and saves it again at the end keeps it as it was.
        const auto again = temporaryPath ("again.vstpreset");
        // Saves to a second file, so that the comparison cannot read back the preset it started
        // from.
        ASSERT_EQ (runHost ({ "run", bundlePath(), "--seconds", "0.5", "--speed", "0", "--load-state", path, "--save-state", again }).exitCode, 0);
        const auto resaved = readPresetFile (again);
        ASSERT_TRUE (resaved.has_value());
        // Compares the whole block, so a value that drifts by one float step when it is loaded and
        // saved would show even where the displayed text stays the same.
        EXPECT_EQ (resaved->componentState, preset->componentState);
    }
}
