#include "Sockets.h"

// The one place with platform branches for the bridge's sockets: Winsock on Windows, BSD
// sockets everywhere else (Linux, macOS and the BSDs differ only in the few flags below).

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <climits>

namespace sockets
{
namespace
{
#if defined(_WIN32)
    using Native = SOCKET;
    using OptionLength = int;
    using PollEntry = WSAPOLLFD;
    constexpr short readEvents = POLLRDNORM;

    Native native (Handle h) noexcept { return h == invalidHandle ? INVALID_SOCKET : (Native) h; }
    Handle handleOf (Native s) noexcept { return s == INVALID_SOCKET ? invalidHandle : (Handle) s; }

    /** Winsock works only after WSAStartup in the process. The framework's sockets call it on
        their first use, but the bridge doesn't use them: it is called here, once, by whichever
        thread comes first (a function-local static is initialised exactly once). It is never
        undone: the host may use Winsock itself, and the count WSAStartup keeps is per process.
    */
    bool startUp() noexcept
    {
        static const bool started = []
        {
            WSADATA data;
            return WSAStartup (MAKEWORD (2, 2), &data) == 0;
        }();

        return started;
    }

    int lastError() noexcept { return WSAGetLastError(); }
    bool isWouldBlock (int error) noexcept { return error == WSAEWOULDBLOCK || error == WSAEINTR; }

    // A connection that went away between its arrival and accept: take the next one.
    bool acceptMayRetry (int error) noexcept { return isWouldBlock (error) || error == WSAECONNRESET; }

    Native newStreamSocket() noexcept { return ::socket (AF_INET, SOCK_STREAM, IPPROTO_TCP); }

    bool setNonBlocking (Native s) noexcept
    {
        u_long one = 1;
        return ::ioctlsocket (s, (long) FIONBIO, &one) == 0;
    }

    void closeNative (Native s) noexcept
    {
        ::shutdown (s, SD_BOTH);
        ::closesocket (s);
    }

    void shutdownNative (Native s) noexcept { ::shutdown (s, SD_BOTH); }

    int pollNative (PollEntry* entries, std::size_t count, int timeoutMs) noexcept
    {
        return ::WSAPoll (entries, (ULONG) count, timeoutMs) == SOCKET_ERROR ? -1 : 0;
    }

    int sendNative (Native s, const void* data, std::size_t numBytes) noexcept
    {
        // Windows raises no signal for a connection whose peer has gone; the send fails.
        return ::send (s, static_cast<const char*> (data), (int) std::min (numBytes, (std::size_t) INT_MAX), 0);
    }

    int receiveNative (Native s, void* buffer, std::size_t maxBytes) noexcept
    {
        return ::recv (s, static_cast<char*> (buffer), (int) std::min (maxBytes, (std::size_t) INT_MAX), 0);
    }

    bool isFailedResult (int result) noexcept { return result == SOCKET_ERROR; }
#else
    using Native = int;
    using OptionLength = socklen_t;
    using PollEntry = pollfd;
    constexpr short readEvents = POLLIN;

    Native native (Handle h) noexcept { return (Native) h; }
    Handle handleOf (Native s) noexcept { return s < 0 ? invalidHandle : (Handle) s; }

    bool startUp() noexcept { return true; }

