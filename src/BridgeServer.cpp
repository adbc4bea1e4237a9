#include "BridgeServer.h"
#include "BridgeProtocol.h"

#include <algorithm>
#include <limits>

namespace
{
//==============================================================================
// Writes to a connection. Connections never make the server wait: what the system can't
// take at once is a failed write, and ends the connection concerned.

bool writeAll (const sockets::Socket& connection, const void* data, size_t numBytes)
{
    auto* next = static_cast<const char*> (data);

    while (numBytes > 0)
    {
        const auto sent = sockets::send (connection.get(), next, numBytes);

        if (sent.status != sockets::Status::ok || sent.bytes == 0)
            return false;

        next += sent.bytes;
        numBytes -= sent.bytes;
    }

    return true;
}

bool sendAll (const sockets::Socket& connection, const juce::String& text)
{
    return writeAll (connection, text.toRawUTF8(), text.getNumBytesAsUTF8());
}

/** Writes one frame, header and payload as two writes; false unless all of it went out. */
bool sendFrame (const sockets::Socket& connection, juce::uint8 opcode, const void* payload, size_t numBytes)
{
    juce::uint8 header[bridge::maxFrameHeaderBytes];
    const auto headerSize = bridge::encodeFrameHeader (opcode, numBytes, header);

    return writeAll (connection, header, (size_t) headerSize)
        && (numBytes == 0 || writeAll (connection, payload, numBytes));
}

bool sendText (const sockets::Socket& connection, const juce::String& message)
{
    return sendFrame (connection, bridge::Opcode::text, message.toRawUTF8(), message.getNumBytesAsUTF8());
}

/** Whether a time on the millisecond counter has come (it wraps after 49 days). */
bool reached (juce::uint32 now, juce::uint32 time) noexcept { return (int) (now - time) >= 0; }

int millisecondsUntil (juce::uint32 now, juce::uint32 time) noexcept { return juce::jmax (0, (int) (time - now)); }
} // namespace

//==============================================================================
BridgeServer::BridgeServer() : juce::Thread ("Quillory bridge")
{
    ring.assign ((size_t) fifoCapacity, 0.0f);
    newcomers.reserve ((size_t) maxNewcomers);
    turnedAway.reserve ((size_t) maxTurnedAway);
}

BridgeServer::~BridgeServer()
{
    stop();
}

void BridgeServer::stop()
{
    signalThreadShouldExit();

    // Wakes the server thread's poll at once where the system can (elsewhere the poll's own
    // timeout ends it). The listener is closed only once the thread has ended, so that only
    // one thread ever closes it.
    sockets::shutdownBoth (listener.get());

    stopThread (stopTimeoutMs);
    listener.close();
}

//==============================================================================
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

void BridgeServer::setTrack (const std::optional<bridge::Track>& newTrack)
{
    {
        const juce::ScopedLock lock (trackLock);
        track = newTrack;
    }

    // After the store: a pass that sees the new count reads the new track.
    ++trackChanges;
}

std::optional<bridge::Track> BridgeServer::getTrack() const
{
    const juce::ScopedLock lock (trackLock);
    return track;
}

juce::String BridgeServer::helloJson (bool busy) const
{
    return bridge::helloMessage (sampleRate.load(), getHostName(), getTrack(), busy);
}

juce::String BridgeServer::instanceJson (bool busy) const
{
    return bridge::instanceMessage (sampleRate.load(), getHostName(), getTrack(), busy);
}

juce::String BridgeServer::transportJson (bool force)
{
    return transportJsonFor (recordedTransport(), force);
}

juce::String BridgeServer::transportJsonFor (const RecordedTransport& recorded, bool force)
{
    const auto now = juce::Time::getMillisecondCounter();

    if (! bridge::transportDue (force, recorded.position.playing, lastSentPlaying, now, lastTransportMs))
        return {};

    lastSentPlaying = recorded.position.playing;
    lastTransportMs = now;

    auto transport = recorded.position;
    transport.frame = streamFrameOf (recorded);
    return bridge::transportMessage (transport);
}

