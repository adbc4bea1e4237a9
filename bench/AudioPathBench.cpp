// Figures for the audio path, printed, never asserted:
//   1. processBlock (512 stereo frames, a page served) against a baseline loop that does the
//      same scale, interleave and ring copy inline;
//   2. latency from the end of a block's processBlock to its samples' arrival at a client on
//      loopback, during real-time play;
//   3. the fastest offline rendering at which a client that reads as fast as it can loses
//      no block;
//   4. the server thread's CPU with a page connected and the transport stopped, and with
//      nobody connected.
//
// Usage: quillory_bench [--latency-seconds S]

#include "PluginProcessor.h"
#include "TestClient.h"

#include <juce_events/juce_events.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace
{
using Clock = std::chrono::steady_clock;
using namespace testclient;

// A block lasts 512 / 48000 s, about 10.67 ms, and makes 1024 interleaved floats.
constexpr int blockFrames = 512;
constexpr double rate = 48000.0;

// Waits for the bridge to bind its port, which reads 0 until then. If the wait gives up, 0 is
// returned.
int portOf (QuilloryProcessor& p)
{
    eventually ([&]
                { return p.bridge.boundPort.load() != 0; });
    return p.bridge.boundPort.load();
}

// Discards whatever is waiting by moving the read position alone, so no sample is copied. It acts
// as the ring's reader, so nothing else may be reading at the same time.
void drain (BridgeServer& bridge)
{
    bridge.fifo.finishedRead (bridge.fifo.getNumReady());
}

// Takes its own copy, so the caller's order is kept. For the 15 runs of timeIt the result is
// element 7, the middle one; an even count would give the upper of the two middle values.
double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}

// Picks an element of the sorted values without interpolating. With 1124 values, q = 0.99 gives
// index 1112; the cap keeps q = 1 on the last element.
double percentile (std::vector<double> v, double q)
{
    std::sort (v.begin(), v.end());
    return v[std::min (v.size() - 1, (size_t) (q * (double) v.size()))];
}

//==============================================================================
void processBlockAgainstBaseline()
{
    QuilloryProcessor p;
    p.prepareToPlay (rate, blockFrames);
    p.bridge.clientConnected = true; // as for a served page; the ring is drained here instead

    juce::AudioBuffer<float> buffer (2, blockFrames);
    // The fixed seed gives both loops, and every run of the program, the same samples between -0.5
    // and 0.5.
    juce::Random random (1);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < blockFrames; ++i)
            buffer.setSample (c, i, random.nextFloat() - 0.5f);

    juce::MidiBuffer midi;
    std::vector<float> ring (BridgeServer::fifoCapacity), scratch (2 * blockFrames);
    int write = 0;
    float sink = 0.0f;

    const auto baselineBlock = [&]
    {
        const auto* l = buffer.getReadPointer (0);
        const auto* r = buffer.getReadPointer (1);
        const float gain = 0.7f;

        for (int i = 0; i < blockFrames; ++i)
        {
            scratch[(size_t) (2 * i)] = gain * l[i];
            scratch[(size_t) (2 * i + 1)] = gain * r[i];
        }

        const auto n = 2 * blockFrames;
        // The copy is split where the ring ends. If 300 slots were left, 300 floats would go to
        // the end and the other 724 to the start; when all 1024 fit, the second copy is empty.
        const auto first = std::min (n, BridgeServer::fifoCapacity - write);
        std::copy (scratch.begin(), scratch.begin() + first, ring.begin() + write);
        std::copy (scratch.begin() + first, scratch.begin() + n, ring.begin());
        write = (write + n) % BridgeServer::fifoCapacity;
        sink += ring[(size_t) write];
    };

    const auto pluginBlock = [&]
    {
        p.processBlock (buffer, midi);
        drain (p.bridge);
    };

    const auto baselineWithDrain = [&]
    {
        baselineBlock();
        drain (p.bridge); // the same consumer-side cost as the plug-in's run
    };

    // Each run averages 2000 calls, so that reading the clock weighs little in the figure. The
    // median of the 15 runs keeps a few that were interrupted from shifting the result.
    const auto timeIt = [] (auto&& block)
    {
        std::vector<double> runs;
        for (int run = 0; run < 15; ++run)
        {
            const auto start = Clock::now();
            for (int i = 0; i < 2000; ++i)
                block();
            runs.push_back (std::chrono::duration<double, std::nano> (Clock::now() - start).count() / 2000.0);
        }
        return median (runs);
    };

    // The first pass of each is thrown away: it warms caches and touches the memory before the
    // passes that count.
    timeIt (pluginBlock);
    timeIt (baselineWithDrain);
    const auto plugin = timeIt (pluginBlock);
    const auto baseline = timeIt (baselineWithDrain);

    std::printf ("processBlock, 512 stereo frames, page served: %.0f ns; baseline loop: %.0f ns; ratio %.2f (goal <= 1.3)\n",
                 plugin,
                 baseline,
                 plugin / baseline);

    p.bridge.clientConnected = false;
    (void) sink;
}

