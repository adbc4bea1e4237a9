// Saved states that no version of the plug-in wrote: random bytes, lengths that lie,
// documents nested far deeper than ours, numbers that are no numbers. Each is ignored or
// leaves both parameters inside their ranges; none may bring the host down.

#include "FaultSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <random>

using namespace fault;

namespace
{
juce::MemoryBlock blockWith (const juce::String& xmlText, juce::uint32 magic = 0x21324356, std::optional<juce::uint32> length = {})
{
    juce::MemoryOutputStream out;
    out.writeInt ((int) magic);
    out.writeInt ((int) length.value_or ((juce::uint32) xmlText.getNumBytesAsUTF8() + 1));
    out << xmlText;
    out.writeByte (0);
    return out.getMemoryBlock();
}

struct Parameters
{
    float gain, mute;
};

Parameters parametersOf (QuilloryProcessor& p)
{
    return { p.parameters.getRawParameterValue ("sendGain")->load(), p.parameters.getRawParameterValue ("sendMute")->load() };
}

void setTo (QuilloryProcessor& p, float gainDb, bool muted)
{
    auto* gain = p.parameters.getParameter ("sendGain");
    gain->setValueNotifyingHost (gain->convertTo0to1 (gainDb));
    p.parameters.getParameter ("sendMute")->setValueNotifyingHost (muted ? 1.0f : 0.0f);
}

juce::String nested (int depth, const juce::String& inner = {})
{
    juce::String open, close;
    open.preallocateBytes ((size_t) depth * 3);
    close.preallocateBytes ((size_t) depth * 4);

    for (int i = 0; i < depth; ++i)
        open << "<a>";
    for (int i = 0; i < depth; ++i)
        close << "</a>";

    return open + inner + close;
}

const juce::String gainChild = "<PARAM id=\"sendGain\" value=\"-3\"/>";
} // namespace

TEST (MalformedState, IgnoredWithTheParametersUnchanged)
{
    std::mt19937 random (7);
    const auto randomBytes = [&random] (size_t n)
    {
        juce::MemoryBlock block (n);
        for (size_t i = 0; i < n; ++i)
            block[i] = (char) random();
        return block;
    };

    struct Case
    {
        juce::String what;
        juce::MemoryBlock block;
    };

    std::vector<Case> cases;

    for (int i = 0; i < 300; ++i)
        cases.push_back ({ "random bytes " + juce::String (i), randomBytes ((size_t) (random() % 600)) });

    // Random bytes behind a correct magic number and a length that matches them.
    for (int i = 0; i < 300; ++i)
    {
        auto tail = randomBytes ((size_t) (random() % 600));
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        out.writeInt ((int) tail.getSize());
        out << tail;
        cases.push_back ({ "random text " + juce::String (i), out.getMemoryBlock() });
    }

    const auto valid = "<QuilloryVoreziv>" + gainChild + "</QuilloryVoreziv>";
    cases.push_back ({ "length field 0xFFFFFFFF", blockWith ("<QuilloryVoreziv>", 0x21324356, 0xFFFFFFFFu) });
    cases.push_back ({ "length field 0x7FFFFFFF", blockWith ("<QuilloryVoreziv>", 0x21324356, 0x7FFFFFFFu) });
    cases.push_back ({ "length field cuts the root", blockWith (valid, 0x21324356, 20) });
    cases.push_back ({ "unclosed root", blockWith ("<QuilloryVoreziv>" + gainChild) });
    cases.push_back ({ "entity expansion", blockWith ("<!DOCTYPE q [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                                                       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
                                                       "<Other v=\"&d;&d;&d;&d;&d;&d;&d;&d;&d;\"/>") });
    cases.push_back ({ "external entity", blockWith ("<!DOCTYPE q [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Other>&x;</Other>") });
    cases.push_back ({ "a megabyte attribute", blockWith ("<Other v=\"" + juce::String::repeatedString ("x", 1 << 20) + "\"/>") });
    cases.push_back ({ "text only", blockWith ("QuilloryVoreziv") });
    for (auto* reference : { "&#x0", "&#x41", "&#65", "&#x", "&#", "&#x;", "&#0;", "&#x110000;", "&#xD800;",
                             "&#x123456789;", "&#1a;", "&#x4G;", "&x;", "&", "&am", "&<a>&#x41;" })
    {
        cases.push_back ({ juce::String ("reference ") + reference + " at the end", blockWith ("<QuilloryVoreziv>" + gainChild + reference) });
        cases.push_back ({ juce::String ("reference ") + reference + " in a value",
                           blockWith ("<QuilloryVoreziv><PARAM id=\"sendGain\" value=\"-3\" note=\"" + juce::String (reference)
                                      + "\"/></QuilloryVoreziv>") });
    }
    cases.push_back ({ "zero bytes in the text", juce::MemoryBlock ("VC2!\x10\0\0\0<Quil\0oryVoreziv/>\0", 25) });

    QuilloryProcessor p;

    for (auto& c : cases)
    {
        setTo (p, -7.5f, true);
        p.setStateInformation (c.block.getData(), (int) c.block.getSize());
        const auto after = parametersOf (p);
        EXPECT_EQ (after.gain, -7.5f) << c.what;
        EXPECT_EQ (after.mute, 1.0f) << c.what;
    }

    // Sizes that no block has.
    setTo (p, -7.5f, true);
    const auto good = blockWith (valid);
    p.setStateInformation (good.getData(), -1);
    p.setStateInformation (nullptr, (int) good.getSize());
    p.setStateInformation (good.getData(), 0);
    EXPECT_EQ (parametersOf (p).gain, -7.5f);

    // The predefined entities and complete references to real characters are read as ever.
    const auto withReferences = blockWith ("<QuilloryVoreziv><PARAM id=\"sendGain\" value=\"-3\" note=\"&#65;&#x42;&#x1F600;&amp;&lt;&GT;&quot;&apos;\"/></QuilloryVoreziv>");
    p.setStateInformation (withReferences.getData(), (int) withReferences.getSize());
    EXPECT_EQ (parametersOf (p).gain, -3.0f);

    figure ("state.malformed_blocks_ignored", cases.size() + 3);
}