/** The frame of the link's stream at which a recorded block stands. Final once nothing
    written before the block is left in the ring: what is pending then is sent by the pump
    that follows every transport message in the same pass, before anything can be skipped.
*/
juce::int64 BridgeServer::streamFrameOf (const RecordedTransport& recorded) noexcept
{
    if (recorded.sequence == settledSequence)
        return settledFrame;

    const auto frame = (juce::int64) (std::max (recorded.ringFrame, streamResumes) - streamOffset);

    if (recorded.ringFrame <= framesRead)
    {
        settledSequence = recorded.sequence;
        settledFrame = frame;
    }

    return frame;
}

void BridgeServer::recordTransport (const bridge::Transport& position) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const auto sequence = transportSequence.load (relaxed);

    transportSequence.store (sequence + 1, relaxed);
    std::atomic_thread_fence (std::memory_order_release);

    recordedPlaying.store (position.playing, relaxed);
    recordedBpm.store (position.bpm, relaxed);
    recordedPpq.store (position.ppqPosition, relaxed);
    recordedBarStart.store (position.ppqOfLastBarStart, relaxed);
    recordedNumerator.store (position.timeSigNumerator, relaxed);
    recordedDenominator.store (position.timeSigDenominator, relaxed);
    recordedRingFrame.store (framesWritten, relaxed);

    // Released: a reader that sees this sequence sees the fields, and every block that the
    // ring took before this one.
    transportSequence.store (sequence + 2, std::memory_order_release);
}

BridgeServer::RecordedTransport BridgeServer::recordedTransport() const noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    RecordedTransport recorded;

    for (int attempt = 1;; ++attempt)
    {
        const auto sequence = transportSequence.load (std::memory_order_acquire);

        recorded.position.playing = recordedPlaying.load (relaxed);
        recorded.position.bpm = recordedBpm.load (relaxed);
        recorded.position.ppqPosition = recordedPpq.load (relaxed);
        recorded.position.ppqOfLastBarStart = recordedBarStart.load (relaxed);
        recorded.position.timeSigNumerator = recordedNumerator.load (relaxed);
        recorded.position.timeSigDenominator = recordedDenominator.load (relaxed);
        recorded.ringFrame = recordedRingFrame.load (relaxed);

        std::atomic_thread_fence (std::memory_order_acquire);

        if ((sequence & 1) == 0 && transportSequence.load (relaxed) == sequence)
        {
            recorded.sequence = sequence;
            return recorded;
        }

        // The audio thread is between its stores; the system may have stopped it there.
        if (attempt % 16 == 0)
            juce::Thread::yield();
    }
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
    framesWritten += (juce::uint64) numFloats / 2;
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

    // The served page, the listener, every newcomer and every turned-away page, in one wait
    // per pass.
    sockets::PollSet poll (2 + (size_t) maxNewcomers + (size_t) maxTurnedAway);

    while (! threadShouldExit())
        servicePass (poll);

    // A plug-in being removed answers nobody; the listener is closed by stop().
    if (page.isOpen())
        endPage();

    newcomers.clear();
    turnedAway.clear();
}

bool BridgeServer::openPort()
{
    for (int port = firstPort; port <= lastPort; ++port)
    {
        if (auto socket = sockets::listenOnLoopback (port); socket.isOpen())
        {
            listener = std::move (socket);
            boundPort = port;
            linkStatus = LinkStatus::listening;
            return true;
        }
    }

    return false;
}

int BridgeServer::passWaitMs (juce::uint32 now) const
{
    // With a message's worth of audio already queued (a host rendering faster than real
    // time) the pass doesn't wait for the page at all.
    auto waitMs = ! page.isOpen() ? idleWaitMs : fifo.getNumReady() >= maxFloatsPerMessage ? 0
                                                                                           : serviceWaitMs;

    for (auto& newcomer : newcomers)
        waitMs = juce::jmin (waitMs, millisecondsUntil (now, newcomer.deadline));

    for (auto& connection : turnedAway)
        waitMs = juce::jmin (waitMs, millisecondsUntil (now, connection.deadline));

    if (listenerResting)
        waitMs = juce::jmin (waitMs, millisecondsUntil (now, listenerRestEnds));

    return waitMs;
}

