#pragma once

#include "BridgeServer.h"
#include "SavedState.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <vector>

//==============================================================================
/** The plug-in's processor: passes the host's audio through untouched and, while a
    browser session is served, hands a copy of every block, scaled by the send gain,
    to the bridge server.

    Threads: the host's audio thread calls processBlock; the host's message thread
    builds, prepares, saves, restores and destroys; the bridge runs a thread of its
    own; the editor polls the meter accumulators from the message thread.
*/
class QuilloryProcessor final : public juce::AudioProcessor,
                                public juce::VST3ClientExtensions
{
public:
    QuilloryProcessor();
    ~QuilloryProcessor() override;

    const juce::String getName() const override { return "Quillory Voreziv"; }

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}

    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    // Hosts (and the VST3 validator) need the single program to carry a name.
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Message thread, from the VST3 wrapper when it joins the controller to the processor
        (possibly more than once, possibly never): the host's own name goes into the hello
        when the framework doesn't know the host. host may be null or lack the interface.
    */
    void setIHostApplication (Steinberg::FUnknown* host) override;

    /** Message thread: the name and colour of the host's track, for the bridge's messages
        (never for the audio thread, nor saved: hosts give them again after loading).
    */
    void updateTrackProperties (const TrackProperties& properties) override;

    /** The send gain that the two parameters ask for, as a linear factor. */
    static float sendGainFor (float gainDb, float mute) noexcept;

    //==============================================================================
    juce::AudioProcessorValueTreeState parameters;
    BridgeServer bridge;

    // Written by the audio thread, taken by the editor with an exchange against 0.
    std::atomic<float> meterSumSquares { 0.0f };
    std::atomic<float> meterPeak { 0.0f };
    std::atomic<int> meterSampleCount { 0 };

private:
    // Audio thread: copy the host's play position into the bridge's transport fields.
    void recordTransport() noexcept;
    // Audio thread: the scaled, interleaved copy of the block for the session.
    void runSendPath (const juce::AudioBuffer<float>& buffer, int numInputChannels) noexcept;
    struct BlockLevel
    {
        float sumSquares = 0.0f, peak = 0.0f;
    };

    static BlockLevel measureLevel (const float* samples, int numSamples) noexcept;
    static BlockLevel scaleInterleaveAndMeasure (const float* left, const float* right, float gain, float* out, int numFrames) noexcept;
    float currentSendGain() noexcept;
    void addToMeter (float sumSquares, float peak, int numSamples) noexcept;
    // Message thread: the tree that a state read from the host's bytes stands for.
    juce::ValueTree treeOf (const savedState::State& state) const;

    // The framework recognised the host by its executable: its description stays.
    bool hostKnownByName = false;

    std::atomic<float>* gainDb = nullptr;
    std::atomic<float>* muteFlag = nullptr;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> smoothedGain { 1.0f };
    std::vector<float> captureBuffer;

    // The last parameter values seen on the audio thread and the gain they give.
    float lastGainDb = 0.0f, lastMute = 0.0f, lastSendGain = 1.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuilloryProcessor)
};