TEST (MalformedState, ValuesThatAreNoNumbersLeaveTheParametersInRange)
{
    QuilloryProcessor p;

    for (auto* value : { "nan", "NaN", "-nan", "inf", "-inf", "1e400", "-1e400", "1e38", "1e300", "-1e300", "abc", "", " ", "0x10",
                         "12.0000001", "-24.05", "3,5", "--1", "1e-400", "1e99999999999", "-2e-000000000099999999999" })
    {
        // The value alone, and after children naming the same parameters: every child is read.
        for (auto* before : { "", "<PARAM id=\"sendGain\" value=\"1\"/><PARAM id=\"sendMute\" value=\"0\"/>" })
        {
            for (auto* id : { "sendGain", "sendMute" })
            {
                setTo (p, -7.5f, true);
                const auto block = blockWith (juce::String ("<QuilloryVoreziv>") + before + "<PARAM id=\"" + id + "\" value=\"" + value + "\"/></QuilloryVoreziv>");
                p.setStateInformation (block.getData(), (int) block.getSize());

                const auto after = parametersOf (p);
                EXPECT_TRUE (std::isfinite (after.gain) && after.gain >= -24.0f && after.gain <= 12.0f) << id << "=" << value << ": " << after.gain;
                EXPECT_TRUE (after.mute == 0.0f || after.mute == 1.0f) << id << "=" << value << ": " << after.mute;

                // What a strange value turned into, the instance also saves and reports.
                juce::MemoryBlock saved;
                p.getStateInformation (saved);
                EXPECT_FALSE (saved.toString().containsIgnoreCase ("nan")) << id << "=" << value;
                EXPECT_FALSE (saved.toString().containsIgnoreCase ("inf")) << id << "=" << value;
            }
        }
    }
}

