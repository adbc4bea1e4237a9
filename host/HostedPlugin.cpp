/*
 * Loads a VST3 plug-in from its bundle and gives the host its handles on it: the channel layout, a
 * JSON description, parameter changes from text, and state files. loadPlugin comes first, since
 * the other functions work on the instance it returns, which the caller owns. Parameters are
 * addressed through hostedId, both when they are listed and when they are looked up, so an ID
 * printed by describe can be used to set one. State goes through the VST3 extension reached by
 * withVst3Client, so it fails for an instance that does not offer one. Functions that can fail
 * return false or null and, apart from applyLayout, fill the error text.
 */
#include "HostedPlugin.h"
#include "Vst3Programs.h"

namespace
{
// One row of the layout table: the name becomes the JSON key, the two sets go on the main input
// and output bus.
struct NamedLayout
{
    const char* name;
    juce::AudioChannelSet input, output;
};

// The layouts that describe asks about; a disabled input stands for "no input".
const NamedLayout& layoutAt (int index)
{
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid. The index is limited to the table, so a value past the end gives the last row.
    static const NamedLayout layouts[] = {
        { "mono/mono", juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono() },
        { "stereo/stereo", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo() },
        { "mono/stereo", juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo() },
        { "stereo/mono", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono() },
        { "none/stereo", juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo() },
        { "5.1/5.1", juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1() },
    };

    return layouts[juce::jlimit (0, (int) std::size (layouts) - 1, index)];
}

// Must equal the number of rows in layoutAt. A smaller number would leave rows out of the
// description; a larger one would ask about the last row again, because of the limit there.
constexpr int numNamedLayouts = 6;

// The result has exactly as many entries as the plug-in has buses, as JUCE expects. A plug-in
// without an input bus therefore gets no input entry, and the input asked for is dropped.
juce::AudioProcessor::BusesLayout makeLayout (const juce::AudioPluginInstance& plugin,
                                              const juce::AudioChannelSet& input,
                                              const juce::AudioChannelSet& output)
{
    juce::AudioProcessor::BusesLayout layout;

    // Only the main buses are set; any further bus keeps what the plug-in has.
    for (int i = 0; i < plugin.getBusCount (true); ++i)
        layout.inputBuses.add (i == 0 ? input : plugin.getChannelLayoutOfBus (true, i));

    for (int i = 0; i < plugin.getBusCount (false); ++i)
        layout.outputBuses.add (i == 0 ? output : plugin.getChannelLayoutOfBus (false, i));

    return layout;
}

/** A parameter's text as a number in its own units: "-24.0" -> -24, "On" -> 1. */
double textToNumber (const juce::String& text)
{
    // A number is read from the start of the text and what follows it is ignored, so "-24.0 dB"
    // also gives -24. Text that holds neither a known word nor a number gives 0, so the JSON
    // carries the text beside the number.
    const auto trimmed = text.trim();
    const auto lower = trimmed.toLowerCase();

    if (lower == "on" || lower == "true" || lower == "yes")
        return 1.0;

    if (lower == "off" || lower == "false" || lower == "no")
        return 0.0;

    return trimmed.getDoubleValue();
}

// Stricter than textToNumber, as this is input from the user: the same six words pass, but
// otherwise the whole text must be made of number characters, so "-6 dB" is refused. Lower-casing
// first lets "1E3" through as "1e3".
bool isAcceptableValueText (const juce::String& text)
{
    const auto lower = text.trim().toLowerCase();

    if (lower == "on" || lower == "off" || lower == "true" || lower == "false" || lower == "yes" || lower == "no")
        return true;

    return lower.isNotEmpty()
        && lower.containsOnly ("0123456789.-+e")
        && std::isfinite (lower.getDoubleValue());
}

// The ID is the one the hosting layer reports. When there is no hosted parameter at this index,
// the index itself serves as the ID, so each entry can still be addressed.
juce::String hostedId (juce::AudioPluginInstance& plugin, int index)
{
    if (auto* hosted = plugin.getHostedParameter (index))
        return hosted->getParameterID();

    return juce::String (index);
}

/** Runs f with the plug-in's VST3 extension, if it is a VST3 plug-in. */
template <typename Fn>
bool withVst3Client (juce::AudioPluginInstance& plugin, Fn&& f)
{
    // getExtensions calls the visit function that fits the plug-in's format, and the base class
    // ignores the others. For another format found therefore stays false and f never runs. The
    // call happens before getExtensions returns, so f may capture local variables by reference.
    struct Visitor final : juce::ExtensionsVisitor
    {
        explicit Visitor (Fn& fn) : callback (fn) {}

        void visitVST3Client (const VST3Client& client) override
        {
            found = true;
            callback (client);
        }

        Fn& callback;
        bool found = false;
    };

    Visitor visitor (f);
    plugin.getExtensions (visitor);
    return visitor.found;
}

/** The file that JUCE's VST3 hosting loads for a bundle. Its Linux and macOS hosting takes
    the bundle folder itself; its Windows hosting takes only the module file, which a
    Windows bundle holds as Contents/x86_64-win/<bundle name>. */
juce::File moduleFileOf (const juce::File& bundle)
{
#if JUCE_WINDOWS
    // For a folder "Foo.vst3" this gives "Foo.vst3/Contents/x86_64-win/Foo.vst3". A path that is
    // already a file is passed on unchanged.
    if (bundle.isDirectory())
        return bundle.getChildFile ("Contents").getChildFile ("x86_64-win").getChildFile (bundle.getFileName());
#endif

    return bundle;
}
} // namespace

