#pragma once

#include "BridgeProtocol.h"
#include "Sockets.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

//==============================================================================
/** What the bridge is doing, as the editor shows it. */
enum LinkStatus : int
{
    idle = 0, // no port opened yet
    listening = 1, // a port is open, nobody is served
    connected = 2, // a browser page passed the handshake and is served
    noPort = 3 // none of the ports could be opened; the thread has ended
};

//==============================================================================
/** The local WebSocket server that links one plug-in instance with one page of the
    web app, on 127.0.0.1, on the first free port of firstPort to lastPort.

    The server thread is the only thread that uses sockets (stop() only wakes it through
    the listener). It serves the page and reads every newcomer's request in one loop that
    never waits on any one peer. The processor's audio thread meets it through the ring
    (pushAudio) and the recorded transport (recordTransport); the editor reads linkStatus,
    sharing and, under songLock, songName.

    Every transport message names the frame of the link's audio stream at which its block
    stands: the count of frames the link has sent before that block's first frame. A block
    whose audio is not sent (the ring full, nobody served yet, skipped at a rate change)
    stands where the next frame sent will be, so the count stays true for all that follows.
*/
class BridgeServer final : public juce::Thread
{
public:
    static constexpr int firstPort = 47231;
    static constexpr int lastPort = 47235;
    static constexpr int fifoCapacity = 384000; // floats
    static constexpr int maxFloatsPerMessage = 2048; // 1024 stereo frames
    static constexpr int stopTimeoutMs = 2000;
    static constexpr int retryAcceptMs = 100; // the listener rests this long after a failed accept
    static constexpr int serviceWaitMs = 4; // longest wait of a pass while a page is served
    static constexpr int idleWaitMs = 100; // longest wait of a pass while none is
    static constexpr int readChunkBytes = 4096;
    static constexpr int maxNewcomers = 16; // connections still sending their request, at once
    static constexpr int maxTurnedAway = 16; // busy greetings whose pages have not closed yet
    static constexpr juce::uint32 turnedAwayHoldMs = 1000; // how long such a page is waited for

    BridgeServer();
    ~BridgeServer() override;

    /** Message thread: ends the thread within stopTimeoutMs. Safe to call twice. */
    void stop();

    juce::String helloJson (bool busy) const;
    /** The answer to an instance request: what this instance is, and whether a page is served. */
    juce::String instanceJson (bool busy) const;
    /** Server thread: the transport message when one is due (always with force), else "". */
    juce::String transportJson (bool force);

    /** Audio thread: offers a block of interleaved stereo floats (an even count) to the
        ring as a whole. Returns false when it did not fit and was dropped. Never waits.
    */
    bool pushAudio (const float* interleaved, int numFloats) noexcept;

    /** The host's position for one block, as the audio thread recorded it. */
    struct RecordedTransport
    {
        bridge::Transport position; // its frame is not used here
        juce::uint64 ringFrame = 0; // the stereo frames the ring had taken before the block
        juce::uint64 sequence = 0; // even, and another one for every block recorded
    };

    /** Audio thread, once per block that has a position, before the block is offered to the
        ring: the block's position, published whole. Never waits.
    */
    void recordTransport (const bridge::Transport& position) noexcept;

    /** Any thread but the audio thread: the last position recorded, never mixed with
        another block's (before any, stopped at 0 in 4/4). Retries while the audio thread
        is between its stores.
    */
    RecordedTransport recordedTransport() const noexcept;

    /** Server thread: hands a text message received from the client to the bridge. */
    void handleTextMessage (const void* payload, size_t size);

    //==============================================================================
    /** Any thread: the host's name that the hello carries. */
    void setHostName (const juce::String& name);
    juce::String getHostName() const;

    /** Message thread (the host's track properties): the track the messages name, or none.
        A page being served is told of a change within a pass.
    */
    void setTrack (const std::optional<bridge::Track>& newTrack);
    /** Any thread but the audio thread. */
    std::optional<bridge::Track> getTrack() const;

    sockets::Socket listener; // opened by the server thread, closed by stop()
    std::atomic<int> linkStatus { LinkStatus::idle };
    std::atomic<int> boundPort { 0 };
    std::atomic<double> sampleRate { 48000.0 };
    double announcedSampleRate = 0.0;
    juce::AbstractFifo fifo { fifoCapacity };
    std::vector<float> ring;
    std::atomic<bool> clientConnected { false };

