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

    bool openWindow = false;
    juce::uint64 parentWindow = 0; // an X window to open the plug-in's window inside; 0: a window of its own
    bool checkPassthrough = false;
    bool report = false;
    juce::File blockLogFile; // each block's first frame against the wall clock, for latency figures

    /** Parses argv (without the program name). On failure returns false and fills error. */
    bool parse (const juce::StringArray& args, juce::String& error);

    static juce::String usage();

private:
    /** Stores the value of one option; false when the value is bad or (known false) the option unknown. */
    bool applyValue (const juce::String& option, const juce::String& value, bool& known);
};
