/*
 * Generates the input signal of a run, either synthesised or read from an audio file. The two
 * factory functions check the request and return a source or null with an error; after that the
 * caller prepares the source and has it render block after block. Oscillator phases, click age and
 * file position live in the sources between calls, so the signal continues smoothly across block
 * borders. Only the demo and counter sources look at the transport: the first at its beats, the
 * second at the run's frame count.
 */
#include "SignalSources.h"

namespace
{
constexpr double twoPi = juce::MathConstants<double>::twoPi;

//==============================================================================
/** A soft chord with a click on every beat of the running transport: the clicks make
    tempo, time signature and stop/start audible, the chord that audio flows at all. */
class DemoSource final : public SignalSource
{
public:
    void prepare (double newSampleRate, int) override
    {
        sampleRate = newSampleRate;
    }

    void render (juce::AudioBuffer<float>& buffer, const BlockTransport& transport) override
    {
        // C major seventh, low and quiet, slightly spread between the channels.
        static constexpr double chord[] = { 130.81, 164.81, 196.00, 246.94 };
        static constexpr float chordLevel = 0.035f;
        static constexpr float clickLevel = 0.45f;
        static constexpr double clickSeconds = 0.035;

        const auto numFrames = buffer.getNumSamples();
        // The beat is the time signature's denominator: in 6/8 it lasts 4 / 8 = 0.5 quarter notes.
        const auto beatLength = 4.0 / transport.timeSigDenominator; // in quarter notes
        // At 120 bpm and 48000 Hz this is 1 / 24000, so a quarter note lasts 24000 frames.
        const auto ppqPerFrame = transport.bpm / (60.0 * sampleRate);
        const auto clickFrames = (int) (clickSeconds * sampleRate);

        auto* left = buffer.getWritePointer (0);
        // Null for a mono block; the checks below then mix both sides into the left channel.
        auto* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;

        for (int i = 0; i < numFrames; ++i)
        {
            // A click starts wherever the playing transport crosses a beat.
            if (transport.playing)
            {
                const auto ppq = transport.ppqPosition + i * ppqPerFrame;
                // The small offset absorbs rounding: a position computed as 1.9999999999 beats
                // counts as beat 2 instead of starting its click a frame late.
                const auto beat = (juce::int64) std::floor (ppq / beatLength + 1.0e-9);

                // Compares for inequality, not for a larger number, so a jump backwards in the
                // song also starts a click.
                if (beat != lastBeat)
                {
                    lastBeat = beat;
                    clickAge = 0;
                    // The first beat of a bar gets the higher pitch: in 4/4, beat 8 leaves 0 and
                    // sounds at 1760 Hz, beat 5 leaves 1 and sounds at 1320 Hz.
                    clickHz = beat % transport.timeSigNumerator == 0 ? 1760.0 : 1320.0;
                }
            }
            else
            {
                // Forgets the beat while stopped, so that playing on from the same beat clicks at
                // once.
                lastBeat = -1;
            }

            double l = 0.0, r = 0.0;

            for (size_t n = 0; n < std::size (chord); ++n)
            {
                const auto tone = std::sin (chordPhases[n]) * chordLevel;
                // Moves the notes from left to right: the lowest has pan 0.35 and weighs 0.65 on
                // the left, the highest has 0.65 and weighs 0.35.
                const auto pan = 0.35 + 0.1 * (double) n;
                l += tone * (1.0 - pan) * 1.6;
                r += tone * pan * 1.6;
                // Wrapping at a full turn keeps the phase small, so sin stays precise however long
                // the run lasts.
                chordPhases[n] = std::fmod (chordPhases[n] + twoPi * chord[n] / sampleRate, twoPi);
            }

            // Outside the playing check, so a click that has begun rings out after the transport
            // stops.
            if (clickAge < clickFrames)
            {
                // Falls from 1 to about e^-6, or 0.0025, by the last frame, so cutting the click
                // off there is not heard. At 48000 Hz it lasts 1680 frames.
                const auto envelope = std::exp (-6.0 * clickAge / (double) clickFrames);
                const auto click = clickLevel * envelope * std::sin (twoPi * clickHz * clickAge / sampleRate);
                l += click;
                r += click;
                ++clickAge;
            }

            left[i] = (float) (right != nullptr ? l : 0.5 * (l + r));

            if (right != nullptr)
                right[i] = (float) r;
        }
    }

private:
    double sampleRate = 48000.0;
    double chordPhases[4] {};
    juce::int64 lastBeat = -1;
    // Starts beyond any click length, so nothing sounds until the first beat sets it to 0.
    int clickAge = std::numeric_limits<int>::max();
    double clickHz = 1320.0;
};

//==============================================================================
class SineSource final : public SignalSource
{
public:
    // At -200 dB and below the gain is exactly 0; the default of -12 dB gives about 0.25.
    SineSource (double hz, double dbfs) : frequency (hz), level ((float) juce::Decibels::decibelsToGain (dbfs, -200.0)) {}

