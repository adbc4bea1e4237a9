#include "HostOptions.h"

namespace
{
bool parseNumber (const juce::String& text, double& result)
{
    const auto trimmed = text.trim();

    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789.-+eE"))
        return false;

    result = trimmed.getDoubleValue();
    return std::isfinite (result);
}

bool parseInteger (const juce::String& text, int& result)
{
    const auto trimmed = text.trim();

    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789") || trimmed.length() > 9)
        return false;

    result = trimmed.getIntValue();
    return true;
}

bool isKnownSignal (const juce::String& signal)
{
    const auto name = signal.upToFirstOccurrenceOf (":", false, false);

    if (name == "sine")
    {
        const auto parts = juce::StringArray::fromTokens (signal, ":", {});
        double value = 0.0;

        for (int i = 1; i < parts.size(); ++i)
            if (! parseNumber (parts[i], value))
                return false;

        return parts.size() <= 3;
    }

    return signal == "demo" || signal == "silence" || signal == "counter";
}
} // namespace

//==============================================================================
bool HostOptions::parse (const juce::StringArray& args, juce::String& error)
{
    if (args.size() < 2)
    {
        error = "a command and a bundle are needed";
        return false;
    }

    const auto& commandName = args[0];

    if (commandName == "describe")
        command = Command::describe;
    else if (commandName == "run")
        command = Command::run;
    else if (commandName == "state")
        command = Command::state;
    else
    {
        error = "unknown command: " + commandName;
        return false;
    }

    bundle = juce::File::getCurrentWorkingDirectory().getChildFile (args[1]);

    for (int i = 2; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        const auto hasValue = i + 1 < args.size();
        const auto value = hasValue ? args[i + 1] : juce::String();

        auto needValue = [&]
        {
            if (! hasValue)
                error = arg + " needs a value";

            return hasValue;
        };

        auto numberOption = [&] (double& target, double minimum, double maximum)
        {
            if (! needValue())
                return false;

            if (! parseNumber (value, target) || target < minimum || target > maximum)
            {
                error = "bad value for " + arg + ": " + value;
                return false;
            }

            ++i;
            return true;
        };

        auto ok = true;

        if (arg == "--seconds")
            ok = numberOption (seconds, 0.0, 1.0e7);
        else if (arg == "--speed")
            ok = numberOption (speed, 0.0, 1000.0);
        else if (arg == "--rate")
            ok = numberOption (sampleRate, 1000.0, 768000.0);
        else if (arg == "--bpm")
            ok = numberOption (bpm, 1.0, 999.0);
        else if (arg == "--toggle-transport")
            ok = numberOption (toggleTransportSeconds, 0.001, 1.0e7);
        else if (arg == "--block" || arg == "--channels")
        {
            auto& target = arg == "--block" ? blockSize : channels;
            ok = needValue() && parseInteger (value, target);
            ++i;

            if (ok && arg == "--block")
                ok = blockSize >= 1 && blockSize <= 65536;
            else if (ok)
                ok = channels == 1 || channels == 2;

            if (! ok && error.isEmpty())
                error = "bad value for " + arg + ": " + value;
        }
        else if (arg == "--timesig")
        {
            ok = needValue()
                && parseInteger (value.upToFirstOccurrenceOf ("/", false, false), timeSigNumerator)
                && parseInteger (value.fromFirstOccurrenceOf ("/", false, false), timeSigDenominator)
                && juce::isPositiveAndNotGreaterThan (timeSigNumerator, 64)
                && (timeSigDenominator == 1 || timeSigDenominator == 2 || timeSigDenominator == 4
                    || timeSigDenominator == 8 || timeSigDenominator == 16 || timeSigDenominator == 32)
                && timeSigNumerator >= 1;
            ++i;

            if (! ok && error.isEmpty())
                error = "bad time signature: " + value;
        }
        else if (arg == "--stopped")
            startStopped = true;
        else if (arg == "--signal")
        {
            ok = needValue() && isKnownSignal (value);
            signal = value;
            ++i;

            if (! ok && error.isEmpty())
                error = "unknown signal: " + value;
        }
        else if (arg == "--file" || arg == "--load-state" || arg == "--save-state" || arg == "--load" || arg == "--save")
        {
            ok = needValue();
            const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (value);
            ++i;

            if (arg == "--file")
                audioFile = file;
            else if (arg == "--load-state" || arg == "--load")
                loadStateFile = file;
            else
                saveStateFile = file;
        }
        else if (arg == "--set")
        {
            ok = needValue() && value.containsChar ('=') && ! value.startsWithChar ('=');
            settings.add ({ value.upToFirstOccurrenceOf ("=", false, false).trim(),
                            value.fromFirstOccurrenceOf ("=", false, false).trim() });
            ++i;

            if (! ok && error.isEmpty())
                error = "--set needs ID=VALUE";
        }
        else if (arg == "--rate-change")
        {
            ok = needValue()
                && parseNumber (value.upToFirstOccurrenceOf (":", false, false), rateChangeAt)
                && parseNumber (value.fromFirstOccurrenceOf (":", false, false), rateChangeTo)
                && rateChangeAt >= 0.0 && rateChangeTo >= 1000.0 && rateChangeTo <= 768000.0;
            ++i;

            if (! ok && error.isEmpty())
                error = "--rate-change needs SECONDS:RATE";
        }
        else if (arg == "--window")
            openWindow = true;
        else if (arg == "--check-passthrough")
            checkPassthrough = true;
        else if (arg == "--report")
            report = true;
        else
        {
            ok = false;
            error = "unknown option: " + arg;
        }

        if (! ok)
            return false;
    }

    if (command == Command::state && (loadStateFile == juce::File()) == (saveStateFile == juce::File()))
    {
        error = "state needs exactly one of --save FILE and --load FILE";
        return false;
    }

    return true;
}

juce::String HostOptions::usage()
{
    return "usage:\n"
           "  quillory-host describe <bundle>\n"
           "  quillory-host run <bundle> [options]\n"
           "  quillory-host state <bundle> --save FILE [--set ID=VALUE ...]\n"
           "  quillory-host state <bundle> --load FILE\n"
           "\n"
           "run options:\n"
           "  --seconds S          stop after S seconds of audio (default: until Ctrl-C)\n"
           "  --speed X            1 = real time (default), N = N times real time, 0 = as fast as possible\n"
           "  --rate R             sample rate (default 48000)\n"
           "  --block N            block size in frames (default 512)\n"
           "  --channels 1|2       mono or stereo (default 2)\n"
           "  --bpm B              tempo (default 120)\n"
           "  --timesig N/D        time signature (default 4/4)\n"
           "  --stopped            transport stopped\n"
           "  --toggle-transport S start/stop the transport every S seconds\n"
           "  --signal NAME        demo (default), sine[:HZ[:DBFS]], silence, counter\n"
           "  --file PATH          play a WAV/FLAC/Ogg file in a loop\n"
           "  --set ID=VALUE       set a parameter in its own units (sendGain=-6, sendMute=1)\n"
           "  --load-state FILE    restore the plug-in's state (a .vstpreset) before playing\n"
           "  --save-state FILE    save the plug-in's state (a .vstpreset) at the end\n"
           "  --rate-change S:R    after S seconds of audio, prepare again at rate R\n"
           "  --window             open the plug-in's window when a display exists\n"
           "  --check-passthrough  exit with 3 when any output block differs from its input\n"
           "  --report             print one JSON line per second\n";
}
