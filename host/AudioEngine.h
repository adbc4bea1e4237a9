#pragma once

#include "HostOptions.h"
#include "SignalSources.h"

#include <juce_audio_processors/juce_audio_processors.h>

//==============================================================================
/** The host's own play head. The audio thread sets the position before each block and
    the plug-in reads it from inside processBlock, on the same thread. */
class HostPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    void setPosition (const PositionInfo& newPosition) noexcept { position = newPosition; }

private:
    PositionInfo position;
};

//==============================================================================
/** Drives the plug-in from a thread of its own: fills each block from the signal
    source, moves the transport, calls processBlock and paces the blocks in real time
    (or faster). The plug-in must be prepared at the options' rate before start().

    Threads: start, stop and the destructor on the message thread; run on the audio
    thread; the figures may be read from anywhere.
*/
class AudioEngine final : private juce::Thread
{
public:
    AudioEngine (juce::AudioPluginInstance& pluginToRun, const HostOptions& optionsToUse, std::unique_ptr<SignalSource> source);
    ~AudioEngine() override;

    void start();
    void stop();

    /** Called on the audio thread after the first block was processed. */
    std::function<void()> onReady;

    /** Called on the audio thread when --seconds of audio have been played. */
    std::function<void()> onFinished;

    std::atomic<double> audioSeconds { 0.0 };
    std::atomic<juce::int64> blocksProcessed { 0 };
    std::atomic<double> currentRate { 0.0 };
    std::atomic<bool> playing { false };
    std::atomic<bool> passthroughOk { true };
    /** Set on the audio thread once --rename-after's seconds of audio have been played; the
        message thread takes it and tells the plug-in. */
    std::atomic<bool> renameDue { false };

private:
    void run() override;

    BlockTransport makeTransport() const noexcept;
    juce::AudioPlayHead::PositionInfo makePosition() const noexcept;
    void advance (int numFrames) noexcept;
    bool outputEqualsInput (const juce::AudioBuffer<float>& output) const noexcept;
    bool prepareAgainAt (double newRate);
    void waitForRealTime();

    juce::AudioPluginInstance& plugin;
    const HostOptions options;
    std::unique_ptr<SignalSource> signal;
    HostPlayHead playHead;

    juce::AudioBuffer<float> buffer, input;
    juce::MidiBuffer midi;

    // Audio thread only.
    double sampleRate = 48000.0;
    bool transportRunning = true;
    double ppqPosition = 0.0;
    double transportSeconds = 0.0;
    double runSeconds = 0.0;
    juce::int64 runFrames = 0;
    double nextToggleAt = 0.0;
    bool rateChangeDone = false;
    double nextStallAt = 0.0;
    bool renameDone = false;
    double paceStartMs = 0.0, pacedSeconds = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioEngine)
};
