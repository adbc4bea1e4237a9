#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/** One parameter assignment from the command line: "sendGain=-6". */
struct ParameterSetting
{
    juce::String id;
    juce::String value;
};

/** Everything that the command line of quillory-host can ask for. */
struct HostOptions
{
    enum class Command
    {
        describe,
        run,
        state
    };

    Command command = Command::run;
    juce::File bundle;

    double seconds = -1.0; // < 0: until SIGINT/SIGTERM
    double speed = 1.0; // 1 = real time, 0 = as fast as possible
    double sampleRate = 48000.0;
    int blockSize = 512;
    int channels = 2;
    double bpm = 120.0;
    int timeSigNumerator = 4;
    int timeSigDenominator = 4;
    bool startStopped = false;
    double toggleTransportSeconds = 0.0;

    juce::String signal = "demo";
    juce::File audioFile;

    juce::Array<ParameterSetting> settings;
    juce::File loadStateFile, saveStateFile;

    double rateChangeAt = -1.0; // seconds of audio; < 0: no change
    double rateChangeTo = 0.0;

    // Every stallEverySeconds of audio, one block is delivered stallMs late (0: never), as a host
    // whose audio thread is held up now and then.
    double stallEverySeconds = 0.0;
    double stallMs = 0.0;

    // The track the plug-in is told it sits on, before playing (a host's track properties),
    // and the one it is told of after renameAt seconds of audio.
    bool hasTrack = false;
    juce::String trackName;
    juce::uint32 trackColour = 0; // 0xAARRGGBB; 0: no colour
    double renameAt = -1.0; // seconds of audio; < 0: no rename
    juce::String renameName;
    juce::uint32 renameColour = 0;

    bool openWindow = false;
    juce::uint64 parentWindow = 0; // an X window to open the plug-in's window inside; 0: a window of its own
    bool checkPassthrough = false;
    bool report = false;
    juce::File blockLogFile; // each block's first frame against the wall clock, for latency figures

    /** Parses argv (without the program name). On failure returns false and fills error. */
    bool parse (const juce::StringArray& args, juce::String& error);

    static juce::String usage();

    /** Whether bytes up to their terminating zero are well-formed UTF-8 (no overlong form,
        no surrogate, nothing above U+10FFFF): only such arguments are read.
    */
    static bool isWellFormedUtf8 (const char* bytes);

    /** Names longer than this, in UTF-16 units, are refused: JUCE 7.0.5's VST3 hosting copies
        the name into the plug-in's 128-unit buffer counting the buffer's size in bytes as
        units, so that a longer name would be written past its end.
    */
    static constexpr int maxTrackNameUnits = 127;

private:
    /** Stores the value of one option; false when the value is bad or (known false) the option unknown. */
    bool applyValue (const juce::String& option, const juce::String& value, bool& known);
};
