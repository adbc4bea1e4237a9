#pragma once

// What the fault and load tests share: counting the process's descriptors and threads,
// and the figures that the tests print.

#include "AudioThread.h"
#include "PluginProcessor.h"
#include "TestClient.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace juce
{
// The framework's own dispatch step (what its modal loop runs); this build has no modal loops.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace fault
{
using namespace testclient;

/** Message thread: delivers timers and posted messages for a while. */
inline void pumpMessages (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;

    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
}

inline int entriesIn (const char* folder)
{
    int count = 0;

    if (auto* dir = ::opendir (folder))
    {
        while (auto* entry = ::readdir (dir))
            if (entry->d_name[0] != '.')
                ++count;

        ::closedir (dir);
    }

    return count;
}

/** Open descriptors of this process (the one used for the listing included, every time). */
inline int openDescriptors() { return entriesIn ("/proc/self/fd"); }
inline int runningThreads() { return entriesIn ("/proc/self/task"); }

/** Connections that this process holds on its side of a listener at port: open sockets
    whose local port is port and that are not the listener (the system's table of TCP
    sockets names each one's local port and, while a descriptor holds it, its inode).
    The test's own clients have port as their remote port, so they don't count.
*/
inline int connectionsHeldOnPort (int port)
{
    std::set<unsigned long> inodes;
    std::ifstream table ("/proc/net/tcp");
    std::string line;
    std::getline (table, line); // the column names

    while (std::getline (table, line))
    {
        unsigned localPort = 0, state = 0;
        unsigned long inode = 0;
        constexpr unsigned listening = 0x0A;

        if (std::sscanf (line.c_str(), " %*u: %*x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &localPort, &state, &inode) == 3
            && (int) localPort == port && state != listening && inode != 0)
            inodes.insert (inode);
    }

    int count = 0;

    if (auto* dir = ::opendir ("/proc/self/fd"))
    {
        while (auto* entry = ::readdir (dir))
        {
            char target[64] = {};
            const auto path = std::string ("/proc/self/fd/") + entry->d_name;
            unsigned long inode = 0;

            if (::readlink (path.c_str(), target, sizeof (target) - 1) > 0 && std::sscanf (target, "socket:[%lu]", &inode) == 1
                && inodes.count (inode) > 0)
                ++count;
        }

        ::closedir (dir);
    }

    return count;
}

/** A count the tests use, made smaller by an environment variable for slow builds. */
inline int countFromEnvironment (const char* name, int fallback)
{
    if (const char* text = std::getenv (name); text != nullptr && std::atoi (text) > 0)
        return std::atoi (text);
    return fallback;
}

/** One measured value, as a line that scripts/fault-figures.sh picks out. */
template <typename Value>
void figure (const std::string& name, Value value)
{
    std::cout << "[figure] " << name << " " << value << std::endl;
}

inline double millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

/** Polls more finely than testclient::eventually, for loops of thousands of rounds. */
template <typename Condition>
bool soon (Condition&& condition, int timeoutMs = 3000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
    return true;
}

/** Connects the client from a local port outside the bridge's range. The system picks a
    client's port from its ephemeral range, which holds 47231-47235; thousands of visits
    would leave some of those ports in TIME_WAIT on our side for a minute, and a bridge
    started meanwhile (in this test or the next) could not listen on them.
*/
inline bool connectClient (Client& client, int port)
{
    return client.connectTo (port); // its own port is taken from outside the bridge's range
}

/** A client connected with connectClient. */
struct Page : Client
{
    Page() = default;
    explicit Page (int port) { connectClient (*this, port); }
};

inline int portOf (QuilloryProcessor& p)
{
    eventually ([&]
                { return p.bridge.boundPort.load() != 0 || p.bridge.linkStatus.load() == LinkStatus::noPort; });
    return p.bridge.boundPort.load();
}

inline bool isConnected (QuilloryProcessor& p) { return p.bridge.linkStatus.load() == LinkStatus::connected; }
inline bool isListening (QuilloryProcessor& p) { return p.bridge.linkStatus.load() == LinkStatus::listening; }

/** A page that reads everything on a thread of its own: when audio arrived (the longest gap
    between two audio messages since the last restartGaps), the texts, and, with counting
    on (audio from CountingAudio), every sample that is not the one after the last.
*/
struct StreamingPage
{
    explicit StreamingPage (int port, bool countingAudio = false) : client (port), counting (countingAudio) {}

    ~StreamingPage() { stopReading(); }

    void startReading()
    {
        reader = std::thread ([this]
                              {
            while (reading)
            {
                auto f = client.readFrame (200);

                if (! f)
                {
                    if (client.peerClosed)
                        break;
                    continue;
                }

                if (f->opcode == 2)
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    const auto now = Clock::now();
                    if (audioMessages > 0)
                        longestGapMs = std::max (longestGapMs, std::chrono::duration<double, std::milli> (now - lastAudio).count());
                    lastAudio = now;
                    ++audioMessages;
                    wholeFrames = wholeFrames && f->payload.size() % 8 == 0;

                    if (counting)
                        countSamples (*f);
                }
                else if (f->opcode == 1)
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    texts.push_back (f->payload);
                }
            }
            closed = client.peerClosed; });
    }

    /** Upgrades, starts reading and waits until audio flows; false when it doesn't. */
    bool startStreaming()
    {
        if (! client.upgrade())
            return false;

        startReading();
        return eventually ([this]
                           { return messages() > 10; });
    }

    void stopReading()
    {
        reading = false;
        if (reader.joinable())
            reader.join();
    }

    long messages()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return audioMessages;
    }

    void restartGaps()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        longestGapMs = 0;
    }

    double longestGap()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return longestGapMs;
    }

    float lastSample()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return lastCounted;
    }

    long skips()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return skippedRuns;
    }

    std::vector<std::string> receivedTexts()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return texts;
    }

    Page client;
    const bool counting;
    std::thread reader;
    std::atomic<bool> reading { true }, closed { false };
    std::mutex mutex;
    long audioMessages = 0;
    double longestGapMs = 0;
    bool wholeFrames = true;
    Clock::time_point lastAudio;
    std::vector<std::string> texts;
    float lastCounted = -1.0f;
    long skippedRuns = 0;

