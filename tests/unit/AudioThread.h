#pragma once

// A stand-in for a host's audio thread, shared by the loopback and the fault tests.

#include "PluginProcessor.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace testclient
{
/** Calls processBlock on a thread of its own, as a host's audio thread would, with every
    sample at level; with sleepMicros 0 it renders as fast as it can, as a host bouncing a
    mix does.
*/
struct AudioThread
{
    AudioThread (QuilloryProcessor& p, float value, int blockFrames = 512, int pauseMicros = 2000)
        : processor (p), level (value), frames (blockFrames), sleepMicros (pauseMicros)
    {
        start();
    }

    ~AudioThread() { stop(); }

    void start()
    {
        running = true;
        thread = std::thread ([this] { run(); });
    }

    /** Returns once the last block has been processed. */
    void stop()
    {
        running = false;

        if (thread.joinable())
            thread.join();
    }

    QuilloryProcessor& processor;
    std::atomic<float> level;
    const int frames;
    std::atomic<int> sleepMicros;
    std::atomic<bool> running { false };

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, frames);
        juce::MidiBuffer midi;

        while (running)
        {
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), level.load(), frames);

            processor.processBlock (buffer, midi);

            if (const auto pause = sleepMicros.load(); pause > 0)
                std::this_thread::sleep_for (std::chrono::microseconds (pause));
        }
    }

    std::thread thread;
};
} // namespace testclient
