// The bridge over real loopback sockets: ports, handshake answers, frames, messages,
// busy and takeover, the audio stream and where each transport message stands in it, each
// checked by the exact bytes a client sees.

#include "AudioThread.h"
#include "BridgeServer.h"
#include "PluginProcessor.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

using namespace testclient;

namespace
{
/** A bridge of its own, started as the processor starts it. */
struct RunningBridge
{
    RunningBridge()
    {
        server.setHostName ("Unknown");
        server.startThread (juce::Thread::Priority::normal);
        eventually ([this]
                    { return server.linkStatus.load() != LinkStatus::idle; });
    }

    int port() const { return server.boundPort.load(); }

    BridgeServer server;
};

/** A port of the range held by a listener of another program. */
struct HeldPort
{
    explicit HeldPort (int port) : fd (listenOnLoopback (port)) {}
    ~HeldPort()
    {
        if (held)
            ::close (fd);
    }

    const int fd;
    const bool held = fd >= 0;
};

std::string statusLine (const std::string& answer) { return answer.substr (0, answer.find ("\r\n")); }

std::string songName (BridgeServer& server)
{
    const juce::ScopedLock lock (server.songLock);
    return server.songName.toStdString();
}

int portOf (QuilloryProcessor& p)
{
    eventually ([&]
                { return p.bridge.boundPort.load() != 0; });
    return p.bridge.boundPort.load();
}

const std::string helloText = R"({"type": "hello", "app": "quillory-session", "version": 1, "sampleRate": 48000.0, "channels": 2, "host": "Unknown"})";
} // namespace

//==============================================================================
TEST (BridgePorts, FirstFreePortOfTheRange)
{
    if (const auto held = heldBridgePort(); held != 0)
        GTEST_SKIP() << "port " << held << " is held by another program: this test needs 47231-47235 free";

    {
        RunningBridge first;
        RunningBridge second;
        EXPECT_EQ (first.port(), 47231);
        EXPECT_EQ (second.port(), 47232);
        EXPECT_EQ (first.server.linkStatus.load(), LinkStatus::listening);
    }

    {
        HeldPort a (47231), b (47232);
        ASSERT_TRUE (a.held && b.held);
        RunningBridge bridge;
        EXPECT_EQ (bridge.port(), 47233);
    }

    std::vector<std::unique_ptr<HeldPort>> all;
    for (int port = 47231; port <= 47235; ++port)
        all.push_back (std::make_unique<HeldPort> (port));

    RunningBridge bridge;
    EXPECT_EQ (bridge.server.linkStatus.load(), LinkStatus::noPort);
    EXPECT_EQ (bridge.port(), 0);
    EXPECT_TRUE (eventually ([&]
                             { return ! bridge.server.isThreadRunning(); }));

    // The processor goes on without a port, and stops at once.
    QuilloryProcessor p;
    EXPECT_TRUE (eventually ([&]
                             { return p.bridge.linkStatus.load() == LinkStatus::noPort; }));
}

TEST (BridgePorts, StopEndsTheThreadQuicklyWithOrWithoutAClient)
{
    for (bool withClient : { false, true })
    {
        auto bridge = std::make_unique<RunningBridge>();
        Client client (bridge->port());

        if (withClient)
        {
            ASSERT_TRUE (client.upgrade());
            ASSERT_TRUE (eventually ([&]
                                     { return bridge->server.linkStatus.load() == LinkStatus::connected; }));
            client.readText();
        }

        const auto start = Clock::now();
        bridge->server.stop();
        const auto took = Clock::now() - start;

        EXPECT_FALSE (bridge->server.isThreadRunning());
        EXPECT_LT (took, std::chrono::milliseconds (2000));

        if (withClient)
            EXPECT_TRUE (client.closedWithin (1000)); // closed, without a close frame (checked below)
    }
}