/** One pass: wait at most a few milliseconds for anything on any socket, then, in this
    order: the turned-away pages that have closed or whose time is up, the newcomers that
    sent something or whose time is up, the connections that have arrived, the page's frames,
    a changed sample rate, a changed track, the transport and the audio. Nothing in a pass waits on any one
    peer.
*/
void BridgeServer::servicePass (sockets::PollSet& poll)
{
    auto now = juce::Time::getMillisecondCounter();

    if (listenerResting && reached (now, listenerRestEnds))
        listenerResting = false;

    constexpr auto none = std::numeric_limits<size_t>::max();
    const auto waitMs = passWaitMs (now);
    const auto polledPage = pagesStarted;

    poll.clear();
    const auto pageIndex = page.isOpen() ? poll.add (page.get()) : none;
    const auto listenerIndex = listenerResting ? none : poll.add (listener.get());
    const auto firstNewcomerIndex = poll.size();
    const auto numPolledNewcomers = newcomers.size();

    for (auto& newcomer : newcomers)
        poll.add (newcomer.socket.get());

    const auto firstTurnedAwayIndex = poll.size();
    const auto numPolledTurnedAway = turnedAway.size();

    for (auto& connection : turnedAway)
        poll.add (connection.socket.get());

    if (poll.size() == 0)
    {
        wait (waitMs);
        return;
    }

    if (! poll.wait (waitMs))
    {
        // The wait itself failed: as when the page's socket fails.
        if (page.isOpen())
            endPage();
        else
            wait (retryAcceptMs);

        return;
    }

    now = juce::Time::getMillisecondCounter();

    // Turned-away pages: whatever one sends (its close frame, as a rule) or its end means it
    // has read its greeting. Its bytes are read first, so that closing doesn't reset the
    // connection.
    for (size_t i = 0; i < numPolledTurnedAway; ++i)
    {
        auto& connection = turnedAway[i];

        if (poll.readiness (firstTurnedAwayIndex + i) != sockets::PollSet::Readiness::none
            || reached (now, connection.deadline))
        {
            juce::uint8 unread[readChunkBytes];
            sockets::receive (connection.socket.get(), unread, sizeof (unread));
            connection.socket.close();
        }
    }

    turnedAway.erase (std::remove_if (turnedAway.begin(), turnedAway.end(), [] (const TurnedAway& t)
                                      { return ! t.socket.isOpen(); }),
                      turnedAway.end());

    // Newcomers already known: read what came, answer a complete head at once, and one
    // whose time is up on what it sent (as a rule that is no request, and gets 403).
    for (size_t i = 0; i < numPolledNewcomers; ++i)
    {
        auto& newcomer = newcomers[i];
        const auto readiness = poll.readiness (firstNewcomerIndex + i);

        if (readiness == sockets::PollSet::Readiness::failed)
            newcomer.socket.close();
        else if (readiness == sockets::PollSet::Readiness::readable && readRequest (newcomer) == Reading::complete)
            answer (newcomer);

        if (newcomer.socket.isOpen() && reached (now, newcomer.deadline))
            answer (newcomer);
    }

    newcomers.erase (std::remove_if (newcomers.begin(), newcomers.end(), [] (const Newcomer& n)
                                     { return ! n.socket.isOpen(); }),
                     newcomers.end());

    if (listenerIndex != none && poll.readiness (listenerIndex) != sockets::PollSet::Readiness::none)
        acceptNewcomers (now);

    // The page's own frames, unless a takeover has just replaced it.
    if (pageIndex != none && pagesStarted == polledPage && page.isOpen() && ! readFromPage())
    {
        endPage();
        return;
    }

    if (! page.isOpen())
        return;

    if (const auto rate = sampleRate.load(); ! (rate == announcedSampleRate))
    {
        announcedSampleRate = rate;

        // A position whose block went out before the skip keeps the frame it had.
        streamFrameOf (recordedTransport());
        skipPendingAudio();

        if (! sendText (page, bridge::formatMessage (rate)))
        {
            endPage();
            return;
        }
    }

    if (! tellTrackChange())
    {
        endPage();
        return;
    }

    // Nothing between the transport message and the pump: the audio written before the
    // message's block goes out now, so that the frame it names stays true.
    if (const auto transport = transportJson (false); transport.isNotEmpty() && ! sendText (page, transport))
    {
        endPage();
        return;
    }

    if (! pumpAudio())
        endPage();
}

