/*
 * Reads the program names of a hosted VST3 plug-in straight from its component, beside JUCE's own
 * program list. A visitor receives the component from JUCE, asks it for the unit interface and
 * collects the names of the first list. Each step that does not succeed leaves the result empty
 * instead of reporting an error.
 */
#include "Vst3Programs.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

namespace
{
// String128 is a fixed array of UTF-16 units; the conversion reads up to the terminating zero.
juce::String fromString128 (const Steinberg::Vst::String128& text)
{
    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)));
}

juce::StringArray readProgramList (Steinberg::Vst::IUnitInfo& unitInfo)
{
    juce::StringArray names;

    if (unitInfo.getProgramListCount() < 1)
        return names;

    Steinberg::Vst::ProgramListInfo listInfo {};

    if (unitInfo.getProgramListInfo (0, listInfo) != Steinberg::kResultOk)
        return names;

    for (Steinberg::int32 i = 0; i < listInfo.programCount; ++i)
    {
        Steinberg::Vst::String128 name {};

        // A name that cannot be read is left out, so positions in the result can differ from
        // program indices.
        if (unitInfo.getProgramName (listInfo.id, i, name) == Steinberg::kResultOk)
            names.add (fromString128 (name));
    }

    return names;
}
} // namespace

juce::StringArray vst3ProgramListNames (juce::AudioPluginInstance& plugin)
{
    struct Visitor final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override
        {
            auto* component = client.getIComponentPtr();

            if (component == nullptr)
                return;

            // IUnitInfo's interface ID, spelt out so that no SDK symbol has to be linked.
            const Steinberg::TUID unitInfoIid = INLINE_UID (0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1);
            Steinberg::Vst::IUnitInfo* unitInfo = nullptr;

            // A successful query adds a reference, which the release below gives back once the
            // names are copied.
            if (component->queryInterface (unitInfoIid, reinterpret_cast<void**> (&unitInfo)) == Steinberg::kResultOk
                && unitInfo != nullptr)
            {
                names = readProgramList (*unitInfo);
                unitInfo->release();
            }
        }

        juce::StringArray names;
    };

    Visitor visitor;
    // The visitor is called back before this returns; for a plug-in that is not VST3 the method
    // above is not called and the names stay empty.
    plugin.getExtensions (visitor);
    return visitor.names;
}
