// Shows that processBlock stays real-time safe while a page is streaming: every heap call,
// lock, wait and socket or sleep call made on the audio thread inside processBlock is
// counted by replacing those functions for the whole test process.

#include "PluginProcessor.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

namespace
{
// Each thread has its own flag, so heap and lock calls made by the page and automation threads are
// not counted even while a block runs. The initial-exec model matters because malloc reads this
// flag: other models may reach thread storage through a helper that can allocate, which would
// re-enter malloc.
__attribute__ ((tls_model ("initial-exec"))) thread_local bool insideAudioCallback = false;
std::atomic<int> forbiddenCalls { 0 };
// Holds only pointers to string literals, so recording a name needs no allocation.
std::atomic<const char*> lastForbidden { nullptr };

// Runs inside the replaced malloc and lock functions, so it must stay limited to the flag and
// atomics; anything here that allocated or locked would call back into itself.
inline void note (const char* what) noexcept
{
    if (insideAudioCallback)
    {
        forbiddenCalls.fetch_add (1);
        lastForbidden = what;
    }
}

template <typename Function>
Function real (const char* name)
{
    // RTLD_NEXT searches the objects after this one, which finds the library's function. An
    // ordinary lookup could return the replacement and recurse without end.
    return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
}
} // namespace

extern "C"
{
    // The heap replacements forward to these glibc entry points instead of using real(), because
    // dlsym may itself allocate and would land back in malloc.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);

    void* malloc (size_t n)
    {
        note ("malloc");
        return __libc_malloc (n);
    }
    void* calloc (size_t n, size_t size)
    {
        note ("calloc");
        return __libc_calloc (n, size);
    }
    void* realloc (void* p, size_t n)
    {
        note ("realloc");
        return __libc_realloc (p, n);
    }
    void free (void* p)
    {
        note ("free");
        __libc_free (p);
    }
    void* memalign (size_t alignment, size_t n)
    {
        note ("memalign");
        return __libc_memalign (alignment, n);
    }
    void* aligned_alloc (size_t alignment, size_t n)
    {
        note ("aligned_alloc");
        return __libc_memalign (alignment, n);
    }

    int posix_memalign (void** out, size_t alignment, size_t n)
    {
        note ("posix_memalign");
        *out = __libc_memalign (alignment, n);
        // This function reports failure through its return value, so a null result becomes a
        // nonzero code.
        return *out != nullptr ? 0 : 12;
    }

// The params and args arguments carry their own parentheses, so they paste straight into the
// signature, the function pointer type and the call. For usleep, that gives a function taking
// (useconds_t u) which ends in forward (u). The call is noted before it is forwarded, and the
// looked-up pointer is kept for later calls.
#define QUILLORY_COUNTED(ret, name, params, args)                 \
    ret name params                                               \
    {                                                             \
        note (#name);                                             \
        static const auto forward = real<ret (*) params> (#name); \
        return forward args;                                      \
    }

    QUILLORY_COUNTED (int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
    QUILLORY_COUNTED (int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
    QUILLORY_COUNTED (int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
    QUILLORY_COUNTED (int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
    QUILLORY_COUNTED (int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
    QUILLORY_COUNTED (int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
    QUILLORY_COUNTED (int, pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
    QUILLORY_COUNTED (int, sem_wait, (sem_t * s), (s))
    QUILLORY_COUNTED (int, nanosleep, (const struct timespec* a, struct timespec* b), (a, b))
    QUILLORY_COUNTED (int, usleep, (useconds_t u), (u))
    QUILLORY_COUNTED (int, sched_yield, (), ())
    QUILLORY_COUNTED (ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
    QUILLORY_COUNTED (ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
    QUILLORY_COUNTED (ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
    QUILLORY_COUNTED (int, poll, (struct pollfd * p, nfds_t n, int t), (p, n, t))
}

// Goes directly to __libc_malloc, so one new counts once and not a second time as malloc.
void* operator new (size_t n)
{
    note ("operator new");
    if (auto* p = __libc_malloc (n))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (size_t n)
{
    note ("operator new[]");
    if (auto* p = __libc_malloc (n))
        return p;
    throw std::bad_alloc();
}
void operator delete (void* p) noexcept
{
    note ("operator delete");
    __libc_free (p);
}
void operator delete[] (void* p) noexcept
{
    note ("operator delete[]");
    __libc_free (p);
}
// Compilers may pick the sized forms of delete, so they are replaced too; the size is not needed
// to free the block.
void operator delete (void* p, size_t) noexcept
{
    note ("operator delete");
    __libc_free (p);
}
void operator delete[] (void* p, size_t) noexcept
{
    note ("operator delete[]");
    __libc_free (p);
}

namespace
{
struct MovingPlayHead final : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (120.0);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
        info.setPpqPosition (ppq);
        // A 3/4 bar lasts three quarter notes, so a ppq of 7.5 gives floor (2.5) * 3 = 6 as the
        // bar start.
        info.setPpqPositionOfLastBarStart (std::floor (ppq / 3.0) * 3.0);
        return info;
    }

    double ppq = 0.0;
};

/** Runs one processBlock with the audio thread's calls counted. */
int countedBlock (QuilloryProcessor& p, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Taking a difference keeps counts left by earlier blocks or tests out of the result. The flag
    // is up only around processBlock, so the caller may allocate or sleep between blocks.
    const auto before = forbiddenCalls.load();
    insideAudioCallback = true;
    p.processBlock (buffer, midi);
    insideAudioCallback = false;
    return forbiddenCalls.load() - before;
}
} // namespace

TEST (RealtimeSafety, TheCountersSeeWhatTheyShould)
{
    insideAudioCallback = true;
    auto* leak = new std::vector<float> (16);
    delete leak;
    std::mutex m;
    m.lock();
    m.unlock();
    insideAudioCallback = false;

    // The vector object, its storage, their two releases and the lock can give five calls; unlock
    // is not replaced. The flag is already down, so the test framework's own allocations do not
    // count, and exchange resets the total.
    EXPECT_GE (forbiddenCalls.exchange (0), 4);
}

TEST (RealtimeSafety, ProcessBlockNeverAllocatesLocksOrWaitsWhileStreaming)
{
    using namespace testclient;

    QuilloryProcessor p;
    MovingPlayHead head;
    p.setPlayHead (&head);
    p.prepareToPlay (48000.0, 512);

    // The ASSERT checks return from the test on failure, so they all come before the threads
    // start; leaving with a joinable std::thread would end the process.
    ASSERT_TRUE (eventually ([&]
                             { return p.bridge.boundPort.load() != 0; }));
    Client client (p.bridge.boundPort.load());
    ASSERT_TRUE (client.upgrade());
    ASSERT_TRUE (eventually ([&]
                             { return p.bridge.clientConnected.load(); }));

    // The page reads everything and reports a status now and then.
    std::atomic<bool> running { true };
    std::atomic<size_t> audioBytes { 0 };
    std::thread page ([&]
                      {
        int count = 0;
        while (running)
        {
            // Opcode 2 is a binary WebSocket frame, so text frames do not add to audioBytes.
            if (auto f = client.readFrame (200); f && f->opcode == 2)
                audioBytes += f->payload.size();

            // The count rises on every pass, with or without a frame, so the first status goes out
            // on pass 50 as "Take 50".
            if (++count % 50 == 0)
                client.send (frame (1, R"({"type":"status","sharing":true,"song":"Take )" + std::to_string (count) + "\"}"));
        } });

    // Another thread automates both parameters meanwhile, the way a host does.
    std::thread automation ([&]
                            {
        auto* gain = p.parameters.getParameter ("sendGain");
        auto* mute = p.parameters.getParameter ("sendMute");
        for (int i = 0; running; ++i)
        {
            // Gain sweeps from 0 to 0.99 and starts again, while mute is on for one pass in seven,
            // so both parameters keep changing during the blocks.
            gain->setValueNotifyingHost ((float) (i % 100) / 100.0f);
            mute->setValueNotifyingHost (i % 7 == 0 ? 1.0f : 0.0f);
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        } });

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    int calls = 0;

    for (int block = 0; block < 2000; ++block)
    {
        // The sample index runs on across blocks, with block 1 starting at 512, so the sine has no
        // jump at block edges.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (c, i, std::sin ((float) (block * 512 + i) * 0.01f) * 0.5f);

        calls += countedBlock (p, buffer, midi);
        // At 120 bpm two quarter notes pass each second, so a block moves ppq by about 0.0213 and
        // 2000 blocks cover roughly 42.7, crossing several bar lines.
        head.ppq += 512.0 / 48000.0 * 2.0;

        // Gives the other threads time to run; this sleep is outside countedBlock and is not
        // counted.
        if (block % 4 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    // Both threads use locals by reference, so they must be joined before the client, processor
    // and counters go out of scope.
    running = false;
    automation.join();
    page.join();

    EXPECT_EQ (calls, 0) << "last: " << (lastForbidden.load() != nullptr ? lastForbidden.load() : "");
    // Without received audio and a live connection, a count of zero would prove nothing about
    // streaming.
    EXPECT_GT (audioBytes.load(), 0u);
    EXPECT_TRUE (p.bridge.clientConnected.load());

    // The play head was declared after the processor and is destroyed first, so the processor must
    // drop its pointer here.
    p.setPlayHead (nullptr);
}
