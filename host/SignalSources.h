#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

//==============================================================================
/** Where the transport stands at the first frame of a block, as the audio thread
    hands it to a signal source. */
struct BlockTransport
{
    double sampleRate = 48000.0;
    bool playing = true;
    double bpm = 120.0;
    int timeSigNumerator = 4;
    int timeSigDenominator = 4;
    double ppqPosition = 0.0; // quarter notes since the start of the song
    juce::int64 runFrame = 0; // frames since the start of the run, whatever the transport does
};

/** Something that fills the input of each block. Runs on the audio thread only. */
class SignalSource
{
public:
    virtual ~SignalSource() = default;

    /** Called before the first block and after every change of sample rate. */
    virtual void prepare (double sampleRate, int maximumBlockSize) = 0;

    /** Replaces the whole buffer's content. */
    virtual void render (juce::AudioBuffer<float>& buffer, const BlockTransport& transport) = 0;
};

/** "demo", "sine[:HZ[:DBFS]]", "silence" or "counter"; null with an error for anything else. */
std::unique_ptr<SignalSource> createSignalSource (const juce::String& name, juce::String& error);

/** An audio file (WAV, FLAC, Ogg) played in a loop and resampled to the run's rate. */
std::unique_ptr<SignalSource> createFileSource (const juce::File& file, juce::String& error);