void BridgeServer::acceptNewcomers (juce::uint32 now)
{
    // A bounded number per pass: a flood of connections waits in the system's queue while
    // the page is served in between.
    for (int i = 0; i < maxNewcomers; ++i)
    {
        // A full table makes room first, so that no more than maxNewcomers are ever held: the
        // oldest newcomer gets one last read, and is closed unless that completes its head.
        // Only the poll's word tells that another has come; after a connection has been taken,
        // a full table waits for the next pass's poll.
        if (newcomers.size() >= (size_t) maxNewcomers)
        {
            if (i > 0)
                return;

            auto& oldest = newcomers.front();

            if (readRequest (oldest) == Reading::complete)
                answer (oldest);

            oldest.socket.close();
            newcomers.erase (newcomers.begin());
        }

        Newcomer newcomer;
        const auto status = sockets::accept (listener.get(), newcomer.socket);

        if (status == sockets::Status::wouldBlock)
            return;

        if (status != sockets::Status::ok)
        {
            // Out of descriptors or memory: the listener stays readable, so it rests a while
            // instead of waking every pass; the page is served meanwhile.
            listenerResting = true;
            listenerRestEnds = now + (juce::uint32) retryAcceptMs;
            return;
        }

        newcomer.deadline = now + bridge::requestBudgetMs;

        // A page's request usually comes with its connection: answered in this pass.
        if (const auto reading = readRequest (newcomer); reading == Reading::complete)
            answer (newcomer);
        else if (reading == Reading::waiting)
            newcomers.push_back (std::move (newcomer));
    }
}

BridgeServer::Reading BridgeServer::readRequest (Newcomer& newcomer)
{
    char buffer[bridge::requestReadBytes];

    // At most maxRequestHeadBytes / requestReadBytes + 1 reads before requestReadingDone.
    for (;;)
    {
        const auto got = sockets::receive (newcomer.socket.get(), buffer, sizeof (buffer));

        if (got.status == sockets::Status::wouldBlock)
            return Reading::waiting;

        if (got.status != sockets::Status::ok)
        {
            newcomer.socket.close();
            return Reading::gone;
        }

        newcomer.received.append (buffer, got.bytes);

        if (bridge::requestReadingDone (newcomer.received))
            return Reading::complete;
    }
}

/** Writes the one answer a newcomer's request gets; then it is closed, or served, or it has
    taken the session over from the page.
*/
void BridgeServer::answer (Newcomer& newcomer)
{
    if (threadShouldExit())
    {
        newcomer.socket.close();
        return;
    }

    const auto decision = bridge::answerRequest (newcomer.received);

    if (sendAll (newcomer.socket, decision.response) && decision.upgrade)
    {
        // An instance request is answered and turned away like a busy page, whether a page
        // is served or not: it never becomes one.
        if (decision.instance)
        {
            if (sendText (newcomer.socket, instanceJson (page.isOpen())))
                holdTurnedAway (std::move (newcomer.socket));
        }
        // A takeover asked for while nobody is served is an ordinary first page.
        else if (! page.isOpen())
        {
            startPage (std::move (newcomer.socket));
        }
        else if (decision.takeover)
        {
            sendText (page, bridge::takenMessage); // a failure changes nothing: it is closed next
            endPage();
            startPage (std::move (newcomer.socket));
        }
        else if (sendText (newcomer.socket, helloJson (true)))
        {
            // The page is not told that somebody was turned away.
            holdTurnedAway (std::move (newcomer.socket));
        }
    }

    newcomer.socket.close();
}

/** A turned-away connection stays open until its page closes it (a page closes it on the
    greeting), or for turnedAwayHoldMs at most. Closed at once, the greeting may never reach
    the page: a browser can see the connection end before it has told the page that the
    socket opened, and then drop the message that came with it (Firefox does, now and then).
*/
void BridgeServer::holdTurnedAway (sockets::Socket connection)
{
    // A full table closes its oldest connection now.
    if (turnedAway.size() >= (size_t) maxTurnedAway)
        turnedAway.erase (turnedAway.begin());

    turnedAway.push_back ({ std::move (connection), juce::Time::getMillisecondCounter() + turnedAwayHoldMs });
}

