#pragma once

// A deliberately small WebSocket client over plain POSIX sockets, so that the bridge is
// exercised by code that shares nothing with it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testclient
{
using Clock = std::chrono::steady_clock;

inline std::string upgradeRequest (const std::string& origin = "http://localhost:5173", const std::string& path = "/")
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Origin: "
        + origin + "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

inline const std::string upgradeAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

struct Frame
{
    int firstByte = 0;
    int opcode = 0;
    std::string payload;
};

/** Builds a client frame; masked as browsers send them unless told otherwise. */
inline std::string frame (int opcode, const std::string& payload, bool masked = true)
{
    std::string out;
    out += (char) (0x80 | opcode);
    const auto n = payload.size();
    const char maskBit = masked ? (char) 0x80 : 0;

    if (n < 126)
        out += (char) (maskBit | (char) n);
    else if (n <= 65535)
    {
        out += (char) (maskBit | 126);
        out += (char) (n >> 8);
        out += (char) n;
    }
    else
    {
        out += (char) (maskBit | 127);
        for (int i = 7; i >= 0; --i)
            out += (char) ((unsigned long long) n >> (8 * i));
    }

    const unsigned char key[] = { 0x12, 0x34, 0xAB, 0xCD };

    if (masked)
        out.append ((const char*) key, 4);

    for (size_t i = 0; i < n; ++i)
        out += (char) (payload[i] ^ (masked ? key[i % 4] : 0));

    return out;
}

class Client
{
public:
    Client() = default;
    explicit Client (int port) { connectTo (port); }
    ~Client() { close(); }

    Client (const Client&) = delete;
    Client& operator= (const Client&) = delete;

    bool connectTo (int port)
    {
        close();

        // The client's own port is taken from outside the bridge's range: a port a client
        // used stays blocked for a while after it closes, and the bridge may want it next.
        for (int attempt = 0; attempt < 20 && fd < 0; ++attempt)
        {
            fd = ::socket (AF_INET, SOCK_STREAM, 0);
            sockaddr_in local {};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            socklen_t length = sizeof (local);

            if (::bind (fd, (sockaddr*) &local, sizeof (local)) != 0 || ::getsockname (fd, (sockaddr*) &local, &length) != 0
                || (ntohs (local.sin_port) >= 47231 && ntohs (local.sin_port) <= 47235))
            {
                ::close (fd);
                fd = -1;
            }
        }

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        int one = 1;
        setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
        return ::connect (fd, (sockaddr*) &address, sizeof (address)) == 0;
    }

    void setReceiveBuffer (int bytes) { setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof (bytes)); }

    bool send (const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            const auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += (size_t) n;
        }
        return true;
    }

    /** Reads until n bytes are buffered; false when the peer closes or time runs out. */
    bool fill (size_t n, int timeoutMs = 3000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (buffer.size() < n)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            if (left <= 0 || ! readSome ((int) left))
                return false;
        }
        return true;
    }

    /** Reads one chunk; false on close, error or timeout. */
    bool readSome (int timeoutMs)
    {
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, timeoutMs) <= 0)
            return false;

        char chunk[65536];
        const auto n = ::recv (fd, chunk, sizeof (chunk), 0);
        if (n <= 0)
        {
            peerClosed = true;
            return false;
        }
        buffer.append (chunk, (size_t) n);
        return true;
    }

    /** The HTTP answer up to and including its blank line, or what came before a close. */
    std::string readHttpAnswer (int timeoutMs = 4000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            if (auto end = buffer.find ("\r\n\r\n"); end != std::string::npos)
            {
                auto answer = buffer.substr (0, end + 4);
                buffer.erase (0, end + 4);
                return answer;
            }

            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            if (left <= 0 || ! readSome ((int) left))
            {
                auto rest = buffer;
                buffer.clear();
                return rest;
            }
        }
    }

    bool upgrade (const std::string& origin = "http://localhost:5173", const std::string& path = "/")
    {
        return send (upgradeRequest (origin, path)) && readHttpAnswer() == upgradeAnswer;
    }

    std::optional<Frame> readFrame (int timeoutMs = 3000)
    {
        if (! fill (2, timeoutMs))
            return std::nullopt;

        const auto b1 = (unsigned char) buffer[1];
        size_t header = 2;
        unsigned long long n = b1 & 0x7F;

        if (n == 126)
        {
            if (! fill (4, timeoutMs))
                return std::nullopt;
            n = ((unsigned long long) (unsigned char) buffer[2] << 8) | (unsigned char) buffer[3];
            header = 4;
        }
        else if (n == 127)
        {
            if (! fill (10, timeoutMs))
                return std::nullopt;
            n = 0;
            for (int i = 2; i < 10; ++i)
                n = (n << 8) | (unsigned char) buffer[(size_t) i];
            header = 10;
        }

        if (! fill (header + n, timeoutMs))
            return std::nullopt;

        Frame f;
        f.firstByte = (unsigned char) buffer[0];
        f.opcode = f.firstByte & 0x0F;
        f.payload = buffer.substr (header, n);
        buffer.erase (0, header + n);
        return f;
    }

    /** The next text frame, skipping audio. */
    std::optional<std::string> readText (int timeoutMs = 3000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (Clock::now() < deadline)
        {
            auto f = readFrame ((int) std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count() + 1);
            if (! f)
                return std::nullopt;
            if (f->opcode == 1)
                return f->payload;
        }
        return std::nullopt;
    }

    /** True when the server closes the connection within the time, after sending nothing more. */
    bool closedWithoutMoreBytes (int timeoutMs = 3000)
    {
        const auto before = buffer.size();
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! peerClosed && Clock::now() < deadline)
            readSome (50);

        return peerClosed && buffer.size() == before;
    }

    /** True when the server closes the connection within the time (skipping what it sent before). */
    bool closedWithin (int timeoutMs = 3000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! peerClosed && Clock::now() < deadline)
        {
            readSome (50);
            buffer.clear();
        }

        return peerClosed;
    }

    void close()
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
        peerClosed = false;
        buffer.clear();
    }

    /** Closes with a reset instead of an orderly shutdown. */
    void reset()
    {
        linger l { 1, 0 };
        setsockopt (fd, SOL_SOCKET, SO_LINGER, &l, sizeof (l));
        close();
    }

    int fd = -1;
    bool peerClosed = false;
    std::string buffer;
};

/** Polls a condition until it holds or the time runs out. */
template <typename Condition>
bool eventually (Condition&& condition, int timeoutMs = 3000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}
/** A listener on 127.0.0.1 at port, as the bridge makes one (SO_REUSEADDR, so that a
    connection of an earlier test waiting out its close doesn't hold the port, a listener
    does); its descriptor, or -1 when the port can't be had.
*/
inline int listenOnLoopback (int port)
{
    const auto fd = ::socket (AF_INET, SOCK_STREAM, 0);

    if (fd < 0)
        return -1;

    int one = 1;
    setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (::bind (fd, (sockaddr*) &address, sizeof (address)) == 0 && ::listen (fd, 4) == 0)
        return fd;

    ::close (fd);
    return -1;
}

/** The first of the bridge's ports 47231-47235 that another program holds (the bridge
    could not listen on it), or 0 when the whole range is free. Tests that count on the
    bridge taking a given port skip when this is not 0.
*/
inline int heldBridgePort()
{
    for (int port = 47231; port <= 47235; ++port)
    {
        const auto fd = listenOnLoopback (port);

        if (fd < 0)
            return port;

        ::close (fd);
    }

    return 0;
}

} // namespace testclient
