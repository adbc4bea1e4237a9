/*
 * Plays the host's part for one plug-in on a thread of its own. Each round first acts on whatever
 * is due (end of run, rate change, rename, transport toggle, stall), then renders a block from the
 * signal source, processes it in place, moves the clocks on and sleeps until the next block is
 * due. Events are timed by the audio rendered so far, not by the wall clock, so they fall on the
 * same blocks at any speed. The first preparation of the plug-in is not done here and must precede
 * start().
 */
#include "AudioEngine.h"

#include <chrono>

// Processing is in place, so the buffer needs the larger of the two channel counts: 2 inputs and 6
// outputs give 6 channels. The plug-in must outlive the engine, whose destructor still calls it.
AudioEngine::AudioEngine (juce::AudioPluginInstance& pluginToRun, const HostOptions& optionsToUse, std::unique_ptr<SignalSource> source)
    : juce::Thread ("quillory-host audio"),
      plugin (pluginToRun),
      options (optionsToUse),
      signal (std::move (source)),
      buffer (juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()), options.blockSize),
      input (buffer.getNumChannels(), options.blockSize)
{
    sampleRate = options.sampleRate;
    transportRunning = ! options.startStopped;
    nextToggleAt = options.toggleTransportSeconds;
    nextStallAt = options.stallEverySeconds;
    currentRate = sampleRate;
    playing = transportRunning;
    plugin.setPlayHead (&playHead);
}

AudioEngine::~AudioEngine()
{
    // The thread must have ended before the play head is taken away, and the plug-in must not keep
    // a pointer to a member that is about to go.
    stop();
    plugin.setPlayHead (nullptr);
}

void AudioEngine::start()
{
    startThread (juce::Thread::Priority::high);
}

void AudioEngine::stop()
{
    signalThreadShouldExit();
    // Wakes the thread from a stall or a pacing wait, so it need not sleep to the end before it
    // sees the exit request.
    notify();
    stopThread (5000);
}

