#pragma once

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
    (pushAudio) and the transport atomics; the editor reads linkStatus, sharing and, under
    songLock, songName.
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
    /** Server thread: the transport message when one is due (always with force), else "". */
    juce::String transportJson (bool force);

    /** Audio thread: offers a block of interleaved stereo floats (an even count) to the
        ring as a whole. Returns false when it did not fit and was dropped. Never waits.
    */
    bool pushAudio (const float* interleaved, int numFloats) noexcept;

    /** Server thread: hands a text message received from the client to the bridge. */
    void handleTextMessage (const void* payload, size_t size);

    //==============================================================================
    /** Any thread: the host's name that the hello carries. */
    void setHostName (const juce::String& name);
    juce::String getHostName() const;

    sockets::Socket listener; // opened by the server thread, closed by stop()
    std::atomic<int> linkStatus { LinkStatus::idle };
    std::atomic<int> boundPort { 0 };
    std::atomic<double> sampleRate { 48000.0 };
    double announcedSampleRate = 0.0;
    juce::AbstractFifo fifo { fifoCapacity };
    std::vector<float> ring;
    std::atomic<bool> clientConnected { false };

    // Transport, written by the audio thread with relaxed stores, read field by field.
    std::atomic<bool> playing { false };
    std::atomic<double> bpm { 0.0 };
    std::atomic<double> ppqPosition { 0.0 };
    std::atomic<double> ppqOfLastBarStart { 0.0 }; // NaN when the host gives none
    std::atomic<int> timeSigNumerator { 4 };
    std::atomic<int> timeSigDenominator { 4 };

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
    void discardPendingAudio() noexcept;
    bool pumpAudio();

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