//==============================================================================
namespace hosting
{
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (juce::AudioPluginFormatManager& formats,
                                                       const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       juce::String& error)
{
    if (! bundle.exists())
    {
        error = "no such bundle: " + bundle.getFullPathName();
        return {};
    }

    // Owns the descriptions that the formats add, which is enough because the instance is created
    // before the array goes out of scope.
    juce::OwnedArray<juce::PluginDescription> types;
    const auto module = moduleFileOf (bundle).getFullPathName();

    for (auto* format : formats.getFormats())
        if (format->fileMightContainThisPluginType (module))
            format->findAllTypesForFile (types, module);

    if (types.isEmpty())
    {
        error = "no VST3 plug-in found in " + bundle.getFullPathName();
        return {};
    }

    // When a module holds several plug-ins, the first one found is used. On failure the result is
    // null and JUCE fills the error.
    return formats.createPluginInstance (*types.getFirst(), sampleRate, blockSize, error);
}

// Any count other than 1 means stereo; the command line lets only 1 and 2 through. False means
// that the plug-in refused the layout.
bool applyLayout (juce::AudioPluginInstance& plugin, int channels)
{
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    return plugin.setBusesLayout (makeLayout (plugin, set, set));
}

juce::var parametersToJson (juce::AudioPluginInstance& plugin)
{
    juce::Array<juce::var> list;
    const auto& parameters = plugin.getParameters();

    for (int i = 0; i < parameters.size(); ++i)
    {
        auto* p = parameters.getUnchecked (i);
        auto* entry = new juce::DynamicObject();

        // A hosted parameter gives its value only between 0 and 1, so the figures in its own units
        // are recovered from its texts. If 0 reads "-60.0 dB" and 1 reads "6.0 dB", min becomes
        // -60 and max 6; a switch reading "Off" and "On" gives 0 and 1.
        const auto minText = p->getText (0.0f, 128);
        const auto maxText = p->getText (1.0f, 128);
        const auto defaultText = p->getText (p->getDefaultValue(), 128);
        const auto text = p->getCurrentValueAsText();

        entry->setProperty ("index", i);
        entry->setProperty ("id", hostedId (plugin, i));
        entry->setProperty ("name", p->getName (128));
        entry->setProperty ("label", p->getLabel());
        entry->setProperty ("value", textToNumber (text));
        entry->setProperty ("text", text);
        entry->setProperty ("normalisedValue", p->getValue());
        entry->setProperty ("default", textToNumber (defaultText));
        entry->setProperty ("defaultText", defaultText);
        entry->setProperty ("defaultNormalised", p->getDefaultValue());
        entry->setProperty ("min", textToNumber (minText));
        entry->setProperty ("max", textToNumber (maxText));
        entry->setProperty ("minText", minText);
        entry->setProperty ("maxText", maxText);
        entry->setProperty ("numSteps", p->getNumSteps());
        entry->setProperty ("discrete", p->isDiscrete());
        entry->setProperty ("boolean", p->isBoolean());
        entry->setProperty ("automatable", p->isAutomatable());
        // Compares pointers, so without a bypass parameter this is false for every entry.
        entry->setProperty ("isBypass", p == plugin.getBypassParameter());
        // The var takes shared ownership of the object created above and frees it with the last
        // reference.
        list.add (juce::var (entry));
    }

    return list;
}

juce::var describe (juce::AudioPluginInstance& plugin)
{
    const auto description = plugin.getPluginDescription();
    auto* json = new juce::DynamicObject();

    json->setProperty ("name", description.name);
    json->setProperty ("vendor", description.manufacturerName);
    json->setProperty ("version", description.version);
    json->setProperty ("category", description.category);
    json->setProperty ("format", description.pluginFormatName);
    json->setProperty ("uid", juce::String::toHexString (description.uniqueId));
    json->setProperty ("identifier", description.createIdentifierString());
    json->setProperty ("isInstrument", description.isInstrument);
    json->setProperty ("acceptsMidi", plugin.acceptsMidi());
    json->setProperty ("producesMidi", plugin.producesMidi());
    json->setProperty ("numInputs", plugin.getTotalNumInputChannels());
    json->setProperty ("numOutputs", plugin.getTotalNumOutputChannels());
    json->setProperty ("numInputBuses", plugin.getBusCount (true));
    json->setProperty ("numOutputBuses", plugin.getBusCount (false));
    json->setProperty ("hasEditor", plugin.hasEditor());
    json->setProperty ("parameters", parametersToJson (plugin));

    // Each layout is only asked about, never kept: the plug-in is not prepared.
    auto* layouts = new juce::DynamicObject();

    for (int i = 0; i < numNamedLayouts; ++i)
    {
        const auto& layout = layoutAt (i);
        layouts->setProperty (layout.name, plugin.checkBusesLayoutSupported (makeLayout (plugin, layout.input, layout.output)));
    }

    json->setProperty ("layouts", juce::var (layouts));

    // What the host's program interface lists, or else the component's program list.
    juce::Array<juce::var> programs;

    for (int i = 0; i < plugin.getNumPrograms(); ++i)
        programs.add (plugin.getProgramName (i));

    // The fallback supplies names only. currentProgram below still comes from JUCE's own program
    // interface, whichever list was used.
    if (programs.isEmpty())
        for (const auto& name : vst3ProgramListNames (plugin))
            programs.add (name);

    json->setProperty ("programs", programs);
    json->setProperty ("currentProgram", plugin.getCurrentProgram());

    return juce::var (json);
}

// Tries the IDs of all parameters before any name, so a parameter whose name happens to equal
// another one's ID cannot hide it. The pointer belongs to the plug-in; null means no match.
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& id)
{
    const auto& parameters = plugin.getParameters();

    // A JUCE plug-in publishes each parameter under the hash of its own ID (the top bit
    // cleared for hosts that dislike negative IDs), so "sendGain" can be found by its hash.
    const auto hash = (juce::uint32) id.hashCode();

    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto hostId = hostedId (plugin, i);
        const auto hostNumber = (juce::uint32) hostId.getLargeIntValue();

        // Both forms of the hash are tried: with a hash of 0x80000005, the host ID may be
        // 2147483653 or, with the top bit cleared, 5. The digits test matters because an ID made
        // of letters reads as 0 and would otherwise match a hash of 0. An exact ID works without
        // the hash.
        if (hostId == id || (hostId.containsOnly ("0123456789") && (hostNumber == hash || hostNumber == (hash & 0x7fffffffu))))
            return parameters.getUnchecked (i);
    }

    for (auto* p : parameters)
        if (p->getName (128).equalsIgnoreCase (id))
            return p;

    return nullptr;
}