//==============================================================================
void AudioEngine::run()
{
    signal->prepare (sampleRate, options.blockSize);
    paceStartMs = juce::Time::getMillisecondCounterHiRes();

    std::unique_ptr<juce::FileOutputStream> blockLog;

    if (options.blockLogFile != juce::File())
    {
        // FileOutputStream appends to an existing file, so the old log is removed first. If the
        // file cannot be opened, the run goes on without a log.
        options.blockLogFile.deleteFile();
        blockLog = std::make_unique<juce::FileOutputStream> (options.blockLogFile);

        if (blockLog->failedToOpen())
            blockLog.reset();
    }

    while (! threadShouldExit())
    {
        // A negative length means no limit. The margin absorbs rounding in the summed clock: ten
        // blocks of 0.1 s add up to 0.9999999999999999, which would otherwise cost an extra block.
        if (options.seconds >= 0.0 && runSeconds >= options.seconds - 1.0e-9)
        {
            // Runs on the audio thread, so it must not call stop(), which waits for this very
            // thread.
            if (onFinished != nullptr)
                onFinished();

            return;
        }

        if (! rateChangeDone && options.rateChangeAt >= 0.0 && runSeconds >= options.rateChangeAt)
        {
            rateChangeDone = true;

            if (! prepareAgainAt (options.rateChangeTo))
                return;
        }

        if (! renameDone && options.renameAt >= 0.0 && runSeconds >= options.renameAt)
        {
            renameDone = true;
            renameDue = true;
        }

        if (options.toggleTransportSeconds > 0.0 && runSeconds >= nextToggleAt)
        {
            transportRunning = ! transportRunning;
            // Adding the interval to the planned time, not to the current one, keeps toggles from
            // drifting by the wait for a block boundary.
            nextToggleAt += options.toggleTransportSeconds;
            playing = transportRunning;
        }

        if (options.stallEverySeconds > 0.0 && runSeconds >= nextStallAt)
        {
            // Held up: this block comes late, and the ones after it as fast as they can until the
            // pace is caught up (waitForRealTime's due times are already past).
            nextStallAt += options.stallEverySeconds;
            wait ((int) std::lround (options.stallMs));

            if (threadShouldExit())
                return;
        }

        const auto numFrames = options.blockSize;
        buffer.setSize (buffer.getNumChannels(), numFrames, false, false, true);

        signal->render (buffer, makeTransport());

        // Copied before processBlock, which overwrites the buffer with its output.
        if (options.checkPassthrough)
            input.makeCopyOf (buffer, true);

        playHead.setPosition (makePosition());

        {
            const juce::ScopedLock sl (plugin.getCallbackLock());
            midi.clear();
            plugin.processBlock (buffer, midi);
        }

        if (options.checkPassthrough && ! outputEqualsInput (buffer))
            passthroughOk = false;

        if (blockLog != nullptr)
        {
            // The wall clock, not a monotonic one: a page in a browser compares it with its own
            // performance.timeOrigin + performance.now().
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds> (
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            *blockLog << juce::String (runFrames) << " " << juce::String ((double) micros / 1000.0, 3) << "\n";

            // The count does not yet include this block, so the first line is flushed at once and
            // then every 64th.
            if (blocksProcessed.load() % 64 == 0)
                blockLog->flush();
        }

        advance (numFrames);

        // fetch_add returns the count before this block, so onReady is called once, on this
        // thread, after the first block is through.
        if (blocksProcessed.fetch_add (1) == 0 && onReady != nullptr)
            onReady();

        waitForRealTime();
    }
}

BlockTransport AudioEngine::makeTransport() const noexcept
{
    BlockTransport transport;
    transport.sampleRate = sampleRate;
    transport.playing = transportRunning;
    transport.bpm = options.bpm;
    transport.timeSigNumerator = options.timeSigNumerator;
    transport.timeSigDenominator = options.timeSigDenominator;
    transport.ppqPosition = ppqPosition;
    transport.runFrame = runFrames;
    return transport;
}

juce::AudioPlayHead::PositionInfo AudioEngine::makePosition() const noexcept
{
    // In 6/8 a bar is 6 * 4 / 8 = 3 quarter notes, so position 7.5 lies in bar 2, counted from 0,
    // which starts at 6. The small margin below keeps a position that rounding left just short of
    // a bar line out of the previous bar.
    const auto barLength = options.timeSigNumerator * 4.0 / options.timeSigDenominator; // in quarter notes
    const auto bars = std::floor (ppqPosition / barLength + 1.0e-9);

    juce::AudioPlayHead::PositionInfo position;
    position.setIsPlaying (transportRunning);
    position.setIsRecording (false);
    position.setIsLooping (false);
    position.setBpm (options.bpm);
    position.setTimeSignature (juce::AudioPlayHead::TimeSignature { options.timeSigNumerator, options.timeSigDenominator });
    position.setTimeInSeconds (transportSeconds);
    // Worked out from seconds at the current rate, so a rate change keeps the time and alters the
    // sample number: 10 s is 480000 at 48 kHz and 441000 at 44.1 kHz.
    position.setTimeInSamples ((juce::int64) std::llround (transportSeconds * sampleRate));
    position.setPpqPosition (ppqPosition);
    position.setPpqPositionOfLastBarStart (bars * barLength);
    position.setBarCount ((juce::int64) bars);
    return position;
}

void AudioEngine::advance (int numFrames) noexcept
{
    const auto seconds = numFrames / sampleRate;

    // A stopped transport keeps its position; the run's own clock always goes on.
    if (transportRunning)
    {
        transportSeconds += seconds;
        // At 120 bpm a second holds 2 quarter notes.
        ppqPosition += seconds * options.bpm / 60.0;
    }

    runSeconds += seconds;
    runFrames += numFrames;
    pacedSeconds += seconds;
    audioSeconds = runSeconds;
}

// Compares bits, not values, so even 0.0 against -0.0 counts as a difference.
bool AudioEngine::outputEqualsInput (const juce::AudioBuffer<float>& output) const noexcept
{
    const auto bytes = sizeof (float) * (size_t) output.getNumSamples();

    for (int ch = 0; ch < output.getNumChannels(); ++ch)
        if (std::memcmp (output.getReadPointer (ch), input.getReadPointer (ch), bytes) != 0)
            return false;

    return true;
}

bool AudioEngine::prepareAgainAt (double newRate)
{
    // JUCE's VST3 hosting prepares on the message thread; this thread waits meanwhile,
    // so the plug-in is never processing while it is prepared again.
    auto done = std::make_shared<juce::WaitableEvent>();
    auto* pluginToPrepare = &plugin;
    const auto blockSize = options.blockSize;

    // The event is shared, so it outlives this function if the wait below is given up. The lambda
    // holds the plug-in but not the engine. The message loop must be running, or the wait lasts
    // until the thread is told to exit.
    juce::MessageManager::callAsync ([pluginToPrepare, newRate, blockSize, done]
                                     {
        pluginToPrepare->releaseResources();
        pluginToPrepare->prepareToPlay (newRate, blockSize);
        done->signal(); });

    while (! done->wait (20))
        if (threadShouldExit())
            return false;

    sampleRate = newRate;
    currentRate = newRate;
    signal->prepare (sampleRate, options.blockSize);

    // Pacing starts afresh, so the time spent preparing is not caught up as a stall is. The run
    // and transport clocks carry on.
    paceStartMs = juce::Time::getMillisecondCounterHiRes();
    pacedSeconds = 0.0;
    return true;
}

void AudioEngine::waitForRealTime()
{
    if (options.speed <= 0.0)
        return;

    // The end of the block just processed, in wall time: after 1 s of audio at speed 2 it is 500
    // ms past the start.
    const auto dueMs = paceStartMs + 1000.0 * pacedSeconds / options.speed;

    for (;;)
    {
        const auto aheadMs = dueMs - juce::Time::getMillisecondCounterHiRes();

        if (aheadMs <= 0.5 || threadShouldExit())
            return;

        // Whole milliseconds only: 10.67 ms ahead waits 10, then 1 for the rest. The minimum of 1
        // avoids spinning on a zero wait, and the loop checks again after an early wake-up.
        wait (juce::jmax (1, (int) aheadMs));
    }
}