void BridgeServer::skipPendingAudio() noexcept
{
    // Only the reader moves: everything written so far is skipped, and a block the
    // audio thread is writing meanwhile arrives whole after it.
    const auto skipped = fifo.getNumReady();
    fifo.finishedRead (skipped);

    if (skipped > 0)
    {
        framesRead += (juce::uint64) skipped / 2;
        streamOffset += (juce::uint64) skipped / 2;
        streamResumes = framesRead;
    }
}

void BridgeServer::startPage (sockets::Socket connection)
{
    page = std::move (connection);
    ++pagesStarted;

    // Read before the skip, so that its block is one the new stream doesn't hold: the first
    // transport message names frame 0, the first frame the link will send.
    const auto before = recordedTransport();

    // The audio thread writes to the ring only once clientConnected is true, so the skip
    // comes first.
    rxBuffer.clear();
    skipPendingAudio();
    streamResumes = framesRead;
    streamOffset = framesRead;
    settledSequence = before.sequence;
    settledFrame = 0;
    announcedSampleRate = sampleRate.load();
    clientConnected = true;
    linkStatus = LinkStatus::connected;

    // The count before the track: a change in between is told in the first pass.
    trackChangesTold = trackChanges.load();
    trackTold = getTrack();

    if (! sendText (page, bridge::helloMessage (announcedSampleRate, getHostName(), trackTold, false)))
    {
        endPage();
        return;
    }

    // A failure here shows in the next pass.
    sendText (page, transportJsonFor (before, true));
    scratch.assign ((size_t) maxFloatsPerMessage, 0.0f);
}

void BridgeServer::endPage()
{
    std::vector<float>().swap (scratch);

    // No close frame is sent, whatever the reason.
    page.close();
    clientConnected = false;
    sharing = false;
    linkStatus = LinkStatus::listening;
}

/** Tells the page of the track when it has changed since the page was last told; false
    when that write failed. A change back to what the page knows is not told.
*/
bool BridgeServer::tellTrackChange()
{
    const auto changes = trackChanges.load();

    if (changes == trackChangesTold)
        return true;

    trackChangesTold = changes;
    const auto current = getTrack();

    if (current == trackTold)
        return true;

    trackTold = current;
    return sendText (page, bridge::trackMessage (current));
}

/** The page's frames that have come; false when its connection is to end. */
bool BridgeServer::readFromPage()
{
    juce::uint8 buffer[readChunkBytes];
    const auto got = sockets::receive (page.get(), buffer, sizeof (buffer));

    if (got.status == sockets::Status::wouldBlock)
        return true;

    if (got.status != sockets::Status::ok)
        return false;

    rxBuffer.insert (rxBuffer.end(), buffer, buffer + got.bytes);

    const auto onText = [this] (const juce::uint8* payload, size_t size)
    { handleTextMessage (payload, size); };
    const auto onPing = [this] (const juce::uint8* payload, size_t size)
    { return sendFrame (page, bridge::Opcode::pong, payload, size); };

    return bridge::takeFrames (rxBuffer, onText, onPing) == bridge::Intake::goOn;
}

bool BridgeServer::pumpAudio()
{
    for (auto ready = fifo.getNumReady() & ~1; ready > 0;)
    {
        const auto chunk = juce::jmin (ready, maxFloatsPerMessage);

        int start1, size1, start2, size2;
        fifo.prepareToRead (chunk, start1, size1, start2, size2);
        std::copy (ring.data() + start1, ring.data() + start1 + size1, scratch.data());
        std::copy (ring.data() + start2, ring.data() + start2 + size2, scratch.data() + size1);
        fifo.finishedRead (size1 + size2);
        framesRead += (juce::uint64) (size1 + size2) / 2;

        if (! sendFrame (page, bridge::Opcode::binary, scratch.data(), (size_t) (size1 + size2) * sizeof (float)))
            return false;

        ready -= chunk;
    }

    return true;
}
