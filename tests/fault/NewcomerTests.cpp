// Connections that arrive beside a served page and say nothing (a port scanner, a crashed
// client, a browser's speculative connection): the page's audio keeps flowing, the bridge
// holds at most 16 of them besides the page, and a takeover is not held up by them.

#include "FaultSupport.h"

#include <gtest/gtest.h>

#include <deque>

using namespace fault;

namespace
{
std::string statusLineOf (const std::string& answer) { return answer.substr (0, answer.find ("\r\n")); }

constexpr int pendingAtMost = 16; // newcomers the bridge holds besides the page

struct Answers
{
    int refused = 0; // 403 once their time was up
    int closedUnanswered = 0; // closed without a byte, to make room for a later one
    int other = 0;
};

/** Reads, in arrival order, what each silent newcomer got: the newest ones are refused when
    their time is up, the older ones were closed without an answer when later ones came.
*/
Answers answersOf (std::vector<std::unique_ptr<Page>>& silent, std::vector<std::string>& lines)
{
    Answers answers;

    for (auto& c : silent)
    {
        const auto answer = c->readHttpAnswer (6000);
        const auto line = statusLineOf (answer);
        lines.push_back (line);

        if (line == "HTTP/1.1 403 Forbidden" && c->closedWithoutMoreBytes (3000))
            ++answers.refused;
        else if (answer.empty() && c->peerClosed)
            ++answers.closedUnanswered;
        else
            ++answers.other;
    }

    return answers;
}
} // namespace

TEST (Newcomers, SilentOnesNeverHoldUpTheServedPage)
{
    QuilloryProcessor p;
    p.prepareToPlay (48000.0, 512);
    const auto port = portOf (p);
    ASSERT_NE (port, 0);
    AudioThread audio (p, 0.25f);

    StreamingPage page (port);
    ASSERT_TRUE (page.startStreaming());

    // The page alone, for comparison, as long as the newcomers below take.
    page.restartGaps();
    std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    const auto alone = page.longestGap();

    const struct
    {
        const char* name;
        int count;
        int spacingMs;
    } arrivals[] = {
        { "one_after_another", 50, 20 },
        { "at_once", 20, 0 },
    };

    for (auto& a : arrivals)
    {
        page.restartGaps();

        std::vector<std::unique_ptr<Page>> silent;
        for (int i = 0; i < a.count; ++i)
        {
            silent.push_back (std::make_unique<Page> (port));
            if (a.spacingMs > 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (a.spacingMs));
        }

        std::vector<std::string> lines;
        const auto answers = answersOf (silent, lines);
        const auto gap = page.longestGap();

        // Every arrival beyond 16 closed the oldest one waiting; the 16 last were refused.
        EXPECT_EQ (answers.refused, pendingAtMost) << a.name;
        EXPECT_EQ (answers.closedUnanswered, a.count - pendingAtMost) << a.name;
        EXPECT_EQ (answers.other, 0) << a.name;

        for (int i = 0; i < a.count; ++i)
            EXPECT_EQ (lines[(size_t) i].empty(), i < a.count - pendingAtMost) << a.name << " newcomer " << i << ": " << lines[(size_t) i];

        // A few service passes at most; a generous bound for a busy machine (a newcomer used
        // to hold the page up for 2000 ms).
        EXPECT_LT (gap, 500.0) << a.name;

        figure (std::string ("newcomers.") + a.name + ".silent_newcomers", a.count);
        figure (std::string ("newcomers.") + a.name + ".longest_audio_gap_ms", gap);
    }

    page.stopReading();
    EXPECT_FALSE (page.closed.load());
    EXPECT_TRUE (isConnected (p));
    figure ("newcomers.page_alone.longest_audio_gap_ms", alone);
}

