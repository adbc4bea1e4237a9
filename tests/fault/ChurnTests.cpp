// Thousands of pages coming and going, each ending its connection another way, while the
// host plays: afterwards a normal page is served and nothing of theirs is left behind in
// the process (descriptors, threads).

#include "FaultSupport.h"

#include <gtest/gtest.h>

#include <array>

using namespace fault;

namespace
{
enum class Ending
{
    closeFrame,     // upgraded, then a WebSocket close frame
    tcpClose,       // upgraded, then an orderly TCP close
    reset,          // upgraded, then a reset
    headCutShort,   // half a request, then a close
    headCutByReset, // half a request, then a reset
    preflight,      // a preflight, answered and closed
    refusedOrigin,  // an upgrade from a page that may not connect
    silentClose,    // connected and closed without a byte
    numEndings
};

const char* const endingNames[] = { "close-frame", "tcp-close", "reset", "head-cut-short", "head-cut-by-reset",
                                     "preflight", "refused-origin", "silent-close" };

/** One page's visit; false when the bridge did not answer as it should. */
bool visit (QuilloryProcessor& p, Ending ending)
{
    const auto port = p.bridge.boundPort.load();
    Page client (port);

    switch (ending)
    {
        case Ending::closeFrame:
            if (! client.upgrade() || ! client.readText())
                return false;
            client.send (frame (0x8, "\x03\xe8"));
            return client.closedWithin (3000) && soon ([&] { return isListening (p); });

        case Ending::tcpClose:
        case Ending::reset:
            if (! client.upgrade() || ! client.readText())
                return false;
            if (ending == Ending::reset)
                client.reset();
            else
                client.close();
            return soon ([&] { return isListening (p); });

        case Ending::headCutShort:
        case Ending::headCutByReset:
        {
            const auto request = upgradeRequest();
            client.send (request.substr (0, request.size() / 2));
            if (ending == Ending::headCutByReset)
                client.reset();
            return true;
        }

        case Ending::preflight:
            client.send ("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://quillory.app\r\n"
                         "Access-Control-Request-Method: GET\r\n\r\n");
            return client.readHttpAnswer().rfind ("HTTP/1.1 204 ", 0) == 0;

        case Ending::refusedOrigin:
            client.send (upgradeRequest ("https://elsewhere.example"));
            return client.readHttpAnswer().rfind ("HTTP/1.1 403 ", 0) == 0;

        case Ending::silentClose:
        case Ending::numEndings:
            return true;
    }

    return true;
}

/** A page served as usual: greeting, transport, then the host's audio. */
bool servedNormally (QuilloryProcessor& p)
{
    Page client (p.bridge.boundPort.load());
    const auto served = client.upgrade() && client.readText() && client.readText() && firstAudio (client).has_value();
    client.close();
    return served && eventually ([&] { return isListening (p); });
}
} // namespace

TEST (Churn, ConnectDisconnectCyclesWithMixedEndingsLeaveNothingBehind)
{
    const auto cycles = countFromEnvironment ("QUILLORY_CHURN_CYCLES", 10000);

    QuilloryProcessor p;
    p.prepareToPlay (48000.0, 512);
    ASSERT_NE (portOf (p), 0);
    AudioThread audio (p, 0.25f);

    // One page first, so that whatever the framework sets up once is there before counting.
    ASSERT_TRUE (servedNormally (p));
    const auto descriptorsBefore = openDescriptors();
    const auto threadsBefore = runningThreads();

    std::array<int, (size_t) Ending::numEndings> counts {};
    int failures = 0;
    const auto start = Clock::now();

    for (int cycle = 0; cycle < cycles && failures < 10; ++cycle)
    {
        const auto ending = (Ending) (cycle % (int) Ending::numEndings);

        if (visit (p, ending))
            ++counts[(size_t) ending];
        else
            ADD_FAILURE() << "cycle " << cycle << " (" << endingNames[(int) ending] << ") was not answered as expected",
                ++failures;
    }

    const auto seconds = millisecondsSince (start) / 1000.0;

    // The last visits may still be in the bridge's hands; a normal page comes after them.
    EXPECT_TRUE (servedNormally (p));
    EXPECT_TRUE (eventually ([&] { return openDescriptors() == descriptorsBefore && runningThreads() == threadsBefore; }));

    int total = 0;
    for (int e = 0; e < (int) Ending::numEndings; ++e)
    {
        figure (std::string ("churn.cycles.") + endingNames[e], counts[(size_t) e]);
        total += counts[(size_t) e];
    }

    EXPECT_EQ (total, cycles);
    figure ("churn.cycles", total);
    figure ("churn.seconds", seconds);
    figure ("churn.descriptor_leak", openDescriptors() - descriptorsBefore);
    figure ("churn.thread_leak", runningThreads() - threadsBefore);
}