bool setParameter (juce::AudioPluginInstance& plugin, const ParameterSetting& setting, juce::String& error)
{
    auto* parameter = findParameter (plugin, setting.id);

    if (parameter == nullptr)
    {
        error = "no parameter " + setting.id;
        return false;
    }

    // Checked before the conversion, because getValueForText returns a plain float and has no way
    // to report text it could not read.
    if (! isAcceptableValueText (setting.value))
    {
        error = "bad value for " + setting.id + ": " + setting.value;
        return false;
    }

    // The plug-in turns the text into its normalised value, limited to its range.
    parameter->setValue (juce::jlimit (0.0f, 1.0f, parameter->getValueForText (setting.value)));
    return true;
}

bool saveState (juce::AudioPluginInstance& plugin, const juce::File& file, juce::String& error)
{
    juce::MemoryBlock preset;

    // The preset is fetched inside the callback, and only then is it tested for being empty. That
    // test must come before the write: replaceWithData deletes the file when given no data, so an
    // earlier state would be lost.
    if (! withVst3Client (plugin, [&] (const auto& client)
                          { preset = client.getPreset(); })
        || preset.isEmpty())
    {
        error = "the plug-in gave no state";
        return false;
    }

    if (! file.replaceWithData (preset.getData(), preset.getSize()))
    {
        error = "cannot write " + file.getFullPathName();
        return false;
    }

    return true;
}

bool loadState (juce::AudioPluginInstance& plugin, const juce::File& file, juce::String& error)
{
    juce::MemoryBlock preset;

    if (! file.loadFileAsData (preset))
    {
        error = "cannot read " + file.getFullPathName();
        return false;
    }

    // Stays false both when there is no VST3 extension and when the plug-in refuses the data, so
    // both cases end in the same error.
    auto loaded = false;
    withVst3Client (plugin, [&] (const auto& client)
                    { loaded = client.setPreset (preset); });

    if (! loaded)
    {
        error = "not a state of this plug-in: " + file.getFullPathName();
        return false;
    }

    // A preset reaches the component and its controller, but not the host's copy of the
    // parameter values. A round trip through the host's own state brings them in line.
    juce::MemoryBlock hostState;
    // Has to follow a successful setPreset, since the state read here must already be the restored
    // one. Parameter assignments belong after loadState, because the preset brings its own values.
    plugin.getStateInformation (hostState);
    plugin.setStateInformation (hostState.getData(), (int) hostState.getSize());
    return true;
}
} // namespace hosting