TEST (Newcomers, ThousandSilentConnectionsAgainstAStreamingPage)
{
    const auto connections = countFromEnvironment ("QUILLORY_SILENT_CONNECTIONS", 1000);

    QuilloryProcessor p;
    p.prepareToPlay (48000.0, 512);
    const auto port = portOf (p);
    ASSERT_NE (port, 0);
    CountingAudio audio (p);

    StreamingPage page (port, true);
    ASSERT_TRUE (page.startStreaming());
    ASSERT_EQ (connectionsHeldOnPort (port), 1); // the page

    // The test keeps its latest 64 connections open; the bridge may hold 16 of them.
    constexpr size_t keptOpen = 64;
    std::deque<std::unique_ptr<Page>> open;
    int mostHeld = 0;
    const auto start = Clock::now();
    page.restartGaps();

    for (int i = 0; i < connections; ++i)
    {
        open.push_back (std::make_unique<Page> (port));
        if (open.size() > keptOpen)
            open.pop_front();

        mostHeld = std::max (mostHeld, connectionsHeldOnPort (port));
    }

    const auto seconds = millisecondsSince (start) / 1000.0;

    // Those still waiting go at the end of their time, the rest with the test's side.
    EXPECT_TRUE (eventually ([&]
                             {
                                 mostHeld = std::max (mostHeld, connectionsHeldOnPort (port));
                                 return connectionsHeldOnPort (port) == 1; },
                             6000));
    open.clear();

    // Every block the host played reached the page, in order: the ring never overflowed.
    audio.stop();
    EXPECT_TRUE (eventually ([&]
                             { return page.lastSample() == audio.lastValue.load(); }));
    const auto gap = page.longestGap();
    page.stopReading();

    EXPECT_EQ (page.skips(), 0);
    EXPECT_FALSE (page.closed.load());
    EXPECT_LE (mostHeld, pendingAtMost + 1);

    page.client.close();
    EXPECT_TRUE (eventually ([&]
                             { return connectionsHeldOnPort (port) == 0 && isListening (p); }));

    figure ("silent_connections.opened", connections);
    figure ("silent_connections.seconds", seconds);
    figure ("silent_connections.most_held_at_once", mostHeld);
    figure ("silent_connections.skipped_audio_runs", page.skips());
    figure ("silent_connections.longest_audio_gap_ms", gap);
    figure ("silent_connections.held_after", connectionsHeldOnPort (port));
}

TEST (Newcomers, TakeoverIsNotHeldUpBySilentOnes)
{
    QuilloryProcessor p;
    p.prepareToPlay (48000.0, 512);
    const auto port = portOf (p);
    ASSERT_NE (port, 0);
    AudioThread audio (p, 0.25f);

    StreamingPage first (port);
    ASSERT_TRUE (first.startStreaming());

    std::vector<std::unique_ptr<Page>> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back (std::make_unique<Page> (port));

    // The takeover's request in two pieces; the second completes it.
    Page second (port);
    const auto request = upgradeRequest ("http://localhost:5173", "/?takeover=1");
    ASSERT_TRUE (second.send (request.substr (0, request.size() / 2)));
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_TRUE (isConnected (p));

    const auto start = Clock::now();
    ASSERT_TRUE (second.send (request.substr (request.size() / 2)));
    EXPECT_EQ (second.readHttpAnswer(), upgradeAnswer);
    const auto hello = second.readText();
    const auto handedOverMs = millisecondsSince (start);

    ASSERT_TRUE (hello.has_value());
    EXPECT_EQ (hello->find ("busy"), std::string::npos) << *hello;
    EXPECT_EQ (hello->rfind (R"({"type": "hello")", 0), 0u) << *hello;
    EXPECT_TRUE (second.readText().has_value()); // the transport message

    EXPECT_TRUE (eventually ([&]
                             { return first.closed.load(); }));
    first.stopReading();
    const auto texts = first.receivedTexts();
    ASSERT_FALSE (texts.empty());
    EXPECT_EQ (texts.back(), R"({"type":"taken"})");
    EXPECT_TRUE (isConnected (p));

    // A newcomer used to be read to its end before the next: these three would have held the
    // takeover up for 2000 ms each.
    EXPECT_LT (handedOverMs, 500.0);

    // The silent ones were left alone, and are refused at the end of their time as always.
    std::vector<std::string> lines;
    EXPECT_EQ (answersOf (silent, lines).refused, 3);

    figure ("takeover.ms_from_complete_request_to_hello", handedOverMs);
}
