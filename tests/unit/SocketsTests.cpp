// The socket unit on this system: what the bridge relies on from each call (a listener that
// can't be shared, connections that never make the server wait, sends that raise no
// signal, would-block told apart from the end and from failure, a poll that a stop wakes).

#include "Sockets.h"
#include "TestClient.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <future>

using namespace testclient;

namespace
{
bool descriptorFlag (sockets::Handle socket, int command, int flag) { return (::fcntl ((int) socket, command) & flag) != 0; }

int intOption (sockets::Handle socket, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof (value);
    ::getsockopt ((int) socket, level, name, &value, &length);
    return value;
}

/** A listener on a port of the system's choosing, outside the bridge's range (which lies in
    the system's range for such ports), so that no bridge of a later test finds it taken.
*/
sockets::Socket listenOutsideTheBridgesRange()
{
    for (;;)
    {
        auto listener = sockets::listenOnLoopback (0);
        const auto port = sockets::localPort (listener.get());

        if (! listener.isOpen() || port < 47231 || port > 47235)
            return listener;
    }
}

/** A listener and one connection accepted from it. */
struct Connected
{
    Connected()
    {
        listener = listenOutsideTheBridgesRange();
        client.connectTo (sockets::localPort (listener.get()));

        sockets::PollSet poll (1);
        poll.add (listener.get());
        poll.wait (3000);
        status = sockets::accept (listener.get(), server);
    }

    sockets::Socket listener, server;
    sockets::Status status = sockets::Status::failed;
    Client client;
};
} // namespace

TEST (Sockets, TheListenerIsOursAlone)
{
    auto listener = listenOutsideTheBridgesRange();
    ASSERT_TRUE (listener.isOpen());

    const auto port = sockets::localPort (listener.get());
    EXPECT_GT (port, 0);

    const auto options = sockets::listenerOptions (listener.get());
    EXPECT_TRUE (options.reuseAddress); // a port in TIME_WAIT can be listened on again at once
    EXPECT_FALSE (options.exclusiveAddressUse); // a Windows option
    EXPECT_TRUE (descriptorFlag (listener.get(), F_GETFL, O_NONBLOCK));
    EXPECT_TRUE (descriptorFlag (listener.get(), F_GETFD, FD_CLOEXEC));

    // A second listener on the same port is refused while the first holds it, also with
    // address reuse on both; once it is closed, the port is free again.
    EXPECT_FALSE (sockets::listenOnLoopback (port).isOpen());
    listener.close();
    EXPECT_FALSE (listener.isOpen());
    EXPECT_TRUE (sockets::listenOnLoopback (port).isOpen());

    EXPECT_FALSE (sockets::listenOnLoopback (70000).isOpen());
}

TEST (Sockets, AcceptedConnectionsNeverWaitAndCarryTheServersOptions)
{
    Connected c;
    ASSERT_EQ (c.status, sockets::Status::ok);

    const auto s = c.server.get();
    EXPECT_TRUE (descriptorFlag (s, F_GETFL, O_NONBLOCK));
    EXPECT_TRUE (descriptorFlag (s, F_GETFD, FD_CLOEXEC));
    EXPECT_EQ (intOption (s, IPPROTO_TCP, TCP_NODELAY), 1);
    // The system may grant less than asked; at least what the framework's sockets had (it
    // reports twice what it was given).
    EXPECT_GE (intOption (s, SOL_SOCKET, SO_SNDBUF), 2 * 65536);

    // Nobody else waiting: no connection, and no wait.
    sockets::Socket none;
    EXPECT_EQ (sockets::accept (c.listener.get(), none), sockets::Status::wouldBlock);
    EXPECT_FALSE (none.isOpen());
    EXPECT_EQ (sockets::accept (sockets::invalidHandle, none), sockets::Status::failed);

    // Receive: nothing yet, then the bytes, then the peer's end.
    char buffer[16];
    EXPECT_EQ (sockets::receive (s, buffer, sizeof (buffer)).status, sockets::Status::wouldBlock);

    c.client.send ("abc");
    sockets::PollSet poll (1);
    poll.add (s);
    ASSERT_TRUE (poll.wait (3000));
    const auto got = sockets::receive (s, buffer, sizeof (buffer));
    EXPECT_EQ (got.status, sockets::Status::ok);
    EXPECT_EQ (std::string (buffer, got.bytes), "abc");

    c.client.close();
    ASSERT_TRUE (poll.wait (3000));
    EXPECT_EQ (poll.readiness (0), sockets::PollSet::Readiness::readable);
    EXPECT_EQ (sockets::receive (s, buffer, sizeof (buffer)).status, sockets::Status::closed);
}

