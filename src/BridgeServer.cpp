#include "BridgeServer.h"
#include "BridgeProtocol.h"

#if ! JUCE_WINDOWS
#include <poll.h>
#include <sys/socket.h>
#endif

namespace
{
//==============================================================================
// Socket writes. The host owns the process's signal handling, so a write to a page
// that has gone must fail on its own instead of raising SIGPIPE: Linux has a flag
// for that on each send, macOS and the BSDs a socket option set once per connection.
// Served connections never wait on a write: what the system can't take at once fails.

#if defined(MSG_NOSIGNAL)
constexpr int sendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#elif defined(MSG_DONTWAIT)
constexpr int sendFlags = MSG_DONTWAIT;
#else
constexpr int sendFlags = 0;
#endif

// Room for a burst of audio when the host renders faster than real time; the system may
// grant less. A page that stops reading still fills it and is dropped.
constexpr int sendBufferBytes = 1 << 20;

void prepareConnection (juce::StreamingSocket& connection)
{
    const auto handle = connection.getRawSocketHandle();

#if defined(SO_NOSIGPIPE)
    int one = 1;
    setsockopt (handle, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof (one));
#endif

    setsockopt (handle, SOL_SOCKET, SO_SNDBUF, (const char*) &sendBufferBytes, sizeof (sendBufferBytes));
}

struct Activity
{
    bool newcomer = false; // a connection is waiting on the listener
    int client = 0; // 1 readable (data or its end), 0 nothing, -1 error
};

/** Waits at most timeoutMs for the served page or a newcomer, in one call. */
Activity waitForActivity (juce::StreamingSocket& listener, juce::StreamingSocket& connection, int timeoutMs)
{
    Activity activity;

#if JUCE_WINDOWS
    activity.newcomer = listener.waitUntilReady (true, 0) == 1;
    activity.client = connection.waitUntilReady (true, timeoutMs);
#else
    pollfd fds[] = { { connection.getRawSocketHandle(), POLLIN, 0 }, { listener.getRawSocketHandle(), POLLIN, 0 } };

    if (::poll (fds, 2, timeoutMs) < 0)
    {
        activity.client = errno == EINTR ? 0 : -1;
        return activity;
    }

    activity.newcomer = (fds[1].revents & POLLIN) != 0;

    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0)
        activity.client = -1;
    else if ((fds[0].revents & (POLLIN | POLLHUP)) != 0)
        activity.client = 1;
#endif

    return activity;
}

int writeSome (juce::StreamingSocket& connection, const void* data, int numBytes)
{
    const auto handle = connection.getRawSocketHandle();

    if (! connection.isConnected() || handle < 0)
        return -1;

#if JUCE_WINDOWS
    return connection.write (data, numBytes);
#else
    return (int) ::send (handle, data, (size_t) numBytes, sendFlags);
#endif
}

bool writeAll (juce::StreamingSocket& connection, const void* data, size_t numBytes)
{
    auto* next = static_cast<const char*> (data);

    while (numBytes > 0)
    {
        const auto written = writeSome (connection, next, (int) juce::jmin (numBytes, (size_t) 1 << 30));

        if (written <= 0)
            return false;

        next += written;
        numBytes -= (size_t) written;
    }

    return true;
}

bool sendAll (juce::StreamingSocket& connection, const juce::String& text)
{
    return writeAll (connection, text.toRawUTF8(), text.getNumBytesAsUTF8());
}

/** Writes one frame, header and payload as two writes; false unless all of it went out. */
bool sendFrame (juce::StreamingSocket& connection, juce::uint8 opcode, const void* payload, size_t numBytes)
{
    juce::uint8 header[bridge::maxFrameHeaderBytes];
    const auto headerSize = bridge::encodeFrameHeader (opcode, numBytes, header);

    return writeAll (connection, header, (size_t) headerSize)
        && (numBytes == 0 || writeAll (connection, payload, numBytes));
}

bool sendText (juce::StreamingSocket& connection, const juce::String& message)
{
    return sendFrame (connection, bridge::Opcode::text, message.toRawUTF8(), message.getNumBytesAsUTF8());
}
} // namespace

//==============================================================================
BridgeServer::BridgeServer() : juce::Thread ("Quillory bridge")
{
    ring.assign ((size_t) fifoCapacity, 0.0f);
}

BridgeServer::~BridgeServer()
{
    stop();
}

