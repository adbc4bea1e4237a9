#pragma once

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

    The server thread is the only thread that touches sockets. The processor's audio
    thread meets it through the ring (pushAudio) and the transport atomics; the editor
    reads linkStatus, sharing and, under songLock, songName.
*/
class BridgeServer final : public juce::Thread
{
public:
    static constexpr int firstPort = 47231;
    static constexpr int lastPort = 47235;
    static constexpr int fifoCapacity = 384000; // floats
    static constexpr int maxFloatsPerMessage = 2048; // 1024 stereo frames
    static constexpr int stopTimeoutMs = 2000;
    static constexpr int retryAcceptMs = 100;
    static constexpr int serviceWaitMs = 4;
    static constexpr int readChunkBytes = 4096;

    BridgeServer();
    ~BridgeServer() override;

    /** Message thread: ends the thread within stopTimeoutMs. Safe to call twice. */
    void stop();

    /** Server thread only: answers one HTTP request on a fresh connection. True when the
        connection has become a WebSocket; takeover tells whether it asked to replace
        the page being served.
    */
    static bool handshake (juce::StreamingSocket& connection, bool& takeover);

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

    juce::StreamingSocket listener;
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

    void run() override;

    bool openPort();
    void serve (std::unique_ptr<juce::StreamingSocket> connection);
    void startConnection();
    void servePasses (juce::StreamingSocket& connection, float* scratch, std::unique_ptr<juce::StreamingSocket>& successor);
    void discardPendingAudio() noexcept;
    bool pumpAudio (juce::StreamingSocket& connection, float* scratch);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BridgeServer)
};