//==============================================================================
namespace
{
/** Restores the block into a fresh instance in a child process, so that a crash fails
    this test instead of ending the test program. The child's exit code: 0 when the
    parameters kept their values, 1 when they changed; 128 + the signal when it crashed.
*/
int restoreInChildProcess (const juce::MemoryBlock& block, unsigned int secondsAllowed = 30)
{
    fflush (nullptr);
    const auto pid = ::fork();

    if (pid == 0)
    {
        ::alarm (secondsAllowed); // a restore that never ends shows as SIGALRM (128 + 14)
        QuilloryProcessor p;
        setTo (p, -7.5f, true);
        p.setStateInformation (block.getData(), (int) block.getSize());
        const auto after = parametersOf (p);
        ::_exit (after.gain == -7.5f && after.mute == 1.0f ? 0 : 1);
    }

    int status = 0;
    ::waitpid (pid, &status, 0);
    return WIFSIGNALED (status) ? 128 + WTERMSIG (status) : WEXITSTATUS (status);
}
} // namespace

TEST (MalformedState, DocumentsNestedFarDeeperThanOursAreIgnored)
{
    // The framework's XML reader recurses once per element level: a block with enough
    // levels would exhaust the stack of the host's thread that restores it.
    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
    };

    const Case cases[] = {
        { "deeply nested, other root", blockWith (nested (100000, gainChild)) },
        { "deeply nested, never closed", blockWith ("<QuilloryVoreziv>" + nested (100000).substring (0, 300000)) },
        { "deeply nested inside our root", blockWith ("<QuilloryVoreziv>" + nested (100000) + "</QuilloryVoreziv>") },
        // Closing tags that are no tags, in a comment or a CDATA section, before the levels.
        { "deeply nested after closing tags in a comment",
          blockWith ("<QuilloryVoreziv><!--x>" + juce::String::repeatedString ("</a>", 100000) + "-->" + nested (100000) + "</QuilloryVoreziv>") },
        { "deeply nested after closing tags in CDATA",
          blockWith ("<QuilloryVoreziv><![CDATA[x>" + juce::String::repeatedString ("</a>", 100000) + "]]>" + nested (100000) + "</QuilloryVoreziv>") },
        { "deeply nested after closing tags in an attribute",
          blockWith ("<QuilloryVoreziv v=\"" + juce::String::repeatedString ("</a>", 100000) + "\">" + nested (100000) + "</QuilloryVoreziv>") },
    };

    for (auto& c : cases)
        EXPECT_EQ (restoreInChildProcess (c.block), 0) << c.what << " (128 + n: ended by signal n)";
}

TEST (MalformedState, ProcessingInstructionsBeforeTextAreIgnored)
{
    // The framework's XML reader never finishes an element whose content is a processing
    // instruction followed by text: the host's thread would hang in the restore for good.
    for (auto* xml : { "<QuilloryVoreziv><?x?>b</QuilloryVoreziv>",
                       "<QuilloryVoreziv><PARAM id=\"sendGain\" value=\"-3\"/><?x?>b</QuilloryVoreziv>",
                       "<a><?<or>PP?>PPPPiAR" })
        EXPECT_EQ (restoreInChildProcess (blockWith (xml), 10), 0) << xml << " (128 + n: ended by signal n; 142: still running after 10 s)";
}

TEST (MalformedState, DocumentTypeDeclarationsAreIgnored)
{
    // The framework's XML reader expands an entity that refers to itself without end, until
    // the host's thread runs out of stack. Our states never declare a document type.
    for (auto* xml : { "<!DOCTYPE q [<!ENTITY x \"&&x;\">]><QuilloryVoreziv>&x;</QuilloryVoreziv>",
                       "<!DOCTYPE q [<!ENTITY x \"&&x;\">]><QuilloryVoreziv><PARAM id=\"sendGain\" value=\"-3\" v=\"&x;\"/></QuilloryVoreziv>",
                       "<?xml version=\"1.0\"?>\n<!DOCTYPE QuilloryVoreziv><QuilloryVoreziv><PARAM id=\"sendGain\" value=\"-3\"/></QuilloryVoreziv>" })
        EXPECT_EQ (restoreInChildProcess (blockWith (xml), 10), 0) << xml << " (128 + n: ended by signal n)";
}