void BridgeServer::stop()
{
    signalThreadShouldExit();

#if JUCE_LINUX || JUCE_BSD
    // Shutting the listener down wakes a pending accept at once, so the socket can be
    // closed after the thread has ended and only one thread ever closes it. (The
    // framework's close wakes an accept by connecting to the port, and the socket that
    // the accept then returns is never closed.)
    if (const auto handle = listener.getRawSocketHandle(); handle >= 0)
        ::shutdown (handle, SHUT_RDWR);
#else
    listener.close();
#endif

    stopThread (stopTimeoutMs);
    listener.close();
}

//==============================================================================
bool BridgeServer::handshake (juce::StreamingSocket& connection, bool& takeover)
{
    takeover = false;

    const auto deadline = juce::Time::getMillisecondCounter() + bridge::requestBudgetMs;
    juce::MemoryBlock received;
    char buffer[bridge::requestReadBytes];

    while ((int) (deadline - juce::Time::getMillisecondCounter()) > 0)
    {
        // A plug-in being removed doesn't wait for a page that is slow to ask.
        if (juce::Thread::currentThreadShouldExit())
            return false;

        const auto ready = connection.waitUntilReady (true, bridge::requestReadyWaitMs);

        if (ready == 0)
            continue;

        // An error on the socket is a failed read: nobody is left to answer.
        if (ready < 0)
            return false;

        const auto numRead = connection.read (buffer, (int) sizeof (buffer), false);

        if (numRead <= 0)
            return false;

        received.append (buffer, (size_t) numRead);

        if (bridge::requestReadingDone (received))
            break;
    }

    const auto answer = bridge::answerRequest (received);
    const auto written = sendAll (connection, answer.response);

    if (! answer.upgrade)
        return false;

    takeover = answer.takeover;
    return written;
}

void BridgeServer::setHostName (const juce::String& name)
{
    const juce::ScopedLock lock (hostNameLock);
    hostName = name;
}

juce::String BridgeServer::getHostName() const
{
    const juce::ScopedLock lock (hostNameLock);
    return hostName;
}

juce::String BridgeServer::helloJson (bool busy) const
{
    return bridge::helloMessage (sampleRate.load(), getHostName(), busy);
}

juce::String BridgeServer::transportJson (bool force)
{
    const auto isPlaying = playing.load (std::memory_order_relaxed);
    const auto now = juce::Time::getMillisecondCounter();

    if (! bridge::transportDue (force, isPlaying, lastSentPlaying, now, lastTransportMs))
        return {};

    lastSentPlaying = isPlaying;
    lastTransportMs = now;

    bridge::Transport transport;
    transport.playing = isPlaying;
    transport.bpm = bpm.load (std::memory_order_relaxed);
    transport.ppqPosition = ppqPosition.load (std::memory_order_relaxed);
    transport.ppqOfLastBarStart = ppqOfLastBarStart.load (std::memory_order_relaxed);
    transport.timeSigNumerator = timeSigNumerator.load (std::memory_order_relaxed);
    transport.timeSigDenominator = timeSigDenominator.load (std::memory_order_relaxed);
    return bridge::transportMessage (transport);
}

void BridgeServer::handleTextMessage (const void* payload, size_t size)
{
    if (auto status = bridge::parseStatus (payload, size))
    {
        sharing = status->sharing;

        const juce::ScopedLock lock (songLock);
        songName = status->song;
    }
}

bool BridgeServer::pushAudio (const float* interleaved, int numFloats) noexcept
{
    if (fifo.getFreeSpace() < numFloats)
        return false;

    int start1, size1, start2, size2;
    fifo.prepareToWrite (numFloats, start1, size1, start2, size2);

    if (size1 > 0)
        std::copy (interleaved, interleaved + size1, ring.data() + start1);

    if (size2 > 0)
        std::copy (interleaved + size1, interleaved + size1 + size2, ring.data() + start2);

    fifo.finishedWrite (size1 + size2);
    return true;
}

//==============================================================================
void BridgeServer::run()
{
    if (! openPort())
    {
        linkStatus = LinkStatus::noPort;
        return;
    }

    while (! threadShouldExit())
    {
        std::unique_ptr<juce::StreamingSocket> connection (listener.waitForNextConnection());

        if (connection == nullptr)
        {
            if (threadShouldExit())
                break;

            wait (retryAcceptMs);
            continue;
        }

        prepareConnection (*connection);

        if (bool takeover = false; handshake (*connection, takeover))
            serve (std::move (connection));
    }

    // The listener is closed by stop(), the only way here.
}

