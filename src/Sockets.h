#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

/** The few socket calls the bridge makes, the same on every platform: a loopback listener,
    non-blocking connections, sends that never raise a signal, "would block" told apart from
    failure, and one poll over many sockets. Every platform difference of the bridge's
    sockets lives in Sockets.cpp; nothing above it knows which system it runs on.

    A Socket is used by one thread at a time, except that another thread may call
    shutdownBoth on a listener to wake a thread polling it (how a stop reaches the server
    thread) while that thread still owns it.
*/
namespace sockets
{
/** A socket descriptor (a SOCKET on Windows, an int elsewhere), -1 when there is none. */
using Handle = std::intptr_t;
inline constexpr Handle invalidHandle = -1;

/** Room for a burst of audio when the host renders faster than real time; the system may
    grant less. A page that stops reading still fills it and is dropped.
*/
inline constexpr int connectionSendBufferBytes = 1 << 20;
inline constexpr int connectionReceiveBufferBytes = 65536;

//==============================================================================
/** Owns one socket and closes it when destroyed. Move-only. */
class Socket
{
public:
    Socket() = default;
    explicit Socket (Handle owned) noexcept : handle (owned) {}
    ~Socket() { close(); }

    Socket (Socket&& other) noexcept : handle (other.handle.exchange (invalidHandle)) {}
    Socket& operator= (Socket&& other) noexcept;

    Socket (const Socket&) = delete;
    Socket& operator= (const Socket&) = delete;

    Handle get() const noexcept { return handle.load(); }
    bool isOpen() const noexcept { return get() != invalidHandle; }

    /** Shuts the socket down both ways and closes it; no effect when none is held. */
    void close() noexcept;

private:
    // Atomic so that another thread may read it to wake a poll (see shutdownBoth).
    std::atomic<Handle> handle { invalidHandle };
};

//==============================================================================
/** A TCP listener on 127.0.0.1 at port (0: one the system picks), non-blocking, with a
    backlog of the system's maximum. On POSIX systems SO_REUSEADDR is set, so that a port
    left in TIME_WAIT by an earlier instance can be listened on again at once; on Windows
    SO_EXCLUSIVEADDRUSE is set before binding, so that no other program can bind the same
    port beside ours. Not open when the port can't be had.
*/
Socket listenOnLoopback (int port);

/** The local port a socket is bound to, or 0. */
int localPort (Handle socket) noexcept;

/** What the listener was given, read back from the system. */
struct ListenerOptions
{
    bool reuseAddress = false; // SO_REUSEADDR
    bool exclusiveAddressUse = false; // SO_EXCLUSIVEADDRUSE (Windows only; false elsewhere)
};

ListenerOptions listenerOptions (Handle listener) noexcept;

/** Wakes any thread polling the socket (a listener reports itself readable) without closing
    it: safe from another thread while the owner still uses the descriptor. On Windows a
    listener can't be woken this way; the owner's poll timeout is what ends its wait there.
*/
void shutdownBoth (Handle socket) noexcept;

//==============================================================================
enum class Status
{
    ok, // bytes were moved (or a connection was taken)
    wouldBlock, // nothing now; try again when the poll says so
    closed, // recv only: the peer ended its side
    failed // the socket is of no further use (or, for accept, the listener can't take one now)
};

struct Transfer
{
    Status status = Status::failed;
    std::size_t bytes = 0; // > 0 only with Status::ok
};

/** Takes one pending connection without waiting. The new socket is non-blocking, sends no
    SIGPIPE where the system would raise one, has Nagle's algorithm off, a send buffer of
    connectionSendBufferBytes and a receive buffer of connectionReceiveBufferBytes.
    Status::wouldBlock when none is pending (or one vanished before it could be taken);
    Status::failed when the system can't take one now (out of descriptors or memory).
*/
Status accept (Handle listener, Socket& accepted);

/** Sends what the system takes at once; never waits and never raises a signal. */
Transfer send (Handle socket, const void* data, std::size_t numBytes) noexcept;

/** Receives what is there, at most maxBytes; never waits. */
Transfer receive (Handle socket, void* buffer, std::size_t maxBytes) noexcept;

//==============================================================================
/** One wait for reading over many sockets (poll, or WSAPoll on Windows). Listeners report
    readable when a connection is pending, connections when data or their end has arrived.
*/
class PollSet
{
public:
    explicit PollSet (std::size_t capacity);
    ~PollSet();

    PollSet (const PollSet&) = delete;
    PollSet& operator= (const PollSet&) = delete;

    void clear() noexcept { count = 0; }
    std::size_t size() const noexcept { return count; }

    /** Adds a socket (at most capacity in all) and returns its index for readiness(). */
    std::size_t add (Handle socket) noexcept;

    /** Waits at most timeoutMs (0: only looks) until one of the sockets is ready. False
        only when the wait itself failed; an interrupted wait counts as nothing ready.
        With no sockets added it returns at once.
    */
    bool wait (int timeoutMs) noexcept;

    enum class Readiness
    {
        none,
        readable, // data, a pending connection, or the peer's end: a receive will tell
        failed // the socket reports an error or is not a socket
    };

    Readiness readiness (std::size_t index) const noexcept;

private:
    struct Entry;
    std::unique_ptr<Entry[]> entries;
    std::size_t capacity = 0, count = 0;
};
} // namespace sockets
