/*
 * Turns the command line into a filled HostOptions, or into one error message about the first
 * thing that is wrong. parse reads the command and the bundle, then walks the options: flags are
 * set on the spot, while an option with a value goes through applyValue, which leaves the syntax
 * to the small parsers in the unnamed namespace and checks the ranges itself. Fields are written
 * as parsing goes on, so after a false return the object may be half filled and should not be
 * used. isWellFormedUtf8 stands apart and works on raw bytes.
 */
#include "HostOptions.h"

namespace
{
// The character check keeps out words such as "nan" and "inf" as well as units, so "5s" fails; the
// finite check refuses a number too large for a double, such as "1e999". The result is written
// before that last check, so it may have changed even when false comes back.
bool parseNumber (const juce::String& text, double& result)
{
    const auto trimmed = text.trim();

    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789.-+eE"))
        return false;

    result = trimmed.getDoubleValue();
    return std::isfinite (result);
}

// Takes digits only, so a sign, a point or an exponent is refused. The limit of nine digits keeps
// the value at 999999999 or below, which fits a 32-bit int.
bool parseInteger (const juce::String& text, int& result)
{
    const auto trimmed = text.trim();

    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789") || trimmed.length() > 9)
        return false;

    result = trimmed.getIntValue();
    return true;
}

// Only sine takes parameters. "sine:440:-12" splits into three parts, of which the second and
// third must be numbers; a fourth part is refused. The numbers are checked for syntax, not for
// range. The other names are compared whole, so "demo:1" fails.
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

/** "NAME" or "NAME:#RRGGBB" (the name may hold colons itself); the colour as 0xFFRRGGBB. */
bool parseTrack (const juce::String& text, juce::String& name, juce::uint32& colour)
{
    // Only the text after the last colon can be a colour. "Bass:#3366cc" gives the name "Bass" and
    // 0xFF3366CC; in "A:B" the tail is no colour, so the whole text stays the name. Without a
    // colon the index is -1 and there is no colour, whatever the text looks like.
    const auto lastColon = text.lastIndexOfChar (':');
    const auto hex = text.substring (lastColon + 1);
    const auto hasColour = lastColon >= 0 && hex.length() == 7 && hex[0] == '#'
        && hex.substring (1).containsOnly ("0123456789abcdefABCDEF");

    name = hasColour ? text.substring (0, lastColon) : text;
    // The opaque alpha byte keeps black, 0xFF000000, apart from 0, which means no colour.
    colour = hasColour ? 0xFF000000u | (juce::uint32) hex.substring (1).getHexValue32() : 0u;

    // Counts UTF-16 units rather than characters: a character above U+FFFF takes four bytes and so
    // counts as two.
    const auto units = (int) (juce::CharPointer_UTF16::getBytesRequiredFor (name.getCharPointer()) / 2);
    return name.isNotEmpty() && units <= HostOptions::maxTrackNameUnits;
}
/** What an option's value should look like, for the message that refuses a bad one. */
juce::String expectedValue (const juce::String& option)
{
    // The ranges in these hints repeat the ones applyValue enforces, so the two must change
    // together. An option without a hint gets an empty text, and the message then ends after the
    // value.
    if (option == "--stall")
        return " (EVERY_S:MS: every 0.01 to 86400 seconds of audio, one block 1 to 10000 ms late; e.g. 75:40)";

    if (option == "--rate-change")
        return " (S:R: after S seconds of audio, the rate R in Hz; e.g. 5:44100)";

    if (option == "--rename-after")
        return " (S:NAME[:#RRGGBB]; e.g. 5:Bass:#3366cc)";

    return {};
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

    // A relative path is resolved against the working directory; an absolute one is taken as it
    // is. Whether the bundle exists is not checked here.
    bundle = juce::File::getCurrentWorkingDirectory().getChildFile (args[1]);

    for (int i = 2; i < args.size(); ++i)
    {
        const auto& option = args[i];

        if (option == "--stopped")
            startStopped = true;
        else if (option == "--window")
            openWindow = true;
        else if (option == "--check-passthrough")
            checkPassthrough = true;
        else if (option == "--report")
            report = true;
        else if (! option.startsWith ("--"))
        {
            error = "unexpected argument: " + option;
            return false;
        }
        else if (i + 1 >= args.size())
        {
            error = option + " needs a value, or is unknown";
            return false;
        }
        else
        {
            // The next argument is the value even when it starts with dashes: "--bpm --window"
            // hands "--window" to applyValue, which refuses it as a number. The extra increment
            // keeps the loop from reading the value again as an option.
            const auto& value = args[++i];
            // applyValue only clears this flag, so true together with a failed call means a known
            // option with a bad value.
            auto known = true;

            if (! applyValue (option, value, known))
            {
                error = known ? "bad value for " + option + ": " + value + expectedValue (option)
                              : "unknown option: " + option;
                return false;
            }
        }
    }

    // The two comparisons agree when both files are given or neither is, and in both cases it
    // would be unclear whether to save or to load.
    if (command == Command::state && (loadStateFile == juce::File()) == (saveStateFile == juce::File()))
    {
        error = "state needs exactly one of --save FILE and --load FILE";
        return false;
    }

    return true;
}

bool HostOptions::applyValue (const juce::String& option, const juce::String& value, bool& known)
{
    // Writes the target first and tests the range afterwards, both ends included, so a refused
    // value stays in the field.
    auto number = [&value] (double& target, double minimum, double maximum)
    {
        return parseNumber (value, target) && target >= minimum && target <= maximum;
    };

    auto file = [&value]
    { return juce::File::getCurrentWorkingDirectory().getChildFile (value); };

    if (option == "--seconds")
        return number (seconds, 0.0, 1.0e7);

    if (option == "--speed")
        return number (speed, 0.0, 1000.0);

    if (option == "--rate")
        return number (sampleRate, 1000.0, 768000.0);

    if (option == "--bpm")
        return number (bpm, 1.0, 999.0);

    // The default of 0 cannot be given explicitly: the shortest interval accepted is a
    // millisecond.
    if (option == "--toggle-transport")
        return number (toggleTransportSeconds, 0.001, 1.0e7);

    if (option == "--block")
        return parseInteger (value, blockSize) && blockSize >= 1 && blockSize <= 65536;

    if (option == "--channels")
        return parseInteger (value, channels) && (channels == 1 || channels == 2);

    if (option == "--timesig")
    {
        // Any numerator up to 64 over a power-of-two note value.
        return parseInteger (value.upToFirstOccurrenceOf ("/", false, false), timeSigNumerator)
            && parseInteger (value.fromFirstOccurrenceOf ("/", false, false), timeSigDenominator)
            && timeSigNumerator >= 1 && timeSigNumerator <= 64
            && juce::isPowerOfTwo (timeSigDenominator) && timeSigDenominator <= 32;
    }

    if (option == "--signal")
    {
        signal = value;
        return isKnownSignal (value);
    }

    if (option == "--file")
        return (audioFile = file()) != juce::File();

    if (option == "--load-state" || option == "--load")
        return (loadStateFile = file()) != juce::File();

    if (option == "--save-state" || option == "--save")
        return (saveStateFile = file()) != juce::File();

    if (option == "--set")
    {
        // Each --set adds an entry, so repeats are kept in order instead of replacing one another.
        // Only the first equals sign splits: "a=b=c" gives the ID "a" and the value "b=c". An
        // empty value passes here and is refused later by hosting::setParameter.
        const auto id = value.upToFirstOccurrenceOf ("=", false, false).trim();
        settings.add ({ id, value.fromFirstOccurrenceOf ("=", false, false).trim() });
        return value.containsChar ('=') && id.isNotEmpty();
    }

    if (option == "--parent-window")
    {
        // As X tools print window IDs: decimal or 0x-prefixed hexadecimal.
        const auto hex = value.startsWithIgnoreCase ("0x");
        // The number conversions do not report bad characters, so the digits are checked
        // separately below. "0x1f" becomes 31. Zero is refused because in parentWindow it means a
        // window of its own.
        const auto digits = hex ? value.substring (2) : value;
        openWindow = true;
        parentWindow = hex ? (juce::uint64) digits.getHexValue64() : (juce::uint64) digits.getLargeIntValue();
        return digits.isNotEmpty() && digits.containsOnly (hex ? "0123456789abcdefABCDEF" : "0123456789") && parentWindow != 0;
    }

    if (option == "--block-log")
        return (blockLogFile = file()) != juce::File();

    if (option == "--track")
        return hasTrack = parseTrack (value, trackName, trackColour);

    if (option == "--rename-after")
    {
        // The first colon ends the seconds and parseTrack takes the rest, so "5:Bass:#3366cc"
        // gives 5, "Bass" and the colour. A negative time is refused because renameAt below 0
        // means no rename.
        return value.containsChar (':')
            && parseNumber (value.upToFirstOccurrenceOf (":", false, false), renameAt) && renameAt >= 0.0
            && parseTrack (value.fromFirstOccurrenceOf (":", false, false), renameName, renameColour);
    }

    if (option == "--stall")
    {
        return value.containsChar (':')
            && parseNumber (value.upToFirstOccurrenceOf (":", false, false), stallEverySeconds)
            && parseNumber (value.fromFirstOccurrenceOf (":", false, false), stallMs)
            && stallEverySeconds >= 0.01 && stallEverySeconds <= 86400.0 && stallMs >= 1.0 && stallMs <= 10000.0;
    }

    if (option == "--rate-change")
    {
        // The new rate has the same bounds as --rate. A time of 0 is allowed; the negative default
        // stands for no change.
        return value.containsChar (':')
            && parseNumber (value.upToFirstOccurrenceOf (":", false, false), rateChangeAt)
            && parseNumber (value.fromFirstOccurrenceOf (":", false, false), rateChangeTo)
            && rateChangeAt >= 0.0 && rateChangeTo >= 1000.0 && rateChangeTo <= 768000.0;
    }

    // Every option matched above has already returned, so only an unknown name gets here.
    known = false;
    return false;
}

juce::String HostOptions::usage()
{
    // Written by hand: the defaults repeat the field initialisers in HostOptions, and the
    // spellings repeat those tested in parse and applyValue. A change there needs one here.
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
           "  --stall EVERY_S:MS   every EVERY_S seconds of audio, deliver one block MS milliseconds late\n"
           "                       (then catch up, as a host whose audio thread was held up)\n"
           "  --track NAME[:#RRGGBB]\n"
           "                       tell the plug-in the name (and colour) of the track it is on, before playing\n"
           "  --rename-after S:NAME[:#RRGGBB]\n"
           "                       after S seconds of audio, tell it the track's new name (and colour)\n"
           "  --window             open the plug-in's window when a display exists\n"
           "  --parent-window XID  open the plug-in's window inside that X window (implies --window)\n"
           "  --check-passthrough  exit with 3 when any output block differs from its input\n"
           "  --report             print one JSON line per second\n"
           "  --block-log FILE     write a line per block: its first frame since the start of the run and the\n"
           "                       wall-clock time (ms since 1970) when processBlock returned\n";
}

bool HostOptions::isWellFormedUtf8 (const char* text)
{
    // The range tests need unsigned bytes: where char is signed, a lead byte such as 0xC3 would
    // read as negative.
    const auto* bytes = reinterpret_cast<const juce::uint8*> (text);

    while (*bytes != 0)
    {
        const auto lead = *bytes;
        // The lead byte decides the length. 0 marks a byte that cannot start a sequence: the
        // continuation bytes 0x80 to 0xBF, then 0xC0 and 0xC1, which could only begin overlong
        // forms, and 0xF5 upwards, which would lie above U+10FFFF.
        int length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
            : lead >= 0xE0 && lead <= 0xEF                          ? 3
            : lead >= 0xF0 && lead <= 0xF4                          ? 4
                                                                    : 0;

        if (length == 0)
            return false;

        // The shifted mask leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four. For C3 A9 the lead gives 3, and the loop below makes it (3 << 6) |
        // 0x29 = 0xE9.
        juce::uint32 codePoint = length == 1 ? lead : lead & (0x7Fu >> length);

        for (int i = 1; i < length; ++i)
        {
            if ((bytes[i] & 0xC0) != 0x80) // a zero byte ends the text here too
                return false;

            codePoint = (codePoint << 6) | (bytes[i] & 0x3Fu);
        }

        // Indexed by length: the smallest code point that needs that many bytes. E0 80 80 decodes
        // to 0, below 0x800, and is refused as overlong; ED A0 80 gives the surrogate 0xD800; F4
        // 90 80 80 gives 0x110000, above the last code point.
        const juce::uint32 smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };

        if (codePoint < smallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;

        bytes += length;
    }

    return true;
}