//==============================================================================
TEST (BridgeHandshake, AnswersOverTheSocket)
{
    RunningBridge bridge;

    const std::pair<std::string, std::string> origins[] = {
        { "http://localhost:5173", "HTTP/1.1 101 Switching Protocols" },
        { "http://localhost:5173/", "HTTP/1.1 101 Switching Protocols" },
        { "http://localhost", "HTTP/1.1 101 Switching Protocols" },
        { "http://127.0.0.1:9000", "HTTP/1.1 101 Switching Protocols" },
        { "https://quillory.app", "HTTP/1.1 101 Switching Protocols" },
        { "http://127.0.0.1", "HTTP/1.1 403 Forbidden" },
        { "https://localhost:5173", "HTTP/1.1 403 Forbidden" },
        { "http://LOCALHOST:5173", "HTTP/1.1 403 Forbidden" },
        { "https://quillory.app/", "HTTP/1.1 403 Forbidden" },
        { "https://QUILLORY.app", "HTTP/1.1 403 Forbidden" },
        { "null", "HTTP/1.1 403 Forbidden" },
        { "", "HTTP/1.1 403 Forbidden" },
    };

    for (auto& [origin, expected] : origins)
    {
        Client client (bridge.port());
        client.send (upgradeRequest (origin));
        const auto answer = client.readHttpAnswer();
        EXPECT_EQ (statusLine (answer), expected) << origin;

        if (expected.find ("101") != std::string::npos)
            EXPECT_EQ (answer, upgradeAnswer);
        else
            EXPECT_TRUE (client.closedWithoutMoreBytes());

        client.close();
        ASSERT_TRUE (eventually ([&]
                                 { return bridge.server.linkStatus.load() == LinkStatus::listening; }));
    }

    // Preflights: the permission headers only for an allowed origin; closed after.
    Client preflight (bridge.port());
    preflight.send ("OPTIONS / HTTP/1.1\r\nOrigin: http://localhost:5173\r\nAccess-Control-Request-Private-Network: true\r\n\r\n");
    EXPECT_EQ (preflight.readHttpAnswer(),
               "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: http://localhost:5173\r\n"
               "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Allow-Methods: GET\r\n"
               "Access-Control-Allow-Headers: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE (preflight.closedWithoutMoreBytes());

    Client refused (bridge.port());
    refused.send ("OPTIONS / HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n");
    EXPECT_EQ (refused.readHttpAnswer(), "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST (BridgeHandshake, HeadInPiecesSilenceEarlyCloseAndOversizedHead)
{
    RunningBridge bridge;

    {
        Client pieces (bridge.port());
        const auto request = upgradeRequest();
        for (size_t at = 0; at < request.size(); at += 40)
        {
            pieces.send (request.substr (at, 40));
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        EXPECT_EQ (pieces.readHttpAnswer(), upgradeAnswer);
    }

    ASSERT_TRUE (eventually ([&]
                             { return bridge.server.linkStatus.load() == LinkStatus::listening; }));

    {
        // Nothing sent: refused once the two seconds are up.
        Client silent (bridge.port());
        const auto start = Clock::now();
        EXPECT_EQ (statusLine (silent.readHttpAnswer (5000)), "HTTP/1.1 403 Forbidden");
        const auto waited = Clock::now() - start;
        EXPECT_GT (waited, std::chrono::milliseconds (1800));
        EXPECT_LT (waited, std::chrono::milliseconds (4000));
    }

    {
        // Gone before the blank line: no answer, and the next page is served.
        Client early (bridge.port());
        early.send ("GET / HTTP/1.1\r\nOrigin: http://localhost\r\n");
        early.close();

        Client next (bridge.port());
        EXPECT_TRUE (next.upgrade());
    }

    ASSERT_TRUE (eventually ([&]
                             { return bridge.server.linkStatus.load() == LinkStatus::listening; }));

    {
        // Over 8192 bytes without the blank line: judged at once on what arrived.
        Client flood (bridge.port());
        const auto start = Clock::now();
        flood.send ("GET / HTTP/1.1\r\nX-Filler: " + std::string (9000, 'a'));
        EXPECT_EQ (statusLine (flood.readHttpAnswer()), "HTTP/1.1 403 Forbidden");
        EXPECT_LT (Clock::now() - start, std::chrono::milliseconds (1500));
    }
}

//==============================================================================
TEST (BridgeFrames, GreetingPingPongAndStatus)
{
    RunningBridge bridge;
    Client client (bridge.port());
    ASSERT_TRUE (client.upgrade());

    auto hello = client.readFrame();
    ASSERT_TRUE (hello);
    EXPECT_EQ (hello->firstByte, 0x81);
    EXPECT_EQ (hello->payload, helloText);

    auto transport = client.readFrame();
    ASSERT_TRUE (transport);
    EXPECT_EQ (transport->payload, R"({"type": "transport", "playing": false, "bpm": 0.0, "ppq": 0.0, "bar": 1, "beat": 1, "num": 4, "den": 4, "frame": 0})");
    EXPECT_EQ (bridge.server.linkStatus.load(), LinkStatus::connected);
    EXPECT_TRUE (bridge.server.clientConnected.load());

    const auto readPong = [&]
    {
        for (;;)
        {
            auto f = client.readFrame();
            if (! f || f->opcode == 0xA)
                return f;
        }
    };

    client.send (frame (0x9, "abc"));
    auto pong = readPong();
    ASSERT_TRUE (pong);
    EXPECT_EQ (pong->firstByte, 0x8A);
    EXPECT_EQ (pong->payload, "abc");

    client.send (frame (0x9, "", false));
    pong = readPong();
    ASSERT_TRUE (pong);
    EXPECT_EQ (pong->payload, "");

    // A status split over two reads, then two frames in one read (unmasked, then masked).
    const auto status = frame (0x1, R"({"type":"status","sharing":true,"song":"Summer Rain"})");
    client.send (status.substr (0, 5));
    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    client.send (status.substr (5));
    EXPECT_TRUE (eventually ([&]
                             { return songName (bridge.server) == "Summer Rain"; }));
    EXPECT_TRUE (bridge.server.sharing.load());

    client.send (frame (0x1, R"({"type":"Status","sharing":false})", false) + frame (0x2, "binary is ignored")
                 + frame (0x1, R"({"type":"status","sharing":true,"song":"Demo"})"));
    EXPECT_TRUE (eventually ([&]
                             { return songName (bridge.server) == "Demo"; }));
    EXPECT_TRUE (bridge.server.sharing.load());

    // The largest frame accepted: 65536 bytes of payload, handled once it is all in.
    auto big = std::string (R"({"type":"status","sharing":true,"song":")") + std::string (70, 'x') + std::string (20, 'y');
    big += std::string ("\"") + std::string (65536 - big.size() - 2, ' ') + "}";
    ASSERT_EQ (big.size(), 65536u);
    client.send (frame (0x1, big));
    EXPECT_TRUE (eventually ([&]
                             { return songName (bridge.server) == std::string (70, 'x') + std::string (20, 'y'); }));

    // The client goes: sharing false, the song kept, ready for the next one.
    client.close();
    EXPECT_TRUE (eventually ([&]
                             { return bridge.server.linkStatus.load() == LinkStatus::listening; }));
    EXPECT_FALSE (bridge.server.sharing.load());
    EXPECT_FALSE (bridge.server.clientConnected.load());
    EXPECT_EQ (songName (bridge.server), std::string (70, 'x') + std::string (20, 'y'));
}

TEST (BridgeFrames, CloseAndOversizedFramesEndTheConnectionWithoutAnswer)
{
    RunningBridge bridge;

    const std::pair<const char*, std::string> endings[] = {
        { "close frame", frame (0x8, "\x03\xe8") + frame (0x1, R"({"type":"status","sharing":true,"song":"late"})") },
        { "65537 bytes declared", std::string ("\x81\xff\x00\x00\x00\x00\x00\x01\x00\x01", 10) },
    };

    for (auto& [what, bytes] : endings)
    {
        Client client (bridge.port());
        ASSERT_TRUE (client.upgrade());
        ASSERT_TRUE (client.readText());
        ASSERT_TRUE (client.readText());

        client.send (bytes);
        EXPECT_TRUE (client.closedWithoutMoreBytes()) << what;
        EXPECT_TRUE (eventually ([&]
                                 { return bridge.server.linkStatus.load() == LinkStatus::listening; }))
            << what;
        EXPECT_NE (songName (bridge.server), "late");
    }
}

//==============================================================================
TEST (BridgeClients, BusyAndTakeover)
{
    RunningBridge bridge;

    // A takeover request while nobody is served is an ordinary connection.
    Client first (bridge.port());
    ASSERT_TRUE (first.upgrade ("http://localhost:5173", "/?takeover=1"));
    EXPECT_EQ (first.readText(), helloText);
    ASSERT_TRUE (first.readText());

    first.send (frame (0x1, R"({"type":"status","sharing":true,"song":"Kept"})"));
    ASSERT_TRUE (eventually ([&]
                             { return bridge.server.sharing.load(); }));

    // A newcomer without takeover: 101, the busy greeting, and nothing more; its connection
    // stays open until it closes its end (a browser needs the time to hand the greeting to
    // its page), or a second has passed. The first page keeps going.
    Client busy (bridge.port());
    ASSERT_TRUE (busy.upgrade());
    auto greeting = busy.readFrame();
    ASSERT_TRUE (greeting);
    EXPECT_EQ (greeting->payload, helloText.substr (0, helloText.size() - 1) + R"(, "busy": true})");
    EXPECT_FALSE (busy.closedWithoutMoreBytes (300));
    EXPECT_FALSE (busy.peerClosed);
    busy.send (frame (0x8, ""));
    EXPECT_TRUE (busy.closedWithoutMoreBytes());

    Client silent (bridge.port());
    ASSERT_TRUE (silent.upgrade());
    ASSERT_TRUE (silent.readFrame());
    EXPECT_TRUE (silent.closedWithoutMoreBytes());
    EXPECT_TRUE (first.readText (2500)); // the next periodic transport message
    EXPECT_TRUE (bridge.server.sharing.load());

    // A newcomer with takeover: the first is told, then closed; the newcomer is served.
    Client second (bridge.port());
    ASSERT_TRUE (second.upgrade ("http://127.0.0.1:5500", "/bridge?takeover=1"));

    std::optional<std::string> last;
    while (auto text = first.readText (2000))
        last = text;

    EXPECT_EQ (last, R"({"type":"taken"})");
    EXPECT_TRUE (first.peerClosed);

    EXPECT_EQ (second.readText(), helloText);
    auto transport = second.readText();
    ASSERT_TRUE (transport);
    EXPECT_EQ (transport->rfind (R"({"type": "transport")", 0), 0u);
    EXPECT_EQ (bridge.server.linkStatus.load(), LinkStatus::connected);
    EXPECT_FALSE (bridge.server.sharing.load());
    EXPECT_EQ (songName (bridge.server), "Kept");

    // A preflight while a page is served is answered and leaves the page alone.
    Client preflight (bridge.port());
    preflight.send ("OPTIONS / HTTP/1.1\r\nOrigin: http://localhost\r\n\r\n");
    EXPECT_EQ (statusLine (preflight.readHttpAnswer()), "HTTP/1.1 204 No Content");
    EXPECT_TRUE (second.readText (2500));
}

//==============================================================================
TEST (BridgeAudio, HelloAndTransportComeFirstThenWholeStereoFrames)
{
    QuilloryProcessor p;
    p.prepareToPlay (48000.0, 512);
    AudioThread audio (p, 0.5f);

    Client client (portOf (p));
    ASSERT_TRUE (client.upgrade());

    auto first = client.readFrame();
    auto second = client.readFrame();
    ASSERT_TRUE (first && second);
    EXPECT_EQ (first->payload, helloText);
    EXPECT_EQ (second->opcode, 1);

    int audioFrames = 0;
    while (audioFrames < 20)
    {
        auto f = client.readFrame();
        ASSERT_TRUE (f);

        if (f->opcode != 2)
            continue;

        ++audioFrames;
        ASSERT_EQ (f->firstByte, 0x82);
        ASSERT_EQ (f->payload.size() % 8, 0u);
        ASSERT_LE (f->payload.size(), 8192u);

        std::vector<float> samples (f->payload.size() / 4);
        memcpy (samples.data(), f->payload.data(), f->payload.size());
        EXPECT_TRUE (std::all_of (samples.begin(), samples.end(), [] (float s)
                                  { return s == 0.5f; }));
    }
}

TEST (BridgeAudio, RateChangeAnnouncedBeforeAnyNewRateAudio)
{
    QuilloryProcessor p;
    p.prepareToPlay (48000.0, 512);
    AudioThread audio (p, 1.0f);

    Client client (portOf (p));
    ASSERT_TRUE (client.upgrade());
    ASSERT_TRUE (client.readText());

    // Audio at the old rate is queued, then the host prepares again at another rate.
    audio.stop();
    p.prepareToPlay (44100.0, 512);
    audio.level = 2.0f;
    audio.start();

    bool announced = false;
    int newRateFrames = 0;

    while (newRateFrames < 10)
    {
        auto f = client.readFrame();
        ASSERT_TRUE (f);

        if (f->opcode == 1 && f->payload.find ("format") != std::string::npos)
        {
            EXPECT_EQ (f->payload, R"({"type":"format","sampleRate":44100})");
            announced = true;
        }
        else if (f->opcode == 2 && announced)
        {
            std::vector<float> samples (f->payload.size() / 4);
            memcpy (samples.data(), f->payload.data(), f->payload.size());
            ASSERT_TRUE (std::all_of (samples.begin(), samples.end(), [] (float s)
                                      { return s == 2.0f; }));
            ++newRateFrames;
        }
    }
}

TEST (BridgeAudio, AClientThatStopsReadingIsDroppedAndTheNextServed)
{
    QuilloryProcessor p;
    p.prepareToPlay (48000.0, 4096);

    Client stalled (portOf (p));
    stalled.setReceiveBuffer (4096);
    ASSERT_TRUE (stalled.upgrade());
    ASSERT_TRUE (eventually ([&]
                             { return p.bridge.linkStatus.load() == LinkStatus::connected; }));

    // Never read again: once the socket buffers are full, a write fails and the page is dropped.
    {
        AudioThread audio (p, 0.25f, 4096);
        audio.sleepMicros = 0;
        EXPECT_TRUE (eventually ([&]
                                 { return p.bridge.linkStatus.load() == LinkStatus::listening; },
                                 10000));
    }

    // The audio stops here: at full speed it would fill the next page's buffers as well,
    // since that page reads only its greeting, and drop it too.

    Client next (portOf (p));
    ASSERT_TRUE (next.upgrade());
    EXPECT_EQ (next.readText(), helloText);
    EXPECT_TRUE (eventually ([&]
                             { return p.bridge.linkStatus.load() == LinkStatus::connected; }));
}

TEST (BridgeAudio, DestroyingTheProcessorWithAStreamingClientIsQuick)
{
    auto p = std::make_unique<QuilloryProcessor>();
    p->prepareToPlay (48000.0, 512);
    Client client (portOf (*p));
    {
        AudioThread audio (*p, 0.1f);
        ASSERT_TRUE (client.upgrade());
        ASSERT_TRUE (client.readText());
    }

    const auto start = Clock::now();
    p.reset();
    EXPECT_LT (Clock::now() - start, std::chrono::milliseconds (2000));
    EXPECT_TRUE (client.closedWithin (1000));
}

//==============================================================================
// Where each transport message's block stands in the link's audio stream: the host's signal
// counts its frames, so every audio frame a page receives says which host frame it is, and
// a message's frame must be the number of frames the page received before its block.

namespace
{
/** What a transport message says, or what a block's message would say. */
struct Reported
{
    bool playing = false;
    double bpm = 0.0, ppq = 0.0;
    int num = 4, den = 4;
    std::optional<juce::int64> frame;

    bool sameBlockAs (const Reported& other) const
    {
        return playing == other.playing && std::abs (bpm - other.bpm) < 1.0e-9 && std::abs (ppq - other.ppq) < 1.0e-9
            && num == other.num && den == other.den;
    }
};

std::optional<Reported> transportIn (const std::string& text)
{
    const auto message = juce::JSON::parse (juce::String (text));

    if (message["type"].toString() != "transport")
        return std::nullopt;

    Reported r;
    r.playing = (bool) message["playing"];
    r.bpm = (double) message["bpm"];
    r.ppq = (double) message["ppq"];
    r.num = (int) message["num"];
    r.den = (int) message["den"];

    if (message.hasProperty ("frame"))
        r.frame = (juce::int64) message["frame"];

    return r;
}

/** A page that reads everything on a thread of its own. The host's signal carries each
    frame's number: on the left, and negated on the right (the same on a mono track).
*/
struct CountingPage
{
    CountingPage (int port, bool monoTrack, const std::string& path) : client (port), mono (monoTrack)
    {
        upgraded = client.upgrade ("http://localhost:5173", path);

        if (upgraded)
            reader = std::thread ([this]
                                  { read(); });
    }

    ~CountingPage() { stop(); }

    void stop()
    {
        running = false;

        if (reader.joinable())
            reader.join();
    }

    struct Text
    {
        std::string text;
        size_t framesBefore = 0;
    };

    std::vector<Text> textsSoFar()
    {
        const std::lock_guard<std::mutex> held (mutex);
        return texts;
    }

    juce::int64 lastSource()
    {
        const std::lock_guard<std::mutex> held (mutex);
        return sources.empty() ? -1 : sources.back();
    }

    Client client;
    const bool mono;
    bool upgraded = false;

    // Written by the reader; read by the test after stop() or under the mutex.
    std::mutex mutex;
    std::vector<juce::int64> sources; // the host's number of every frame received, in order
    std::vector<Text> texts;
    int mismatchedFrames = 0;

private:
    void read()
    {
        while (running)
        {
            auto f = client.readFrame (50);

            if (! f)
            {
                if (client.peerClosed)
                    return;

                continue;
            }

            const std::lock_guard<std::mutex> held (mutex);

            if (f->opcode == 1)
                texts.push_back ({ f->payload, sources.size() });

            if (f->opcode != 2)
                continue;

            std::vector<float> samples (f->payload.size() / 4);
            memcpy (samples.data(), f->payload.data(), samples.size() * 4);

            for (size_t i = 0; i + 1 < samples.size(); i += 2)
            {
                sources.push_back ((juce::int64) samples[i]);
                mismatchedFrames += samples[i + 1] == (mono ? samples[i] : -samples[i]) ? 0 : 1;
            }
        }
    }

    std::atomic<bool> running { true };
    std::thread reader;
};

/** The test's host: plays blocks of the counting signal, moves its play head as a script
    says, and keeps what it gave for every block.
*/
struct ScriptedHost
{
    enum class Audio
    {
        delivered,
        notDelivered,
        either
    };

    struct Block
    {
        juce::int64 first = 0; // the host's number of its first frame
        int frames = 0;
        std::optional<Reported> position; // none: the play head gave none
        int page = -1; // the page served while it was processed
        size_t textsBefore = 0; // that page's texts by then
    };

    explicit ScriptedHost (bool monoTrack) : mono (monoTrack)
    {
        if (mono)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (juce::AudioChannelSet::mono());
            layout.outputBuses.add (juce::AudioChannelSet::mono());
            processor.setBusesLayout (layout);
        }

        processor.setPlayHead (&head);
        prepare (48000.0);
        position.playing = true;
        position.bpm = 120.0;
    }

    ~ScriptedHost()
    {
        pages.clear();
        processor.setPlayHead (nullptr);
    }

    void prepare (double newRate)
    {
        rate = newRate;
        processor.prepareToPlay (rate, maxBlockFrames);
    }

    void connect (const std::string& path = "/")
    {
        pages.push_back (std::make_unique<CountingPage> (portOf (processor), mono, path));
    }

    CountingPage& page() { return *pages.back(); }

    /** Blocks of frames each; paced, about ten times faster than real time. */
    void play (int count, int frames = 512, bool paced = true, bool withPosition = true)
    {
        juce::AudioBuffer<float> buffer (mono ? 1 : 2, frames);
        juce::MidiBuffer midi;

        for (int n = 0; n < count; ++n)
        {
            Block block;
            block.first = nextFrame;
            block.frames = frames;

            if (withPosition)
            {
                block.position = position;
                block.position->bpm = std::round (position.bpm * 100.0) / 100.0; // as the message has it
            }

            block.page = (int) pages.size() - 1;
            block.textsBefore = pages.empty() ? 0 : page().textsSoFar().size();
            blocks.push_back (block);

            juce::AudioPlayHead::PositionInfo info;
            info.setIsPlaying (position.playing);
            info.setBpm (position.bpm);
            info.setPpqPosition (position.ppq);
            info.setTimeSignature (juce::AudioPlayHead::TimeSignature { position.num, position.den });
            head.position = withPosition ? juce::Optional<juce::AudioPlayHead::PositionInfo> (info) : juce::nullopt;

            for (int i = 0; i < frames; ++i)
            {
                const auto value = (float) (nextFrame + i);
                buffer.setSample (0, i, value);

                if (! mono)
                    buffer.setSample (1, i, -value);
            }

            processor.processBlock (buffer, midi);
            nextFrame += frames;

            if (position.playing && withPosition)
                position.ppq += frames / rate * position.bpm / 60.0;

            if (paced)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    /** Waits for the page to be told the position of the last block that had one, and keeps
        the message for check(), with what the page must have received of the block's audio.
        Again: a message that comes from now on, however long ago the block was played.
    */
    void hold (Audio audio = Audio::delivered, bool again = false)
    {
        auto index = blocks.size() - 1;

        while (! blocks[index].position)
            --index;

        const auto& block = blocks[index];

        for (size_t i = 0; i < index; ++i)
        {
            if (blocks[i].position && blocks[i].position->sameBlockAs (*block.position))
            {
                ADD_FAILURE() << "the script holds block " << index << ", which a message can't tell from block " << i;
                return;
            }
        }

        const auto pageIndex = (int) pages.size() - 1;
        auto from = block.page == pageIndex ? block.textsBefore : 0;

        if (again)
            from = page().textsSoFar().size();
        std::optional<size_t> found;

        eventually ([&]
                    {
                        const auto texts = page().textsSoFar();

                        for (auto t = from; t < texts.size(); ++t)
                        {
                            if (const auto r = transportIn (texts[t].text); r && r->sameBlockAs (*block.position))
                            {
                                found = t;
                                return true;
                            }
                        }

                        return false; },
                    5000);

        if (! found)
        {
            ADD_FAILURE() << "no transport message told of block " << index;
            return;
        }

        holds.push_back ({ index, pageIndex, *found, audio });
    }

    /** Runs steps while the ring's reader, the bridge's thread, is held: it handles a status
        from the page while the test holds the song lock, so nothing leaves the ring.
    */
    template <typename Steps>
    void withReaderHeld (Steps&& steps)
    {
        auto& bridge = processor.bridge;
        const juce::ScopedLock held (bridge.songLock);
        const auto signal = ! bridge.sharing.load();

        page().client.send (frame (0x1, std::string (R"({"type":"status","sharing":)") + (signal ? "true" : "false") + R"(,"song":"Held"})"));

        // The bridge stores sharing just before it asks for the lock: from then on it waits.
        if (! eventually ([&]
                          { return bridge.sharing.load() == signal; }))
        {
            ADD_FAILURE() << "the bridge never read the status";
            return;
        }

        steps();
    }

    /** While the reader is held: blocks until the ring has no room for another. */
    void fillRing (int frames = 512)
    {
        while (processor.bridge.fifo.getFreeSpace() >= 2 * frames)
            play (1, frames, false);
    }

    /** Plays on until the page has all audio of the last block. */
    void finish()
    {
        play (5);
        hold();
        const auto end = blocks.back().first + blocks.back().frames - 1;
        EXPECT_TRUE (eventually ([&]
                                 { return page().lastSource() >= end; },
                                 5000));
    }

    /** Every transport message a page got against the audio it got. */
    void check()
    {
        for (size_t p = 0; p < pages.size(); ++p)
        {
            auto& page = *pages[p];
            page.stop();
            SCOPED_TRACE ("page " + std::to_string (p));

            const auto& sources = page.sources;
            ASSERT_FALSE (page.texts.empty());
            EXPECT_EQ (page.texts.front().text.rfind (R"({"type": "hello")", 0), 0u);
            EXPECT_EQ (page.mismatchedFrames, 0);
            EXPECT_TRUE (std::adjacent_find (sources.begin(), sources.end(), std::greater_equal<juce::int64>()) == sources.end());

            // The frames the page received before a block's first frame: where the block
            // stands in the stream, whether its audio came or not.
            const auto standing = [&] (const Block& b)
            { return (juce::int64) (std::lower_bound (sources.begin(), sources.end(), b.first) - sources.begin()); };

            juce::int64 previous = 0;
            int transports = 0;

            for (auto& t : page.texts)
            {
                const auto r = transportIn (t.text);

                if (! r)
                    continue;

                ++transports;
                ASSERT_TRUE (r->frame.has_value()) << t.text;
                EXPECT_GE (*r->frame, previous) << t.text;
                previous = *r->frame;

                const auto fits = std::any_of (blocks.begin(), blocks.end(), [&] (const Block& b)
                                               { return b.position && b.position->sameBlockAs (*r) && standing (b) == *r->frame; });
                EXPECT_TRUE (fits) << t.text << " after " << t.framesBefore << " frames";
            }

            EXPECT_GT (transports, 0);

            for (auto& h : holds)
            {
                if (h.page != (int) p)
                    continue;

                const auto& block = blocks[h.block];
                const auto r = transportIn (page.texts[h.text].text);
                EXPECT_EQ (r->frame.value_or (-1), standing (block)) << "block " << h.block << ": " << page.texts[h.text].text;

                const auto came = std::binary_search (sources.begin(), sources.end(), block.first);

                if (h.audio != Audio::either)
                    EXPECT_EQ (came, h.audio == Audio::delivered) << "block " << h.block;
            }
        }
    }

    struct ScriptedPlayHead final : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override { return position; }
        juce::Optional<PositionInfo> position;
    };

    struct Hold
    {
        size_t block;
        int page;
        size_t text;
        Audio audio;
    };

    static constexpr int maxBlockFrames = 1024;

    const bool mono;
    QuilloryProcessor processor;
    ScriptedPlayHead head;
    double rate = 48000.0;
    Reported position; // the play head's next block
    juce::int64 nextFrame = 0;
    std::vector<Block> blocks;
    std::vector<Hold> holds;
    std::vector<std::unique_ptr<CountingPage>> pages;
};
} // namespace

TEST (BridgeTransportFrame, EveryMessageNamesTheStreamFrameOfItsBlock)
{
    using Audio = ScriptedHost::Audio;

    struct Case
    {
        const char* what;
        bool mono;
        std::function<void (ScriptedHost&)> script;
    };

    const Case cases[] = {
        { "playing; the play head jumps back and forth; tempo and meter change", false, [] (ScriptedHost& h)
          {
              h.play (40);
              h.hold();
              h.position.ppq = 2.5;
              h.play (1);
              h.hold();
              h.play (30);
              h.position.ppq = 97.25;
              h.play (1);
              h.hold();
              h.play (30);
              h.position.bpm = 93.5;
              h.play (1);
              h.hold();
              h.position.num = 7;
              h.position.den = 8;
              h.play (1);
              h.hold();
              h.play (30);
          } },
        { "stopped, located while stopped, started again", false, [] (ScriptedHost& h)
          {
              h.play (30);
              h.position.playing = false;
              h.play (1);
              h.hold();
              h.play (60);
              h.position.ppq = 33.0;
              h.play (1);
              h.hold();
              h.play (30);
              h.position.playing = true;
              h.play (1);
              h.hold();
              h.play (30);
          } },
        { "mono, blocks of changing and odd sizes", true, [] (ScriptedHost& h)
          {
              h.play (30, 441);
              h.hold();
              h.play (30, 64);
              h.position.ppq = 1.75;
              h.play (1, 1000);
              h.hold();
              h.play (20, 1000);
              h.play (20, 7);
              h.hold();
          } },
        { "sample-rate changes", false, [] (ScriptedHost& h)
          {
              h.play (40);
              h.hold();
              h.prepare (44100.0);
              h.play (1);
              h.hold (Audio::either);
              h.play (40);
              h.hold();
              h.prepare (96000.0);
              h.play (1, 1024);
              h.hold (Audio::either);
              h.play (40, 1024);
          } },
        { "the ring full while its reader is held: blocks dropped", false, [] (ScriptedHost& h)
          {
              h.play (40);
              h.hold();
              h.withReaderHeld ([&]
                                {
                                    h.fillRing();
                                    h.play (3, 512, false); });
              h.hold (Audio::notDelivered);
              h.play (1);
              h.hold();
              h.play (30);
          } },
        { "audio queued at the old rate and the new skipped at a rate change", false, [] (ScriptedHost& h)
          {
              h.play (40);
              h.hold();
              h.withReaderHeld ([&]
                                {
                                    h.play (20, 512, false);
                                    h.prepare (44100.0);
                                    h.play (20, 512, false); });
              h.hold (Audio::notDelivered);
              h.play (1);
              h.hold();
              h.play (30);
          } },
        { "a host that gives no position for some blocks, and audio skipped after them", false, [] (ScriptedHost& h)
          {
              h.play (40);
              h.hold();
              h.play (20, 512, true, false);
              h.withReaderHeld ([&]
                                {
                                    h.play (10, 512, false, false);
                                    h.prepare (44100.0); });
              h.hold (Audio::either, true);
              h.play (30);
          } },
        { "a page taking over starts again at frame 0", false, [] (ScriptedHost& h)
          {
              h.play (40);
              h.hold();
              h.connect ("/?takeover=1");
              ASSERT_TRUE (h.page().upgraded);
              h.hold (Audio::notDelivered);
              h.play (30);
          } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ScriptedHost host (c.mono);

        // Blocks before any page: the first message names frame 0 for the last of them.
        host.play (20);
        host.connect();
        ASSERT_TRUE (host.page().upgraded);

        c.script (host);
        host.finish();
        host.check();
    }
}

//==============================================================================
// The track the host names: in the hello, the busy hello, and told to the served page.

namespace
{
std::string withMembers (const std::string& message, const std::string& members)
{
    return message.substr (0, message.size() - 1) + ", " + members + "}";
}

/** The next text message that is no transport message. */
std::optional<std::string> nextNonTransport (Client& client)
{
    for (;;)
    {
        auto text = client.readText();

        if (! text || text->rfind (R"({"type": "transport")", 0) != 0)
            return text;
    }
}

const std::string leadVocal = R"("track": {"name": "Lead Vocal", "colour": "#3366cc"})";
} // namespace

TEST (BridgeTrack, TheHelloNamesTheTrackAndTheServedPageIsToldOfEachChange)
{
    RunningBridge bridge;

    Client first (bridge.port());
    ASSERT_TRUE (first.upgrade());
    EXPECT_EQ (first.readText(), helloText); // no track given: none named

    // Each waited for before the next: a change that changes nothing is not told, so the
    // message after it is the next change's.
    const std::pair<std::optional<bridge::Track>, std::string> changes[] = {
        { bridge::Track { "Lead Vocal", "#3366cc" }, R"({"type": "track", "name": "Lead Vocal", "colour": "#3366cc"})" },
        { bridge::Track { "Lead Vocal", "#3366cc" }, "" },
        { bridge::Track { "Lead Vocal", "" }, R"({"type": "track", "name": "Lead Vocal"})" },
        { std::nullopt, R"({"type": "track", "name": ""})" },
        { bridge::Track { "", "#00ff08" }, R"({"type": "track", "name": "", "colour": "#00ff08"})" },
        { bridge::Track { "Lead Vocal", "#3366cc" }, R"({"type": "track", "name": "Lead Vocal", "colour": "#3366cc"})" },
    };

    for (auto& [track, told] : changes)
    {
        bridge.server.setTrack (track);

        if (! told.empty())
            EXPECT_EQ (nextNonTransport (first), told);
    }

    // A page turned away hears of the track too, and the served page of nobody.
    Client busy (bridge.port());
    ASSERT_TRUE (busy.upgrade());
    EXPECT_EQ (busy.readText(), withMembers (helloText, leadVocal + R"(, "busy": true)"));
    busy.close();

    // A change back and forth while the page is not served: the next page's hello has it.
    first.close();
    ASSERT_TRUE (eventually ([&]
                             { return bridge.server.linkStatus.load() == LinkStatus::listening; }));
    bridge.server.setTrack (bridge::Track { "Bass", "" });
    bridge.server.setTrack (bridge::Track { "Lead Vocal", "#3366cc" });

    Client second (bridge.port());
    ASSERT_TRUE (second.upgrade());
    EXPECT_EQ (second.readText(), withMembers (helloText, leadVocal));
    bridge.server.setTrack (bridge::Track { "Bass", "" });
    EXPECT_EQ (nextNonTransport (second), R"({"type": "track", "name": "Bass"})");
}

//==============================================================================
// An instance request: one instance message, then held like a page turned away; never
// served, never a takeover, and the served page doesn't notice it.

TEST (BridgeInstance, AnsweredWithoutServingItOrDisturbingThePage)
{
    ScriptedHost host (false);
    juce::AudioProcessor::TrackProperties track;
    track.name = "Lead Vocal";
    track.colour = juce::Colour (0xFF3366CC);
    host.processor.updateTrackProperties (track);
    const auto port = portOf (host.processor);

    const auto instance = [] (bool busy)
    {
        return R"({"type": "instance", "app": "quillory-session", "version": 1, "host": "Unknown", "sampleRate": 48000.0, "channels": 2, )"
            + leadVocal + R"(, "busy": )" + (busy ? "true" : "false") + "}";
    };

    // Each the way a client asks: a path of its own, the answer, then its close. Nothing
    // comes after the instance message: no hello, no transport, no audio.
    const auto ask = [&] (const std::string& path, bool busy)
    {
        Client client (port);
        ASSERT_TRUE (client.upgrade ("http://localhost:5173", path));
        EXPECT_EQ (client.readText(), instance (busy)) << path;
        client.send (frame (0x8, ""));
        EXPECT_TRUE (client.closedWithoutMoreBytes()) << path;
    };

    const auto refused = [&]
    {
        Client client (port);
        client.send (upgradeRequest ("https://evil.example", "/list-x1?instance=1"));
        EXPECT_EQ (client.readHttpAnswer(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE (client.closedWithoutMoreBytes());
    };

    // Nobody served: the request is not served either, and the window's state stays.
    ask ("/list-k3j9?instance=1", false);
    ask ("/?takeover=1&instance=1", false);
    refused();
    EXPECT_EQ (host.processor.bridge.linkStatus.load(), LinkStatus::listening);
    EXPECT_FALSE (host.processor.bridge.clientConnected.load());

    // A page served while the host plays: requests meanwhile, the audio goes on.
    host.play (20);
    host.connect();
    ASSERT_TRUE (host.page().upgraded);
    host.play (20);

    std::thread asker ([&]
                       {
                           ask ("/list-a?instance=1", true);
                           ask ("/list-b?instance=1&takeover=1", true);
                           refused(); });
    host.play (200);
    asker.join();
    host.finish();

    EXPECT_EQ (host.processor.bridge.linkStatus.load(), LinkStatus::connected);
    auto& page = host.page();
    page.stop();

    // Every frame from its first on, none lost or repeated, and no text but the hello and
    // the transport messages.
    ASSERT_FALSE (page.sources.empty());
    EXPECT_EQ (page.sources.back() - page.sources.front() + 1, (juce::int64) page.sources.size());
    EXPECT_TRUE (std::adjacent_find (page.sources.begin(), page.sources.end(), [] (juce::int64 a, juce::int64 b)
                                     { return b != a + 1; })
                 == page.sources.end());
    EXPECT_EQ (page.mismatchedFrames, 0);

    ASSERT_FALSE (page.texts.empty());
    EXPECT_EQ (page.texts.front().text, withMembers (helloText, leadVocal));

    for (size_t i = 1; i < page.texts.size(); ++i)
        EXPECT_EQ (page.texts[i].text.rfind (R"({"type": "transport")", 0), 0u) << page.texts[i].text;
}
