// Every thread of an instance at work at once, as a busy session in a host has them: the
// audio thread streaming, another thread automating both parameters, the editor's timer
// and paint on the message thread, pages connecting, taking over and leaving, and at the
// end the instance destroyed while a page is connected. Run under ThreadSanitizer this is
// what shows a data race between them; in the normal build it shows that nothing stalls.

#include "FaultSupport.h"
#include "PluginEditor.h"

#include <gtest/gtest.h>

#include <random>

using namespace fault;

namespace
{
/** Pages one after another: each streams for a while, tells its status, and ends its way. */
void pagesComingAndGoing (int port, std::atomic<bool>& running, std::atomic<long>& audioMessages, std::atomic<int>& pages)
{
    std::mt19937 random (11);

    while (running)
    {
        Page page (port);

        // Right after the previous page ended the bridge may not have noticed yet, and
        // turns this one away as busy: try again.
        const auto hello = page.upgrade() ? page.readText (2000) : std::nullopt;

        if (! hello || hello->find ("\"busy\"") != std::string::npos)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            continue;
        }

        ++pages;
        const auto until = Clock::now() + std::chrono::milliseconds (100 + random() % 200);

        for (int n = 0; running && Clock::now() < until; ++n)
        {
            auto f = page.readFrame (100);

            if (! f)
            {
                if (page.peerClosed)
                    break; // taken over
                continue;
            }

            if (f->opcode == 2)
                ++audioMessages;

            if (n % 20 == 0)
                page.send (frame (0x1, "{\"type\":\"status\",\"sharing\":" + std::string (n % 40 == 0 ? "true" : "false")
                                           + ",\"song\":\"Song " + std::to_string (n) + "\"}"));
            if (n % 50 == 25)
                page.send (frame (0x9, "are you there"));
        }

        switch (random() % 3)
        {
            case 0: page.send (frame (0x8, "")); break;
            case 1: page.reset(); break;
            default: break;
        }
    }
}

/** Newcomers beside the served page: most are turned away busy, some take over. */
void newcomers (int port, std::atomic<bool>& running, std::atomic<int>& busy, std::atomic<int>& takeovers)
{
    for (int n = 0; running; ++n)
    {
        Page c (port);
        const bool takeover = n % 7 == 6;

        if (c.upgrade ("https://quillory.app", takeover ? "/?takeover=1" : "/"))
        {
            if (auto hello = c.readText (2000); hello && hello->find ("\"busy\"") != std::string::npos)
                ++busy;
            else if (takeover)
            {
                ++takeovers;
                c.readFrame (200);
            }
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (30));
    }
}
} // namespace

TEST (Threads, StreamingAutomationEditorAndPagesAtOnce)
{
    const auto seconds = countFromEnvironment ("QUILLORY_THREAD_TEST_SECONDS", 4);

    auto p = std::make_unique<QuilloryProcessor>();
    p->prepareToPlay (48000.0, 256);
    const auto port = portOf (*p);
    ASSERT_NE (port, 0);

    std::unique_ptr<juce::AudioProcessorEditor> editor (p->createEditor());
    ASSERT_NE (dynamic_cast<QuilloryEditor*> (editor.get()), nullptr);

    std::atomic<bool> running { true };
    std::atomic<long> audioMessages { 0 }, automationSteps { 0 };
    std::atomic<int> pages { 0 }, busy { 0 }, takeovers { 0 };

    {
        AudioThread audio (*p, 0.3f, 256, 1000);

        std::thread automation ([&]
        {
            auto* gain = p->parameters.getParameter ("sendGain");
            auto* mute = p->parameters.getParameter ("sendMute");

            for (int n = 0; running; ++n)
            {
                gain->setValueNotifyingHost ((float) (n % 100) / 99.0f);
                if (n % 10 == 0)
                    mute->setValueNotifyingHost (n % 20 == 0 ? 1.0f : 0.0f);
                ++automationSteps;
                std::this_thread::sleep_for (std::chrono::microseconds (500));
            }
        });

        std::thread pageThread (pagesComingAndGoing, port, std::ref (running), std::ref (audioMessages), std::ref (pages));
        std::thread newcomerThread (newcomers, port, std::ref (running), std::ref (busy), std::ref (takeovers));

        // The message thread: the editor's 30 Hz timer takes the meter, and the window is
        // painted now and then as a host would while it is on screen.
        const auto until = Clock::now() + std::chrono::seconds (seconds);
        int snapshots = 0;

        while (Clock::now() < until)
        {
            pumpMessages (40);
            auto image = editor->createComponentSnapshot (editor->getLocalBounds());
            snapshots += image.isValid() ? 1 : 0;
        }

        running = false;
        automation.join();
        pageThread.join();
        newcomerThread.join();

        EXPECT_GT (snapshots, 0);
        EXPECT_GT (audioMessages.load(), 0);
        EXPECT_GT (pages.load(), 1);
        EXPECT_GT (busy.load(), 0);
        EXPECT_GT (automationSteps.load(), 0);
        figure ("threads.pages", pages.load());
        figure ("threads.busy_newcomers", busy.load());
        figure ("threads.takeovers", takeovers.load());
        figure ("threads.audio_messages", audioMessages.load());
        figure ("threads.automation_steps", automationSteps.load());

        // A page is connected and streaming when the host closes the window and removes the
        // instance (the audio thread has stopped by then, as hosts stop it first).
        ASSERT_TRUE (eventually ([&] { return isListening (*p); }));
    }

    Page last (port);
    ASSERT_TRUE (last.upgrade());
    ASSERT_TRUE (last.readText());
    ASSERT_TRUE (eventually ([&] { return isConnected (*p); }));

    editor.reset();
    pumpMessages (10);

    const auto start = Clock::now();
    p.reset();
    EXPECT_LT (millisecondsSince (start), 2000.0);
    EXPECT_TRUE (last.closedWithin (1000));
}