//==============================================================================
/** A page on loopback that reads everything and notes when each block's first sample arrives. */
struct ReadingPage
{
    explicit ReadingPage (int port) : client (port)
    {
        client.upgrade();
        thread = std::thread ([this]
                              { run(); });
    }

    // The flag has to be cleared before the join. The reader sees it once readFrame returns, with
    // a frame or empty-handed after its timeout.
    ~ReadingPage()
    {
        running = false;
        thread.join();
    }

    void run()
    {
        while (running)
        {
            // Opcode 2 is a WebSocket binary frame, the kind that carries samples here; others are
            // skipped and not counted in floats.
            auto f = client.readFrame (100);
            if (! f || f->opcode != 2)
                continue;

            const auto now = Clock::now();
            const auto* samples = reinterpret_cast<const float*> (f->payload.data());
            const auto count = f->payload.size() / 4;
            floats += count;

            // Steps by one stereo frame and looks at the left sample, which holds the block's
            // number as written by fillBlock. A number above the last one seen marks a block's
            // first sample, so a message may hold several blocks or part of one. This works only
            // while the samples arrive unscaled.
            for (size_t i = 0; i < count; i += 2)
            {
                const auto block = (int) samples[i];
                if (block > lastBlock)
                {
                    lastBlock = block;
                    if (block < (int) arrivals.size())
                        arrivals[(size_t) block] = now;
                }
            }
        }
    }

    Client client;
    // Sized before the thread starts, so it never grows while in use. A default time_point marks a
    // block that was not seen.
    std::vector<Clock::time_point> arrivals = std::vector<Clock::time_point> (100000);
    std::atomic<size_t> floats { 0 };
    int lastBlock = -1;
    std::atomic<bool> running { true };
    std::thread thread;
};

// Writes the block's number into every sample so that the page can tell blocks apart. A float
// holds whole numbers exactly up to 16777216, far more blocks than are played here.
void fillBlock (juce::AudioBuffer<float>& buffer, int index)
{
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), (float) index, blockFrames);
}

void latencyInRealTime (double seconds)
{
    QuilloryProcessor p;
    p.prepareToPlay (rate, blockFrames);
    // Declared after the processor, so it is destroyed first and its thread is joined while the
    // server still exists.
    ReadingPage page (portOf (p));
    eventually ([&]
                { return p.bridge.clientConnected.load(); });

    // 12 s gives 1125 blocks.
    const auto blocks = (int) (seconds * rate / blockFrames);
    std::vector<Clock::time_point> ends ((size_t) blocks);
    juce::AudioBuffer<float> buffer (2, blockFrames);
    juce::MidiBuffer midi;
    const auto period = std::chrono::duration<double> (blockFrames / rate);
    const auto start = Clock::now();

    for (int b = 0; b < blocks; ++b)
    {
        // Due times are counted from the start, not from the previous block, so a late wake-up
        // does not delay all later blocks. Block 3 is due at 32 ms.
        std::this_thread::sleep_until (start + std::chrono::duration_cast<Clock::duration> (period * b));
        fillBlock (buffer, b);
        p.processBlock (buffer, midi);
        // Stamped after processBlock returns, so the time spent inside it is left out of the
        // latency.
        ends[(size_t) b] = Clock::now();
    }

    // Gives the last blocks time to arrive before the arrivals are read.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    std::vector<double> latencies;
    // Block 0 is left out: its samples are all 0 and look the same as silence.
    for (int b = 1; b < blocks; ++b)
        if (page.arrivals[(size_t) b] != Clock::time_point())
            latencies.push_back (std::chrono::duration<double, std::milli> (page.arrivals[(size_t) b] - ends[(size_t) b]).count());

    std::printf ("latency processBlock -> page over %.0f s of real-time play (%zu of %d blocks seen): p50 %.2f ms, p99 %.2f ms (goals 3 and 6 ms)\n",
                 seconds,
                 latencies.size(),
                 blocks - 1,
                 percentile (latencies, 0.5),
                 percentile (latencies, 0.99));
}

