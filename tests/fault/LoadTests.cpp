// The bridge under load: pages that stop reading while the host renders faster than real
// time, a burst of newcomers beside a streaming page, instances created and destroyed by
// the hundred with pages connected, and every port of the range taken.

#include "FaultSupport.h"

#include <gtest/gtest.h>

using namespace fault;

TEST (Load, PagesThatStopReadingAreDroppedWhileTheHostRendersFast)
{
    QuilloryProcessor p;
    p.prepareToPlay (48000.0, 4096);
    ASSERT_NE (portOf (p), 0);

    const auto descriptorsBefore = openDescriptors();
    const auto threadsBefore = runningThreads();

    AudioThread audio (p, 0.5f, 4096, 0);
    double longestMs = 0;

    // Each stalled page keeps the system's default buffers; none of them reads past its greeting.
    for (int i = 0; i < 3; ++i)
    {
        Page stalled (p.bridge.boundPort.load());
        ASSERT_TRUE (stalled.upgrade());
        ASSERT_TRUE (stalled.readText());
        const auto start = Clock::now();
        ASSERT_TRUE (eventually ([&]
                                 { return isListening (p); },
                                 20000))
            << "stalled page " << i << " was never dropped";
        longestMs = std::max (longestMs, millisecondsSince (start));
    }

    Page next (p.bridge.boundPort.load());
    ASSERT_TRUE (next.upgrade());
    ASSERT_TRUE (next.readText());
    const auto audioPayload = firstAudio (next);
    ASSERT_TRUE (audioPayload.has_value());
    ASSERT_EQ (audioPayload->size() % 8, 0u);
    float firstSample = 0;
    memcpy (&firstSample, audioPayload->data(), sizeof (float));
    EXPECT_EQ (firstSample, 0.5f);
    next.close();
    ASSERT_TRUE (eventually ([&]
                             { return isListening (p); }));

    audio.stop();
    EXPECT_TRUE (eventually ([&]
                             { return openDescriptors() == descriptorsBefore; }));

    figure ("stalled.pages_dropped", 3);
    figure ("stalled.longest_ms_to_drop", longestMs);
    figure ("stalled.descriptor_leak", openDescriptors() - descriptorsBefore);
    (void) threadsBefore;
}

//==============================================================================
TEST (Load, BurstOfNewcomersWhileOnePageStreams)
{
    QuilloryProcessor p;
    p.prepareToPlay (48000.0, 512);
    const auto port = portOf (p);
    ASSERT_NE (port, 0);
    AudioThread audio (p, 0.25f);

    StreamingPage page (port);
    ASSERT_TRUE (page.startStreaming());

    // Newcomers of every kind at once: busy upgrades, preflights, heads cut short, pages
    // that connect and close, and two that connect and say nothing until they give up.
    constexpr int busyPages = 40;
    std::vector<std::unique_ptr<Page>> newcomers;

    for (int i = 0; i < busyPages; ++i)
    {
        newcomers.push_back (std::make_unique<Page> (port));
        newcomers.back()->send (upgradeRequest());
    }

    for (int i = 0; i < 20; ++i)
    {
        Page preflight (port);
        preflight.send ("OPTIONS / HTTP/1.1\r\nOrigin: http://localhost:5173\r\n\r\n");
        Page cut (port);
        cut.send (upgradeRequest().substr (0, 40));
        Page silent (port);
    }

    std::vector<std::unique_ptr<Page>> mute;
    for (int i = 0; i < 2; ++i)
        mute.push_back (std::make_unique<Page> (port));

    int busyGreetings = 0;
    for (auto& c : newcomers)
    {
        const auto answer = c->readHttpAnswer (15000);
        const auto hello = c->readText (5000);
        if (answer == upgradeAnswer && hello && hello->find ("\"busy\": true}") != std::string::npos)
            ++busyGreetings;
        c->close();
    }

    // The silent ones don't hold the bridge up; they are refused once their time is up.
    int refusedMute = 0;
    for (auto& c : mute)
        if (c->readHttpAnswer (5000).rfind ("HTTP/1.1 403 Forbidden\r\n", 0) == 0)
            ++refusedMute;
    mute.clear();

    // After the burst the page is still served and its audio keeps coming.
    const auto before = page.messages();
    EXPECT_TRUE (eventually ([&]
                             { return page.messages() > before + 50; },
                             10000));
    EXPECT_TRUE (isConnected (p));
    page.stopReading();

    EXPECT_EQ (busyGreetings, busyPages);
    EXPECT_EQ (refusedMute, 2);
    EXPECT_FALSE (page.closed.load());
    // No newcomer is waited for; a pass now and then may be late on a busy machine.
    EXPECT_LT (page.longestGapMs, 500.0);
    EXPECT_TRUE (page.wholeFrames);

    for (auto& text : page.texts)
        EXPECT_EQ (text.find ("taken"), std::string::npos) << text;

    figure ("burst.newcomers", busyPages + 60 + 2);
    figure ("burst.busy_greetings", busyGreetings);
    figure ("burst.audio_messages_to_streaming_page", page.messages());
    figure ("burst.longest_audio_gap_ms", page.longestGapMs);
}