bool BridgeServer::openPort()
{
    for (int port = firstPort; port <= lastPort; ++port)
    {
        if (listener.createListener (port, "127.0.0.1"))
        {
            boundPort = port;
            linkStatus = LinkStatus::listening;
            return true;
        }
    }

    return false;
}

void BridgeServer::discardPendingAudio() noexcept
{
    // Only the reader moves: everything written so far is skipped, and a block the
    // audio thread is writing meanwhile arrives whole after it.
    fifo.finishedRead (fifo.getNumReady());
}

void BridgeServer::startConnection()
{
    rxBuffer.clear();
    discardPendingAudio();
    announcedSampleRate = sampleRate.load();
    clientConnected = true;
    linkStatus = LinkStatus::connected;
}

void BridgeServer::serve (std::unique_ptr<juce::StreamingSocket> connection)
{
    while (connection != nullptr && ! threadShouldExit())
    {
        startConnection();

        std::unique_ptr<juce::StreamingSocket> successor;

        if (sendText (*connection, helloJson (false)))
        {
            // A failure here shows in the next pass.
            sendText (*connection, transportJson (true));

            std::vector<float> scratch ((size_t) maxFloatsPerMessage, 0.0f);
            servePasses (*connection, scratch.data(), successor);
        }

        // No close frame is sent, whatever the reason.
        connection->close();
        clientConnected = false;
        sharing = false;
        linkStatus = LinkStatus::listening;

        connection = std::move (successor);
    }
}

void BridgeServer::servePasses (juce::StreamingSocket& connection, float* scratch, std::unique_ptr<juce::StreamingSocket>& successor)
{
    juce::uint8 buffer[readChunkBytes];

    const auto onText = [this] (const juce::uint8* payload, size_t size)
    { handleTextMessage (payload, size); };
    const auto onPing = [&connection] (const juce::uint8* payload, size_t size)
    {
        return sendFrame (connection, bridge::Opcode::pong, payload, size);
    };

    while (! threadShouldExit())
    {
        // With a message's worth of audio already queued (a host rendering faster than
        // real time) the pass doesn't wait for the page at all.
        const auto waitMs = fifo.getNumReady() >= maxFloatsPerMessage ? 0 : serviceWaitMs;
        const auto activity = waitForActivity (listener, connection, waitMs);

        if (activity.newcomer)
        {
            if (std::unique_ptr<juce::StreamingSocket> newcomer (listener.waitForNextConnection()); newcomer != nullptr)
            {
                prepareConnection (*newcomer);

                if (bool takeover = false; handshake (*newcomer, takeover))
                {
                    if (takeover)
                    {
                        sendText (connection, bridge::takenMessage);
                        successor = std::move (newcomer);
                        return;
                    }

                    sendText (*newcomer, helloJson (true));
                }
            }

            if (threadShouldExit())
                return;
        }

        if (activity.client < 0)
            return;

        if (activity.client > 0)
        {
            const auto numRead = connection.read (buffer, (int) sizeof (buffer), false);

            if (numRead <= 0)
                return;

            rxBuffer.insert (rxBuffer.end(), buffer, buffer + numRead);

            if (bridge::takeFrames (rxBuffer, onText, onPing) == bridge::Intake::endConnection)
                return;
        }

        if (const auto rate = sampleRate.load(); ! (rate == announcedSampleRate))
        {
            announcedSampleRate = rate;
            discardPendingAudio();

            if (! sendText (connection, bridge::formatMessage (rate)))
                return;
        }

        if (const auto transport = transportJson (false); transport.isNotEmpty() && ! sendText (connection, transport))
            return;

        if (! pumpAudio (connection, scratch))
            return;
    }
}

bool BridgeServer::pumpAudio (juce::StreamingSocket& connection, float* scratch)
{
    for (auto ready = fifo.getNumReady() & ~1; ready > 0;)
    {
        const auto chunk = juce::jmin (ready, maxFloatsPerMessage);

        int start1, size1, start2, size2;
        fifo.prepareToRead (chunk, start1, size1, start2, size2);
        std::copy (ring.data() + start1, ring.data() + start1 + size1, scratch);
        std::copy (ring.data() + start2, ring.data() + start2 + size2, scratch + size1);
        fifo.finishedRead (size1 + size2);

        if (! sendFrame (connection, bridge::Opcode::binary, scratch, (size_t) (size1 + size2) * sizeof (float)))
            return false;

        ready -= chunk;
    }

    return true;
}