    int lastError() noexcept { return errno; }
    bool isWouldBlock (int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

    // A connection that went away between its arrival and accept, or a network error that
    // Linux reports on accept for the new connection: take the next one.
    bool acceptMayRetry (int error) noexcept
    {
        return isWouldBlock (error) || error == ECONNABORTED || error == EPROTO || error == EPERM
            || error == ENETDOWN || error == ENETUNREACH || error == EHOSTUNREACH || error == EOPNOTSUPP;
    }

    bool setNonBlocking (Native s) noexcept
    {
        const auto flags = ::fcntl (s, F_GETFL, 0);
        return flags >= 0 && ::fcntl (s, F_SETFL, flags | O_NONBLOCK) == 0;
    }

    /** Non-blocking, and not inherited by programs the host starts: a child holding the
        listener would keep the port after the plug-in is gone.
    */
    bool prepareDescriptor (Native s) noexcept
    {
        ::fcntl (s, F_SETFD, FD_CLOEXEC);
        return setNonBlocking (s);
    }

    Native newStreamSocket() noexcept
    {
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
        return ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
        const auto s = ::socket (AF_INET, SOCK_STREAM, 0);

        if (s >= 0 && ! prepareDescriptor (s))
        {
            ::close (s);
            return -1;
        }

        return s;
#endif
    }

    void closeNative (Native s) noexcept
    {
        ::shutdown (s, SHUT_RDWR);
        ::close (s);
    }

    void shutdownNative (Native s) noexcept { ::shutdown (s, SHUT_RDWR); }

    int pollNative (PollEntry* entries, std::size_t count, int timeoutMs) noexcept
    {
        if (::poll (entries, (nfds_t) count, timeoutMs) >= 0)
            return 0;

        // An interrupted wait is one that found nothing.
        if (errno == EINTR)
        {
            for (std::size_t i = 0; i < count; ++i)
                entries[i].revents = 0;

            return 0;
        }

        return -1;
    }

    // The host owns the process's signal handling, so a send to a peer that has gone must
    // fail on its own instead of raising SIGPIPE: Linux has a flag for each send, macOS and
    // the BSDs a socket option set once per connection (see configureConnection).
#if defined(MSG_NOSIGNAL)
    constexpr int sendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#elif defined(MSG_DONTWAIT)
    constexpr int sendFlags = MSG_DONTWAIT;
#else
    constexpr int sendFlags = 0;
#endif

    long sendNative (Native s, const void* data, std::size_t numBytes) noexcept
    {
        return (long) ::send (s, data, numBytes, sendFlags);
    }

    long receiveNative (Native s, void* buffer, std::size_t maxBytes) noexcept
    {
        return (long) ::recv (s, buffer, maxBytes, 0);
    }

    bool isFailedResult (long result) noexcept { return result < 0; }
#endif

    template <typename Value>
    bool setOption (Native s, int level, int name, Value value) noexcept
    {
        return ::setsockopt (s, level, name, reinterpret_cast<const char*> (&value), (OptionLength) sizeof (value)) == 0;
    }

    bool readFlag (Native s, int level, int name) noexcept
    {
        int value = 0;
        auto length = (OptionLength) sizeof (value);
        return ::getsockopt (s, level, name, reinterpret_cast<char*> (&value), &length) == 0 && value != 0;
    }

    /** What every accepted connection gets: the options the server's writes and the page's
        latency depend on.
    */
    void configureConnection (Native s) noexcept
    {
#if defined(SO_NOSIGPIPE)
        setOption (s, SOL_SOCKET, SO_NOSIGPIPE, (int) 1);
#endif
        setOption (s, SOL_SOCKET, SO_RCVBUF, (int) connectionReceiveBufferBytes);
        setOption (s, SOL_SOCKET, SO_SNDBUF, (int) connectionSendBufferBytes);
        setOption (s, IPPROTO_TCP, TCP_NODELAY, (int) 1);
    }

    template <typename Result>
    Transfer transferOf (Result result, std::size_t requested, bool isReceive) noexcept
    {
        if (isFailedResult (result))
            return { isWouldBlock (lastError()) ? Status::wouldBlock : Status::failed, 0 };

        if (result > 0)
            return { Status::ok, (std::size_t) result };

        if (requested == 0)
            return { Status::ok, 0 };

        // A receive of nothing is the peer's end; a send of nothing, a socket that takes none.
        return { isReceive ? Status::closed : Status::failed, 0 };
    }
} // namespace

//==============================================================================
Socket& Socket::operator= (Socket&& other) noexcept
{
    if (this != &other)
    {
        close();
        handle = other.handle.exchange (invalidHandle);
    }

    return *this;
}

void Socket::close() noexcept
{
    if (const auto h = handle.exchange (invalidHandle); h != invalidHandle)
        closeNative (native (h));
}

//==============================================================================
Socket listenOnLoopback (int port)
{
    if (! startUp() || port < 0 || port > 65535)
        return {};

    Socket listener (handleOf (newStreamSocket()));

    if (! listener.isOpen())
        return {};

    const auto s = native (listener.get());

#if defined(_WIN32)
    // Set before binding, or it has no effect. The listener's connections inherit its
    // non-blocking mode; accept sets it again on each.
    if (! setOption (s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (BOOL) TRUE) || ! setNonBlocking (s))
        return {};
#else
    setOption (s, SOL_SOCKET, SO_REUSEADDR, (int) 1);
#endif

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((unsigned short) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (::bind (s, reinterpret_cast<const sockaddr*> (&address), (OptionLength) sizeof (address)) != 0
        || ::listen (s, SOMAXCONN) != 0)
        return {};

    return listener;
}

int localPort (Handle socket) noexcept
{
    sockaddr_in address {};
    auto length = (OptionLength) sizeof (address);

    if (socket == invalidHandle || ::getsockname (native (socket), reinterpret_cast<sockaddr*> (&address), &length) != 0)
        return 0;

    return ntohs (address.sin_port);
}

ListenerOptions listenerOptions (Handle listener) noexcept
{
    ListenerOptions options;

    if (listener == invalidHandle)
        return options;

    options.reuseAddress = readFlag (native (listener), SOL_SOCKET, SO_REUSEADDR);
#if defined(_WIN32)
    options.exclusiveAddressUse = readFlag (native (listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
#endif
    return options;
}

void shutdownBoth (Handle socket) noexcept
{
    if (socket != invalidHandle)
        shutdownNative (native (socket));
}

Status accept (Handle listener, Socket& accepted)
{
    if (listener == invalidHandle)
        return Status::failed;

#if defined(__linux__) && defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
    const auto s = ::accept4 (native (listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    constexpr bool prepared = true;
#else
    const auto s = ::accept (native (listener), nullptr, nullptr);
    constexpr bool prepared = false;
#endif

    Socket connection (handleOf (s));

    if (! connection.isOpen())
        return acceptMayRetry (lastError()) ? Status::wouldBlock : Status::failed;

    if (! prepared)
    {
#if defined(_WIN32)
        const auto nonBlocking = setNonBlocking (s);
#else
        const auto nonBlocking = prepareDescriptor (s);
#endif

        // A connection that would make the server wait is not kept.
        if (! nonBlocking)
            return Status::wouldBlock;
    }

    configureConnection (s);
    accepted = std::move (connection);
    return Status::ok;
}

Transfer send (Handle socket, const void* data, std::size_t numBytes) noexcept
{
    if (socket == invalidHandle)
        return {};

    return transferOf (sendNative (native (socket), data, numBytes), numBytes, false);
}

Transfer receive (Handle socket, void* buffer, std::size_t maxBytes) noexcept
{
    if (socket == invalidHandle)
        return {};

    return transferOf (receiveNative (native (socket), buffer, maxBytes), maxBytes, true);
}

//==============================================================================
struct PollSet::Entry
{
    PollEntry native;
};

PollSet::PollSet (std::size_t maxSockets) : entries (new Entry[maxSockets]), capacity (maxSockets) {}

PollSet::~PollSet() = default;

std::size_t PollSet::add (Handle socket) noexcept
{
    if (count >= capacity)
        return capacity; // out of range: readiness() reads none

    auto& entry = entries[count].native;
    entry = {};
    entry.fd = native (socket);
    entry.events = readEvents;
    entry.revents = 0;
    return count++;
}

bool PollSet::wait (int timeoutMs) noexcept
{
    if (count == 0)
        return true;

    // The entries are laid out as the system's own array, one after another.
    static_assert (sizeof (Entry) == sizeof (PollEntry));

    for (std::size_t i = 0; i < count; ++i)
        entries[i].native.revents = 0;

    return pollNative (&entries[0].native, count, std::max (timeoutMs, 0)) == 0;
}

PollSet::Readiness PollSet::readiness (std::size_t index) const noexcept
{
    if (index >= count)
        return Readiness::none;

    const auto events = entries[index].native.revents;

    if ((events & (POLLERR | POLLNVAL)) != 0)
        return Readiness::failed;

    if ((events & (readEvents | POLLHUP)) != 0)
        return Readiness::readable;

    return Readiness::none;
}
} // namespace sockets
