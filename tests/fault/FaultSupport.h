#pragma once

// What the fault and load tests share: counting the process's descriptors and threads,
// and the figures that the tests print.

#include "PluginProcessor.h"
#include "AudioThread.h"
#include "TestClient.h"

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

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
    eventually ([&] { return p.bridge.boundPort.load() != 0 || p.bridge.linkStatus.load() == LinkStatus::noPort; });
    return p.bridge.boundPort.load();
}

inline bool isConnected (QuilloryProcessor& p) { return p.bridge.linkStatus.load() == LinkStatus::connected; }
inline bool isListening (QuilloryProcessor& p) { return p.bridge.linkStatus.load() == LinkStatus::listening; }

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