    bool lastSentPlaying = false;
    juce::uint32 lastTransportMs = 0;
    std::vector<juce::uint8> rxBuffer;

    std::atomic<bool> sharing { false };
    juce::CriticalSection songLock;
    juce::String songName;

private:
    // Set on the message thread (by the processor, and again when the host names itself
    // later), read on the server thread for every hello.
    juce::CriticalSection hostNameLock;
    juce::String hostName;

    // Set on the message thread, read on the server thread; every setTrack counts a change,
    // so that a pass looks at the track only after one.
    juce::CriticalSection trackLock;
    std::optional<bridge::Track> track;
    std::atomic<juce::uint32> trackChanges { 0 };

    /** A connection that has not sent its whole request head yet. */
    struct Newcomer
    {
        sockets::Socket socket;
        juce::MemoryBlock received;
        juce::uint32 deadline = 0; // arrival + the request budget, on the millisecond counter
    };

    /** A connection turned away as busy, held open until its page has closed its end. */
    struct TurnedAway
    {
        sockets::Socket socket;
        juce::uint32 deadline = 0; // when it is closed anyway, on the millisecond counter
    };

    enum class Reading
    {
        waiting, // nothing more for now
        complete, // the head is in (or too many bytes came without its end)
        gone // the peer closed or the socket failed: closed, no answer
    };

    void run() override;

    bool openPort();
    void servicePass (sockets::PollSet& poll);
    int passWaitMs (juce::uint32 now) const;
    void acceptNewcomers (juce::uint32 now);
    Reading readRequest (Newcomer& newcomer);
    void answer (Newcomer& newcomer);
    void holdTurnedAway (sockets::Socket connection);
    void startPage (sockets::Socket connection);
    void endPage();
    bool readFromPage();
    bool tellTrackChange();
    void skipPendingAudio() noexcept;
    bool pumpAudio();
    juce::String transportJsonFor (const RecordedTransport& recorded, bool force);
    juce::int64 streamFrameOf (const RecordedTransport& recorded) noexcept;

    // The recorded transport: the audio thread makes the sequence odd, stores the fields and
    // makes it even again; a reader that finds the same even sequence before and after its
    // loads has read one block's record. Each field is an atomic of its own, read relaxed.
    std::atomic<juce::uint64> transportSequence { 0 };
    std::atomic<bool> recordedPlaying { false };
    std::atomic<double> recordedBpm { 0.0 };
    std::atomic<double> recordedPpq { 0.0 };
    std::atomic<double> recordedBarStart { 0.0 }; // NaN when the host gives none
    std::atomic<int> recordedNumerator { 4 };
    std::atomic<int> recordedDenominator { 4 };
    std::atomic<juce::uint64> recordedRingFrame { 0 };

    // Audio thread only: the stereo frames the ring has taken since the server was made.
    juce::uint64 framesWritten = 0;

    // Server thread only. Positions in the ring count the frames written to it since the
    // server was made; the link's stream counts the frames sent to the page. framesRead is
    // the reader's position (frames sent or skipped); from ring frame streamResumes on, the
    // stream's index is the ring's less streamOffset, and a block that started before it,
    // in skipped audio or before the link, stands at the frame after the skip. The last
    // position whose frame is settled (nothing before its block left in the ring) keeps it,
    // whatever is skipped later.
    juce::uint64 framesRead = 0;
    juce::uint64 streamResumes = 0;
    juce::uint64 streamOffset = 0;
    juce::uint64 settledSequence = 1; // odd: none yet
    juce::int64 settledFrame = 0;

    // Server thread only: the track the served page was last told of, as of which change.
    std::optional<bridge::Track> trackTold;
    juce::uint32 trackChangesTold = 0;

    // Server thread only: the served page (not open while none is), its audio scratch
    // buffer, the newcomers and the turned-away connections oldest first, and the rest the
    // listener takes after a failed accept.
    sockets::Socket page;
    std::vector<float> scratch;
    juce::uint32 pagesStarted = 0;
    std::vector<Newcomer> newcomers;
    std::vector<TurnedAway> turnedAway;
    bool listenerResting = false;
    juce::uint32 listenerRestEnds = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BridgeServer)
};