//==============================================================================
/** True when every block rendered at the given speed reached the page. */
bool rendersWithoutLoss (double speed, double audioSeconds)
{
    QuilloryProcessor p;
    p.prepareToPlay (rate, blockFrames);
    ReadingPage page (portOf (p));
    eventually ([&]
                { return p.bridge.clientConnected.load(); });

    const auto blocks = (int) (audioSeconds * rate / blockFrames);
    juce::AudioBuffer<float> buffer (2, blockFrames);
    juce::MidiBuffer midi;
    // At speed 10 a block is due about every 1.07 ms. For speed 0 the division gives infinity,
    // which is never used because the loop then skips the sleep.
    const auto period = std::chrono::duration<double> (blockFrames / rate / speed);
    const auto start = Clock::now();

    for (int b = 0; b < blocks; ++b)
    {
        if (speed > 0)
            std::this_thread::sleep_until (start + std::chrono::duration_cast<Clock::duration> (period * b));
        fillBlock (buffer, b);
        p.processBlock (buffer, midi);
    }

    const auto expected = (size_t) blocks * blockFrames * 2;
    // Waits for the tail that is still on its way; a lossless run ends the wait early.
    eventually ([&]
                { return page.floats.load() >= expected; },
                2000);
    // The count must match exactly, and the page must still be connected at the end.
    return page.floats.load() == expected && p.bridge.clientConnected.load();
}

void offlineSpeed()
{
    double best = 0;
    for (double speed : { 10.0, 25.0, 50.0, 100.0, 200.0, 400.0, 800.0 })
    {
        // Half a second of wall time per speed, capped at 60 s of audio: speed 10 renders 5 s,
        // while 800 renders 60 s in 75 ms. The first loss ends the search, so best is the top of
        // an unbroken row of successes, or 0 if the first speed fails.
        if (! rendersWithoutLoss (speed, std::min (60.0, speed * 0.5)))
            break;
        best = speed;
    }

    const auto unpaced = rendersWithoutLoss (0.0, 60.0);
    std::printf ("offline rendering, 48 kHz stereo, page reading as fast as it can: no dropped block up to %.0fx real time%s (goal >= 50x)\n",
                 best,
                 unpaced ? "; also unpaced" : "");
}

//==============================================================================
double threadCpuMs (juce::Thread& thread)
{
    // This clock counts only the CPU time that the given thread has used, so the rest of the
    // process does not blur the figure.
    clockid_t id;
    if (pthread_getcpuclockid ((pthread_t) thread.getThreadId(), &id) != 0)
        return -1.0;

    timespec t {};
    clock_gettime (id, &t);
    return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
}

void serverCpu()
{
    QuilloryProcessor p;
    p.prepareToPlay (rate, blockFrames);
    // Called for its wait alone, so that binding the port is not measured as idle load.
    portOf (p);

    const auto measure = [&] (double seconds)
    {
        const auto before = threadCpuMs (p.bridge);
        std::this_thread::sleep_for (std::chrono::duration<double> (seconds));
        // CPU time over wall time: 15 ms used in 3 s is 0.5 %.
        return (threadCpuMs (p.bridge) - before) / (seconds * 1000.0) * 100.0;
    };

    // Has to come before the page is made, since ReadingPage connects in its constructor. Nothing
    // calls processBlock in either measurement, which stands for a stopped transport.
    const auto idle = measure (3.0);

    ReadingPage page (portOf (p));
    eventually ([&]
                { return p.bridge.clientConnected.load(); });
    const auto connected = measure (5.0);

    std::printf ("server thread CPU, transport stopped: %.3f %% of one core with a page connected, %.3f %% with none (goals 0.5 %% and none)\n",
                 connected,
                 idle);
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    double latencySeconds = 12.0;
    std::string only;

    // An option given last, without a value, is ignored.
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::string (argv[i]) == "--latency-seconds")
            latencySeconds = std::atof (argv[i + 1]);
        else if (std::string (argv[i]) == "--only")
            only = argv[i + 1];
    }

    // Without --only everything runs; with it, only the part of exactly that name does, and an
    // unknown name runs nothing.
    const auto wanted = [&] (const char* name)
    { return only.empty() || only == name; };

    if (wanted ("block"))
        processBlockAgainstBaseline();
    if (wanted ("latency"))
        latencyInRealTime (latencySeconds);
    if (wanted ("offline"))
        offlineSpeed();
    if (wanted ("cpu"))
        serverCpu();
    return 0;
}