private:
    /** Both channels of each frame carry the frame's number; one run of missing or wrong
        numbers counts once.
    */
    void countSamples (const Frame& f)
    {
        std::vector<float> samples (f.payload.size() / sizeof (float));
        memcpy (samples.data(), f.payload.data(), samples.size() * sizeof (float));

        for (size_t i = 0; i + 1 < samples.size(); i += 2)
        {
            if ((lastCounted >= 0.0f && samples[i] != lastCounted + 1.0f) || samples[i + 1] != samples[i])
                ++skippedRuns;

            lastCounted = samples[i];
        }
    }
};

/** A host's audio thread playing in real time (48 kHz, blocks of 512), each sample holding
    its frame's number, so that a page can tell whether a block never reached it.
*/
struct CountingAudio
{
    explicit CountingAudio (QuilloryProcessor& p) : processor (p)
    {
        thread = std::thread ([this]
                              { run(); });
    }

    ~CountingAudio() { stop(); }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    static constexpr int blockFrames = 512;
    static constexpr double rate = 48000.0;

    QuilloryProcessor& processor;
    std::atomic<bool> running { true };
    std::atomic<float> lastValue { -1.0f };

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, blockFrames);
        juce::MidiBuffer midi;
        const auto blockTime = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockFrames / rate));
        auto next = Clock::now();
        long frame = 0;

        while (running)
        {
            for (int i = 0; i < blockFrames; ++i)
                for (int c = 0; c < 2; ++c)
                    buffer.setSample (c, i, (float) (frame + i));

            processor.processBlock (buffer, midi);
            frame += blockFrames;
            lastValue = (float) (frame - 1);

            next += blockTime;
            std::this_thread::sleep_until (next);
        }
    }

    std::thread thread;
};

/** Reads frames until the first binary one; its payload, or nothing. */
inline std::optional<std::string> firstAudio (Client& client, int timeoutMs = 3000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    while (Clock::now() < deadline)
    {
        auto f = client.readFrame (timeoutMs);
        if (! f)
            return std::nullopt;
        if (f->opcode == 2)
            return f->payload;
    }
    return std::nullopt;
}
} // namespace fault
