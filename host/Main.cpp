// quillory-host: loads a VST3 bundle through JUCE's own VST3 hosting and describes it,
// runs it with a play head and a signal of its own, or moves its state to and from files.
// The command line is described by HostOptions::usage().

#include "AudioEngine.h"
#include "HostedPlugin.h"
#include "PluginWindow.h"
#include "XErrorHandler.h"

#include <csignal>
#include <cstdio>

namespace
{
// Exit status of the process. exitUsage covers a rejected command line and a refused parameter
// setting, exitFailure covers a plug-in, source, layout or state file that did not work, and
// exitPassthroughBroken means the run itself completed but its output differed from its input.
enum ExitCode
{
    exitOk = 0,
    exitUsage = 1,
    exitFailure = 2,
    exitPassthroughBroken = 3
};

// Shared by the signal handler, the window's close callback and RunMonitor, which polls it. Atomic
// because the handler can interrupt any thread at any point.
std::atomic<bool> stopRequested { false };

// Only sets the flag: a signal handler may not take locks, allocate or call into JUCE, so leaving
// the dispatch loop is left to RunMonitor's next tick.
extern "C" void requestStop (int)
{
    stopRequested = true;
}

// Close callback of PluginWindow. It takes the same route as a signal, so the window is not
// destroyed from inside its own button handler but later, in runCommand's orderly end.
void stopRun()
{
    stopRequested = true;
}

/** One line to stdout, whole and flushed, from any thread. */
void printLine (const juce::String& line)
{
    // Keeps lines from different threads from mixing. The flush lets a program reading through a
    // pipe see each line at once instead of when the buffer fills.
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard (lock);
    std::fputs ((line + "\n").toRawUTF8(), stdout);
    std::fflush (stdout);
}

void announceReady()
{
    printLine ("READY");
}

// Given to the engine as onFinished: it makes runDispatchLoop return, so runCommand goes on to its
// shutdown steps.
void endDispatchLoop()
{
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

// Messages go to stderr, so that stdout carries only results, reports and READY for a program that
// parses it.
void printError (const juce::String& message)
{
    std::fputs (("quillory-host: " + message + "\n").toRawUTF8(), stderr);
    std::fflush (stderr);
}

// The second argument puts the whole object on one line, so that each report is one line of
// output; describe and state print the indented form instead.
juce::String toJsonLine (const juce::var& value)
{
    return juce::JSON::toString (value, true);
}

//==============================================================================
/** Message-thread timer of the run command: notices SIGINT/SIGTERM and prints the
    once-a-second report. */
class RunMonitor final : private juce::Timer
{
public:
    RunMonitor (AudioEngine& engineToWatch, bool printReports, std::function<void()> renameTrack)
        : engine (engineToWatch), reports (printReports), rename (std::move (renameTrack))
    {
        // The timer only fires while the dispatch loop runs, so a stop requested earlier stays in
        // the flag and is noticed at the first tick.
        startTimer (tickMs);
    }

    ~RunMonitor() override { stopTimer(); }

private:
    static constexpr int tickMs = 50;

    void timerCallback() override
    {
        // Polled every 50 ms, which bounds the usual delay between a signal and the end of the
        // loop. The timer stops first so that the loop is asked to end once.
        if (stopRequested)
        {
            stopTimer();
            juce::MessageManager::getInstance()->stopDispatchLoop();
            return;
        }

        // exchange reads and clears the flag in one step, so a flag raised once gives one rename,
        // and one raised during the call waits for the next tick.
        if (engine.renameDue.exchange (false) && rename != nullptr)
            rename();

        // Counts nominal timer time, not audio time: 20 ticks of 50 ms reach 1000 and print a
        // report. Late ticks make the interval longer.
        if (reports && (ticks += tickMs) >= 1000)
        {
            ticks = 0;
            printReport();
        }
    }

    // Each value is a separate atomic read while audio may be running, so the fields of one report
    // can come from neighbouring blocks.
    void printReport()
    {
        auto* line = new juce::DynamicObject();
        // Rounds to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
        line->setProperty ("seconds", std::round (engine.audioSeconds.load() * 1000.0) / 1000.0);
        line->setProperty ("blocks", engine.blocksProcessed.load());
        line->setProperty ("rate", engine.currentRate.load());
        line->setProperty ("playing", engine.playing.load());
        line->setProperty ("passthroughOk", engine.passthroughOk.load());
        // The var takes over the reference-counted object, which is freed after printing; no
        // delete is needed.
        printLine (toJsonLine (juce::var (line)));
    }

    AudioEngine& engine;
    const bool reports;
    const std::function<void()> rename;
    int ticks = 0;
};

//==============================================================================
/** Message thread: tells the plug-in the track it is on, as a DAW does through JUCE's
    hosting (for VST3, the plug-in's channel context listener). */
void tellTrack (juce::AudioPluginInstance& plugin, const juce::String& name, juce::uint32 argb)
{
    juce::AudioProcessor::TrackProperties properties;
    properties.name = name;
    properties.colour = juce::Colour (argb);
    plugin.updateTrackProperties (properties);
}

//==============================================================================
std::unique_ptr<juce::AudioPluginInstance> loadOrComplain (juce::AudioPluginFormatManager& formats, const HostOptions& options)
{
    juce::String error;
    auto plugin = hosting::loadPlugin (formats, options.bundle, options.sampleRate, options.blockSize, error);

    // Falls back to the bundle's path when the loader gave no reason, so a failure never prints an
    // empty message. Callers still have to check for null.
    if (plugin == nullptr)
        printError (error.isNotEmpty() ? error : "cannot load " + options.bundle.getFullPathName());

    return plugin;
}

// Applies the settings in command-line order and stops at the first refusal; those before it stay
// applied. Callers turn false into exitUsage.
bool applySettings (juce::AudioPluginInstance& plugin, const HostOptions& options)
{
    juce::String error;

    for (const auto& setting : options.settings)
    {
        if (! hosting::setParameter (plugin, setting, error))
        {
            printError (error);
            return false;
        }
    }

    return true;
}

int describeCommand (juce::AudioPluginFormatManager& formats, const HostOptions& options)
{
    auto plugin = loadOrComplain (formats, options);

    if (plugin == nullptr)
        return exitFailure;

    printLine (juce::JSON::toString (hosting::describe (*plugin)));
    return exitOk;
}

int stateCommand (juce::AudioPluginFormatManager& formats, const HostOptions& options)
{
    auto plugin = loadOrComplain (formats, options);

    if (plugin == nullptr)
        return exitFailure;

    juce::String error;

    // With a file to load, the command prints the resulting parameters and ends here; settings and
    // saving belong to the path below.
    if (options.loadStateFile != juce::File())
    {
        if (! hosting::loadState (*plugin, options.loadStateFile, error))
        {
            printError (error);
            return exitFailure;
        }

        printLine (juce::JSON::toString (hosting::parametersToJson (*plugin)));
        return exitOk;
    }

    if (! applySettings (*plugin, options))
        return exitUsage;

    // One silent block carries the new values to the plug-in's processor, which is
    // where the state comes from.
    plugin->prepareToPlay (options.sampleRate, options.blockSize);
    // processBlock works in place, so the buffer needs the larger of the two channel counts: one
    // input and two outputs need two channels.
    juce::AudioBuffer<float> buffer (juce::jmax (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels()), options.blockSize);
    buffer.clear();
    juce::MidiBuffer midi;
    plugin->processBlock (buffer, midi);
    plugin->releaseResources();

    if (! hosting::saveState (*plugin, options.saveStateFile, error))
    {
        printError (error);
        return exitFailure;
    }

    return exitOk;
}

// Sets everything up on the message thread, hands the work to AudioEngine, waits in the dispatch
// loop and then takes things down in a fixed order. The source is made first, so a bad signal name
// or audio file fails before a plug-in is loaded.
int runCommand (juce::AudioPluginFormatManager& formats, const HostOptions& options)
{
    juce::String error;
    auto source = options.audioFile != juce::File() ? createFileSource (options.audioFile, error)
                                                    : createSignalSource (options.signal, error);

    if (source == nullptr)
    {
        printError (error);
        return exitFailure;
    }

    auto plugin = loadOrComplain (formats, options);

    if (plugin == nullptr)
        return exitFailure;

    // The layout has to be settled before prepareToPlay, since JUCE plug-ins are prepared for the
    // channels they have at that time.
    if (! hosting::applyLayout (*plugin, options.channels))
    {
        printError ("the plug-in refuses " + juce::String (options.channels == 1 ? "mono" : "stereo") + " in and out");
        return exitFailure;
    }

    if (options.loadStateFile != juce::File() && ! hosting::loadState (*plugin, options.loadStateFile, error))
    {
        printError (error);
        return exitFailure;
    }

    // Comes after loadState so that settings from the command line override the values in the
    // loaded state.
    if (! applySettings (*plugin, options))
        return exitUsage;

    if (options.hasTrack)
        tellTrack (*plugin, options.trackName, options.trackColour);

    // A speed of zero or less tells the plug-in that it is rendering offline. This is set before
    // prepareToPlay so that the plug-in can prepare accordingly.
    plugin->setNonRealtime (options.speed <= 0.0);
    plugin->prepareToPlay (options.sampleRate, options.blockSize);

    // At most one of these two ends up owning the editor. Both are declared after the plug-in,
    // because a JUCE editor must be deleted before its processor.
    std::unique_ptr<PluginWindow> window;
    std::unique_ptr<juce::AudioProcessorEditor> embeddedEditor;

    if (options.openWindow && plugin->hasEditor())
    {
        // A missing display is reported but is not a failure: the run goes on without a window.
        if (! PluginWindow::displayAvailable())
            printError ("no display: running without the plug-in's window");
        else
        {
            // Before any window exists: without a window manager some X calls fail.
            installQuietXErrorHandler();

            if (auto* editor = plugin->createEditorIfNeeded(); editor != nullptr && options.parentWindow != 0)
            {
                // Inside another program's X window, as a DAW embeds a plug-in's window.
                embeddedEditor.reset (editor);
                editor->setTopLeftPosition (0, 0);
                // The parent window's number is passed as a native handle, widened to pointer size
                // first; the 0 asks for no window style flags such as a title bar.
                editor->addToDesktop (0, (void*) (juce::pointer_sized_uint) options.parentWindow);
                editor->setVisible (true);
            }
            else if (editor != nullptr)
            {
                window = std::make_unique<PluginWindow> (editor, stopRun);
            }
        }
    }

    // The engine works on the plug-in by reference and takes over the source, so it must be gone
    // before the plug-in is destroyed.
    auto engine = std::make_unique<AudioEngine> (*plugin, options, std::move (source));
    engine->onReady = announceReady;
    engine->onFinished = endDispatchLoop;

    {
        // The inner scope destroys the monitor, and with it the timer, before the engine it refers
        // to is reset. It is created before start so that it is ready when the loop begins.
        RunMonitor monitor (*engine, options.report, [&plugin, &options]
                            { tellTrack (*plugin, options.renameName, options.renameColour); });
        engine->start();
        juce::MessageManager::getInstance()->runDispatchLoop();
    }

    // Orderly end, all on the message thread: audio stops, the window goes, then the
    // plug-in is released, its state saved and the plug-in destroyed.
    engine->stop();
    // Read after stop, when the verdict can no longer change, and before reset destroys the engine
    // that holds it.
    const auto passthroughOk = engine->passthroughOk.load();
    engine.reset();
    window.reset();
    embeddedEditor.reset();
    plugin->releaseResources();

    auto result = passthroughOk ? exitOk : exitPassthroughBroken;

    // A failed save replaces the passthrough result, so exitFailure wins when both went wrong; the
    // message about differing output is still printed below.
    if (options.saveStateFile != juce::File() && ! hosting::saveState (*plugin, options.saveStateFile, error))
    {
        printError (error);
        result = exitFailure;
    }

    if (! passthroughOk)
        printError ("output differed from input");

    plugin.reset();
    return result;
}
} // namespace

//==============================================================================
int main (int argc, char* argv[])
{
    juce::StringArray args;

    // Starts at 1 to skip the program's own name.
    for (int i = 1; i < argc; ++i)
    {
        // The framework's strings take malformed UTF-8 as it comes, and hand it on so.
        if (! HostOptions::isWellFormedUtf8 (argv[i]))
        {
            printError ("argument " + juce::String (i) + " is not UTF-8");
            return exitUsage;
        }

        args.add (juce::CharPointer_UTF8 (argv[i]));
    }

    // Help that was asked for goes to stdout with exitOk; an empty command line gets the same text
    // on stderr with exitUsage.
    if (args.isEmpty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help")
    {
        std::fputs (HostOptions::usage().toRawUTF8(), args.isEmpty() ? stderr : stdout);
        return args.isEmpty() ? exitUsage : exitOk;
    }

    HostOptions options;
    juce::String error;

    if (! options.parse (args, error))
    {
        printError (error + " (quillory-host --help lists the options)");
        return exitUsage;
    }

    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);

    // This thread becomes the message thread: the plug-in is created, prepared, shown
    // and destroyed here.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    // Declared after the JUCE initialiser and therefore destroyed before it; the plug-ins live
    // inside the command functions and are gone earlier still.
    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());

    switch (options.command)
    {
        case HostOptions::Command::describe:
            return describeCommand (formats, options);
        case HostOptions::Command::state:
            return stateCommand (formats, options);
        case HostOptions::Command::run:
            return runCommand (formats, options);
    }

    return exitUsage;
}