    void prepare (double newSampleRate, int) override { sampleRate = newSampleRate; }

    void render (juce::AudioBuffer<float>& buffer, const BlockTransport&) override
    {
        const auto increment = twoPi * frequency / sampleRate;

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto value = level * (float) std::sin (phase);
            // The phase carries over to the next block; restarting it at 0 would put a jump at
            // every block border.
            phase = std::fmod (phase + increment, twoPi);

            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                buffer.setSample (ch, i, value);
        }
    }

private:
    double frequency, sampleRate = 48000.0, phase = 0.0;
    float level;
};

class SilenceSource final : public SignalSource
{
public:
    void prepare (double, int) override {}
    void render (juce::AudioBuffer<float>& buffer, const BlockTransport&) override { buffer.clear(); }
};

/** Deterministic samples that tell where in the run they come from: frame k has
    left = (k % 65536) / 65536 and right = -left. */
class CounterSource final : public SignalSource
{
public:
    void prepare (double, int) override {}

    void render (juce::AudioBuffer<float>& buffer, const BlockTransport& transport) override
    {
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            // A 16-bit count divided by a power of two fits a float exactly, so samples can be
            // compared bit for bit. Frame 32768 gives 0.5, and frame 65536 starts again at 0.
            const auto value = (float) ((transport.runFrame + i) % 65536) / 65536.0f;
            buffer.setSample (0, i, value);

            if (buffer.getNumChannels() > 1)
                buffer.setSample (1, i, -value);
        }
    }
};

//==============================================================================
class FileSource final : public SignalSource
{
public:
    // Relies on the order in which the members are declared: the sample rate is read before
    // release empties the pointer. readerSource owns the reader; the resampler only borrows
    // readerSource and, declared last, is destroyed first.
    FileSource (std::unique_ptr<juce::AudioFormatReader> readerIn, int numChannels)
        : fileSampleRate (readerIn->sampleRate),
          readerSource (readerIn.release(), true),
          resampler (&readerSource, false, numChannels)
    {
        readerSource.setLooping (true);
    }

    void prepare (double sampleRate, int maximumBlockSize) override
    {
        // Source frames used per output frame: a 44100 Hz file in a 48000 Hz run gives 0.91875.
        // Set before prepareToPlay, which sizes the resampler's buffer from it.
        resampler.setResamplingRatio (fileSampleRate / sampleRate);
        resampler.prepareToPlay (maximumBlockSize, sampleRate);
    }

    void render (juce::AudioBuffer<float>& buffer, const BlockTransport&) override
    {
        resampler.getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));
    }

private:
    double fileSampleRate;
    juce::AudioFormatReaderSource readerSource;
    juce::ResamplingAudioSource resampler;
};
} // namespace

//==============================================================================
std::unique_ptr<SignalSource> createSignalSource (const juce::String& name, juce::String& error)
{
    if (name == "demo")
        return std::make_unique<DemoSource>();

    if (name == "silence")
        return std::make_unique<SilenceSource>();

    if (name == "counter")
        return std::make_unique<CounterSource>();

    if (name == "sine" || name.startsWith ("sine:"))
    {
        // "sine:1000:-6" gives 1000 Hz at -6 dBFS, and plain "sine" gives 440 Hz at -12 dBFS. Text
        // that is no number reads as 0, so a malformed frequency fails the range check and ends in
        // the error below.
        const auto parts = juce::StringArray::fromTokens (name, ":", {});
        const auto hz = parts.size() > 1 ? parts[1].getDoubleValue() : 440.0;
        const auto dbfs = parts.size() > 2 ? parts[2].getDoubleValue() : -12.0;

        if (hz > 0.0 && hz < 384000.0 && dbfs <= 24.0)
            return std::make_unique<SineSource> (hz, dbfs);
    }

    error = "unknown signal: " + name;
    return {};
}

std::unique_ptr<SignalSource> createFileSource (const juce::File& file, juce::String& error)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

    if (reader == nullptr)
    {
        error = "cannot read audio from " + file.getFullPathName();
        return {};
    }

    // A looping reader of zero length would never produce a frame.
    if (reader->lengthInSamples <= 0 || reader->sampleRate <= 0.0 || reader->numChannels == 0)
    {
        error = "no audio in " + file.getFullPathName();
        return {};
    }

    // The reader's channels go to the block's channels; a mono file fills both sides.
    return std::make_unique<FileSource> (std::move (reader), 2);
}