//==============================================================================
TEST (Load, HundredInstancesDestroyedWithPagesConnected)
{
    const auto instances = countFromEnvironment ("QUILLORY_INSTANCE_CYCLES", 100);

    // One instance first, so that what the framework creates once is counted in the baseline.
    std::make_unique<QuilloryProcessor>().reset();
    const auto descriptorsBefore = openDescriptors();
    const auto threadsBefore = runningThreads();

    double longestMs = 0, totalMs = 0;
    int closedPages = 0;

    for (int i = 0; i < instances; ++i)
    {
        auto p = std::make_unique<QuilloryProcessor>();
        p->prepareToPlay (48000.0, 512);
        ASSERT_NE (portOf (*p), 0);

        Page page (p->bridge.boundPort.load());
        {
            AudioThread audio (*p, 0.1f);
            ASSERT_TRUE (page.upgrade());
            ASSERT_TRUE (page.readText());
            if (i % 2 == 0)
                ASSERT_TRUE (firstAudio (page).has_value());
        }

        // Every third instance also has a newcomer halfway through its request.
        Page newcomer;
        if (i % 3 == 0)
        {
            connectClient (newcomer, p->bridge.boundPort.load());
            newcomer.send ("GET / HTTP/1.1\r\n");
        }

        const auto start = Clock::now();
        p.reset();
        const auto ms = millisecondsSince (start);

        EXPECT_LT (ms, 2000.0) << "instance " << i;
        longestMs = std::max (longestMs, ms);
        totalMs += ms;

        if (page.closedWithin (1000))
            ++closedPages;
    }

    EXPECT_EQ (closedPages, instances);
    EXPECT_TRUE (eventually ([&]
                             { return openDescriptors() == descriptorsBefore && runningThreads() == threadsBefore; }));

    figure ("instances.destroyed_with_page", instances);
    figure ("instances.longest_destruction_ms", longestMs);
    figure ("instances.mean_destruction_ms", totalMs / instances);
    figure ("instances.descriptor_leak", openDescriptors() - descriptorsBefore);
    figure ("instances.thread_leak", runningThreads() - threadsBefore);
}

TEST (Load, AllFivePortsHeldByInstancesThenFreed)
{
    if (const auto held = testclient::heldBridgePort(); held != 0)
        GTEST_SKIP() << "port " << held << " is held by another program: this test needs 47231-47235 free";

    std::vector<std::unique_ptr<QuilloryProcessor>> holders;

    for (int i = 0; i < 5; ++i)
    {
        holders.push_back (std::make_unique<QuilloryProcessor>());
        EXPECT_EQ (portOf (*holders.back()), 47231 + i);
    }

    {
        QuilloryProcessor sixth;
        EXPECT_TRUE (eventually ([&]
                                 { return sixth.bridge.linkStatus.load() == LinkStatus::noPort; }));
        EXPECT_TRUE (eventually ([&]
                                 { return ! sixth.bridge.isThreadRunning(); }));
    }

    // A page on the middle port goes with its instance; the port is free for the next one.
    {
        Page page (47233);
        ASSERT_TRUE (page.upgrade());
        holders[2].reset();
        EXPECT_TRUE (page.closedWithin (1000));
    }

    {
        QuilloryProcessor next;
        EXPECT_EQ (portOf (next), 47233);
        Page page (47233);
        EXPECT_TRUE (page.upgrade());
        EXPECT_TRUE (page.readText());
    }

    holders.clear();
    QuilloryProcessor first;
    EXPECT_EQ (portOf (first), 47231);
}
