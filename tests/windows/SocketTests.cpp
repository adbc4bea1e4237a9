// The bridge's socket unit as the Windows build compiles it (Winsock), run under Wine: the
// listener's exclusive-address option read back with getsockopt (Wine never lets a second
// socket bind a port whatever the options, so the option itself is what can be checked),
// and connections that never make the server wait.
//
// Prints each case and ends like Python's unittest ("Ran N tests", "OK" or "FAILED
// (failures=K)"), which scripts/test-windows.sh counts.

#include "Sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{
int failures = 0;
bool currentFailed = false;

void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::printf ("    failed: %s\n", what);
        currentFailed = true;
    }
}

/** A plain blocking Winsock client connected to 127.0.0.1:port. */
SOCKET connectTo (int port)
{
    const auto s = ::socket (AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((unsigned short) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (::connect (s, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::closesocket (s);
        return INVALID_SOCKET;
    }

    return s;
}

/** Takes the pending connection, polling the listener for up to a second. */
sockets::Status acceptWithin (sockets::Handle listener, sockets::Socket& accepted)
{
    sockets::PollSet poll (1);
    poll.add (listener);

    if (! poll.wait (1000) || poll.readiness (0) != sockets::PollSet::Readiness::readable)
        return sockets::Status::failed;

    return sockets::accept (listener, accepted);
}

void listenerIsExclusive()
{
    const auto listener = sockets::listenOnLoopback (0);
    check (listener.isOpen(), "a listener on a port the system picks");

    const auto options = sockets::listenerOptions (listener.get());
    check (options.exclusiveAddressUse, "SO_EXCLUSIVEADDRUSE reads back as set");
    check (! options.reuseAddress, "SO_REUSEADDR reads back as not set");

    // Read with Winsock directly too, not only through the unit's own reader.
    BOOL exclusive = FALSE;
    int length = sizeof (exclusive);
    check (::getsockopt ((SOCKET) listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*> (&exclusive), &length) == 0 && exclusive,
           "getsockopt (SO_EXCLUSIVEADDRUSE) on the listener");
}

void aTakenPortIsNotListenedOnAgain()
{
    const auto first = sockets::listenOnLoopback (0);
    const auto port = sockets::localPort (first.get());
    check (port > 0, "the first listener's port");
    check (! sockets::listenOnLoopback (port).isOpen(), "a second listener on the same port is refused");
}

void connectionsNeverWait()
{
    const auto listener = sockets::listenOnLoopback (0);
    const auto client = connectTo (sockets::localPort (listener.get()));
    check (client != INVALID_SOCKET, "a client connects");

    sockets::Socket connection;
    check (acceptWithin (listener.get(), connection) == sockets::Status::ok, "the listener's poll and accept take it");

    // Nothing sent yet: a receive that would wait says so instead (FIONBIO, WSAEWOULDBLOCK).
    char byte = 0;
    check (sockets::receive (connection.get(), &byte, 1).status == sockets::Status::wouldBlock, "a receive with nothing there does not wait");

    // A client that never reads: sends go on until the buffers are full, then report that
    // they would block; none of them waits.
    std::vector<char> chunk (1 << 16, 'x');
    size_t sent = 0;
    auto status = sockets::Status::ok;

    while (status == sockets::Status::ok && sent < (size_t) 256 << 20)
    {
        const auto result = sockets::send (connection.get(), chunk.data(), chunk.size());
        status = result.status;
        sent += result.bytes;
    }

    check (status == sockets::Status::wouldBlock, "sends to a client that doesn't read end in 'would block'");
    check (sent >= (size_t) sockets::connectionSendBufferBytes / 2, "the send buffer took a burst first");

    // The client's end is seen by the poll and read as the end.
    ::closesocket (client);
    sockets::PollSet poll (1);
    poll.add (connection.get());
    check (poll.wait (1000) && poll.readiness (0) != sockets::PollSet::Readiness::none, "the client's end wakes the poll");

    auto ended = false;

    for (int i = 0; i < 100 && ! ended; ++i)
    {
        const auto result = sockets::receive (connection.get(), &byte, 1);
        ended = result.status == sockets::Status::closed || result.status == sockets::Status::failed;

        if (result.status == sockets::Status::wouldBlock)
            Sleep (10);
    }

    check (ended, "a receive after the client's end reports it");
}
} // namespace

int main()
{
    const std::vector<std::pair<const char*, std::function<void()>>> tests {
        { "the listener is exclusive", listenerIsExclusive },
        { "a taken port is not listened on again", aTakenPortIsNotListenedOnAgain },
        { "connections never wait", connectionsNeverWait },
    };

    for (const auto& [name, test] : tests)
    {
        currentFailed = false;
        test();
        std::printf ("%s ... %s\n", name, currentFailed ? "FAIL" : "ok");
        failures += currentFailed ? 1 : 0;
    }

    std::printf ("\nRan %d tests\n\n", (int) tests.size());

    if (failures == 0)
        std::printf ("OK\n");
    else
        std::printf ("FAILED (failures=%d)\n", failures);

    std::fflush (stdout);
    return failures == 0 ? 0 : 1;
}