TEST (Sockets, SendsNeverWaitAndRaiseNoSignal)
{
    Connected c;
    ASSERT_EQ (c.status, sockets::Status::ok);
    c.client.setReceiveBuffer (4096);

    // A peer that doesn't read: the sends fill the buffers and then would block; none waits.
    const std::string chunk (65536, 'x');
    auto last = sockets::Status::ok;
    size_t total = 0;

    for (int i = 0; i < 1000 && last == sockets::Status::ok; ++i)
    {
        const auto sent = sockets::send (c.server.get(), chunk.data(), chunk.size());
        last = sent.status;
        total += sent.bytes;
    }

    EXPECT_EQ (last, sockets::Status::wouldBlock);
    EXPECT_GT (total, 0u);

    // A peer that is gone: the send fails (SIGPIPE would have ended this test program).
    c.client.reset();
    auto afterReset = sockets::Status::ok;
    EXPECT_TRUE (eventually ([&]
                             {
                                 afterReset = sockets::send (c.server.get(), "y", 1).status;
                                 return afterReset == sockets::Status::failed; }));

    EXPECT_EQ (sockets::send (sockets::invalidHandle, "y", 1).status, sockets::Status::failed);
}

TEST (Sockets, OnePollOverManySocketsAndAShutdownWakesIt)
{
    Connected a, b;
    ASSERT_EQ (a.status, sockets::Status::ok);
    ASSERT_EQ (b.status, sockets::Status::ok);

    sockets::PollSet poll (3);
    const auto listenerIndex = poll.add (a.listener.get());
    const auto aIndex = poll.add (a.server.get());
    const auto bIndex = poll.add (b.server.get());
    EXPECT_EQ (poll.add (b.listener.get()), 3u); // past its capacity: not added
    EXPECT_EQ (poll.size(), 3u);

    ASSERT_TRUE (poll.wait (0));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ (poll.readiness (i), sockets::PollSet::Readiness::none) << i;

    // Only what happened is reported: data on one connection, a newcomer on the listener.
    b.client.send ("z");
    Client newcomer (sockets::localPort (a.listener.get()));
    ASSERT_TRUE (eventually ([&]
                             { return poll.wait (100) && poll.readiness (bIndex) != sockets::PollSet::Readiness::none
                                   && poll.readiness (listenerIndex) != sockets::PollSet::Readiness::none; }));
    EXPECT_EQ (poll.readiness (aIndex), sockets::PollSet::Readiness::none);

    // A thread waiting on a listener with a long timeout is woken by a shutdown from another
    // thread (how a stop reaches the server thread), and the listener reports itself.
    auto listener = listenOutsideTheBridgesRange();
    auto waiting = std::async (std::launch::async, [&]
                               {
                                   sockets::PollSet own (1);
                                   own.add (listener.get());
                                   own.wait (60000);
                                   return own.readiness (0); });

    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    sockets::shutdownBoth (listener.get());
    ASSERT_EQ (waiting.wait_for (std::chrono::seconds (20)), std::future_status::ready);
    EXPECT_NE (waiting.get(), sockets::PollSet::Readiness::none);
}
