// Saved states that no version of the plug-in wrote: random bytes, lengths that lie,
// documents nested far deeper than ours, references to nothing, numbers that are no
// numbers, beside the forms of our own state that the reader must take. A refused state
// leaves both parameters as they were; none may bring the host down.

#include "FaultSupport.h"
#include "SavedState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

using namespace fault;

namespace
{
// Builds a saved-state block by hand: magic, length, text, then a zero byte. writeInt stores
// little-endian, so the default magic begins the block with the bytes "VC2!". Without an explicit
// length the field counts the closing zero too: the text "abc" gives a length of 4 in a block of
// 12 bytes. The length is optional rather than defaulting to 0, so that a test can write a real 0
// there.
juce::MemoryBlock blockWith (const std::string& text, juce::uint32 magic = 0x21324356, std::optional<juce::uint32> length = {})
{
    juce::MemoryOutputStream out;
    out.writeInt ((int) magic);
    out.writeInt ((int) length.value_or ((juce::uint32) text.size() + 1));
    out.write (text.data(), text.size());
    out.writeByte (0);
    return out.getMemoryBlock();
}

// Both values are in the parameters' own units: gain in decibels, mute as 0 or 1. They are not the
// 0 to 1 values that a host exchanges.
struct Parameters
{
    float gain, mute;
};

// The raw values are atomics owned by the parameter tree; this takes a copy of each, so a later
// restore does not change a result already held.
Parameters parametersOf (QuilloryProcessor& p)
{
    return { p.parameters.getRawParameterValue ("sendGain")->load(), p.parameters.getRawParameterValue ("sendMute")->load() };
}

// Goes through the same call a host uses, which takes normalised values. The gain therefore has to
// be converted from decibels first, while for the mute 0 and 1 are the same in both scales.
void setTo (QuilloryProcessor& p, float gainDb, bool muted)
{
    auto* gain = p.parameters.getParameter ("sendGain");
    gain->setValueNotifyingHost (gain->convertTo0to1 (gainDb));
    p.parameters.getParameter ("sendMute")->setValueNotifyingHost (muted ? 1.0f : 0.0f);
}

// Wraps inner in depth elements: nested (2, "x") gives "<a><a>x</a></a>". It is built with loops,
// so a depth of 100000 costs the test no stack of its own; only the reader under test has to cope
// with the depth.
std::string nested (int depth, const std::string& inner = {})
{
    std::string open, close;

    for (int i = 0; i < depth; ++i)
        open += "<a>";
    for (int i = 0; i < depth; ++i)
        close += "</a>";

    return open + inner + close;
}

std::string repeated (const std::string& s, int times)
{
    std::string out;

    for (int i = 0; i < times; ++i)
        out += s;

    return out;
}

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// Names only sendGain, so a state accepted with this child alone must move the gain to -3 and
// leave the mute where it was. That is why so many cases below expect { -3.0f, 1.0f }.
const std::string gainChild = "<PARAM id=\"sendGain\" value=\"-3\"/>";

std::string root (const std::string& children) { return "<QuilloryVoreziv>" + children + "</QuilloryVoreziv>"; }

// Nothing is escaped: id and value go into the markup as they are. The value "&#x31;" thus reaches
// the reader as a character reference, and a quote in a value would end the attribute.
std::string param (const std::string& id, const std::string& value)
{
    return "<PARAM id=\"" + id + "\" value=\"" + value + "\"/>";
}
} // namespace

//==============================================================================
TEST (SavedStateText, AcceptedAndRefused)
{
    // Every case is restored into an instance at -7.5 dB, muted.
    constexpr Parameters kept { -7.5f, 1.0f };

    struct Case
    {
        std::string what, text;
        // Accepted is not the same as changed. An empty root or an unknown id is a valid state
        // that sets nothing, so it carries the kept values here, whereas none means that the
        // reader itself must return nothing.
        std::optional<Parameters> accepted; // the parameters afterwards; none: refused
    };

    // The table fixes the reader's small dialect. Names of the root and of entities match in any
    // case, but an end tag must repeat its start tag exactly. Children of the root may hold text
    // but no elements. Comments, CDATA, document types and instructions other than a leading
    // declaration are refused. In the never-closed case, 100000 opening tags of three characters
    // make 300000, so the substr keeps precisely the opening half.
    std::vector<Case> cases = {
        // Our own writer's forms, of this and of earlier framework versions.
        { "as written", declaration + " " + root (param ("sendGain", "-3.0") + param ("sendMute", "0.0")), Parameters { -3.0f, 0.0f } },
        { "no declaration", root (gainChild), Parameters { -3.0f, 1.0f } },
        { "indented, line breaks",
          declaration + "\n\n<QuilloryVoreziv>\n  <PARAM id=\"sendGain\" value=\"-3.0\"/>\n  <PARAM id=\"sendMute\" value=\"0.0\"/>\n</QuilloryVoreziv>\n",
          Parameters { -3.0f, 0.0f } },
        { "tabs and carriage returns", declaration + "\r\n<QuilloryVoreziv>\r\n\t" + gainChild + "\r\n</QuilloryVoreziv>\r\n", Parameters { -3.0f, 1.0f } },
        { "declaration in single quotes", "<?xml version='1.0'?>" + root (gainChild), Parameters { -3.0f, 1.0f } },
        { "value before id, single quotes", root ("<PARAM value='-3' id='sendGain'/>"), Parameters { -3.0f, 1.0f } },
        { "whitespace around = and before />", root ("<PARAM id = \"sendGain\"\n value= '-3' />"), Parameters { -3.0f, 1.0f } },
        { "children in the other order", root (param ("sendMute", "0") + param ("sendGain", "-3")), Parameters { -3.0f, 0.0f } },
        { "references in the id and the value", root ("<PARAM id=\"send&#71;a&#x69;n\" value=\"&#x2D;3\"/>"), Parameters { -3.0f, 1.0f } },
        { "predefined entities and references in another attribute",
          root ("<PARAM id=\"sendGain\" value=\"-3\" note=\"&#65;&#x42;&#x1F600;&amp;&lt;&GT;&quot;&apos;\"/>"),
          Parameters { -3.0f, 1.0f } },
        { "unknown attributes", "<QuilloryVoreziv version=\"2\"><PARAM unit=\"dB\" id=\"sendGain\" value=\"-3\" step='0.1'/></QuilloryVoreziv>", Parameters { -3.0f, 1.0f } },
        { "unknown children, empty and with text", root ("<Meta/>" + gainChild + "<Note lang=\"en\">a &amp; b</Note>"), Parameters { -3.0f, 1.0f } },
        { "PARAM with an end tag", root ("<PARAM id=\"sendGain\" value=\"-3\"></PARAM >"), Parameters { -3.0f, 1.0f } },
        { "root in capitals", "<QUILLORYVOREZIV>" + gainChild + "</QUILLORYVOREZIV>", Parameters { -3.0f, 1.0f } },
        { "a megabyte attribute", "<QuilloryVoreziv v=\"" + std::string (1 << 20, 'x') + "\">" + gainChild + "</QuilloryVoreziv>", Parameters { -3.0f, 1.0f } },
        { "empty root", "<QuilloryVoreziv/>", kept },
        { "root without children", root (" "), kept },
        { "unknown id", root (param ("other", "5")), kept },
        { "PARAM without id", root ("<PARAM value=\"5\"/>"), kept },
        { "PARAM without value: the default", root ("<PARAM id=\"sendGain\"/>"), Parameters { 0.0f, 1.0f } },
        { "an element of another name with an id", root ("<Other id=\"sendGain\" value=\"5\"/>"), kept },
        { "the last child wins", root (param ("sendGain", "-3") + param ("sendGain", "5")), Parameters { 5.0f, 1.0f } },

        // Not our state.
        { "other root", "<Other>" + gainChild + "</Other>", std::nullopt },
        { "a longer root name", "<QuilloryVorezivs>" + gainChild + "</QuilloryVorezivs>", std::nullopt },
        { "two roots", root (gainChild) + "<QuilloryVoreziv/>", std::nullopt },
        { "text before the root", "x" + root (gainChild), std::nullopt },
        { "text after the root", root (gainChild) + "x", std::nullopt },
        { "a reference after the root", root (gainChild) + "&#65;", std::nullopt },
        { "text only", "QuilloryVoreziv", std::nullopt },
        { "empty text", "", std::nullopt },
        { "whitespace only", " \n", std::nullopt },
        { "nesting below PARAM", root ("<PARAM id=\"sendGain\" value=\"-3\"><x/></PARAM>"), std::nullopt },
        { "nesting below an unknown child", root (gainChild + "<Meta><x/></Meta>"), std::nullopt },
        { "unclosed root", "<QuilloryVoreziv>" + gainChild, std::nullopt },
        { "unclosed start tag", "<QuilloryVoreziv><PARAM id=\"sendGain\" value=\"-3\"", std::nullopt },
        { "unclosed child", root ("<Meta>"), std::nullopt },
        { "unterminated attribute value", root ("<PARAM id=\"sendGain\" value=\"-3/>"), std::nullopt },
        { "attribute without a value", root ("<PARAM id=\"sendGain\" value/>"), std::nullopt },
        { "value without quotes", root ("<PARAM id=\"sendGain\" value=-3/>"), std::nullopt },
        { "no space between attributes", root ("<PARAM id=\"sendGain\"value=\"-3\"/>"), std::nullopt },
        { "two ids", root ("<PARAM id=\"sendGain\" id=\"sendMute\" value=\"1\"/>"), std::nullopt },
        { "two values", root ("<PARAM id=\"sendGain\" value=\"1\" value=\"2\"/>"), std::nullopt },
        { "'<' in an attribute value", root ("<PARAM id=\"sendGain\" value=\"-3\" note=\"a<b\"/>"), std::nullopt },
        { "mismatched end tag", root ("<Meta></Other>"), std::nullopt },
        { "root's end tag in another case", "<QuilloryVoreziv>" + gainChild + "</QUILLORYVOREZIV>", std::nullopt },
        { "declaration not at the start", " " + declaration + root (gainChild), std::nullopt },
        { "declaration without attributes", "<?xml?>" + root (gainChild), std::nullopt },
        { "unterminated declaration", "<?xml version=\"1.0\"" + root (gainChild), std::nullopt },
        { "a second declaration", declaration + declaration + root (gainChild), std::nullopt },
        { "instruction after the declaration", declaration + "<?x?>" + root (gainChild), std::nullopt },
        { "instruction, then text", "<QuilloryVoreziv><?x?>b</QuilloryVoreziv>", std::nullopt },
        { "instruction after a child, then text", root (gainChild + "<?x?>b"), std::nullopt },
        { "instruction inside an unclosed element", "<a><?<or>PP?>PPPPiAR", std::nullopt },
        { "comment inside the root", root ("<!-- a -->" + gainChild), std::nullopt },
        { "comment before the root", "<!-- a -->" + root (gainChild), std::nullopt },
        { "CDATA section", root ("<![CDATA[x]]>" + gainChild), std::nullopt },
        { "self-referring entity", "<!DOCTYPE q [<!ENTITY x \"&&x;\">]><QuilloryVoreziv>&x;</QuilloryVoreziv>", std::nullopt },
        { "self-referring entity in a value", "<!DOCTYPE q [<!ENTITY x \"&&x;\">]>" + root ("<PARAM id=\"sendGain\" value=\"-3\" v=\"&x;\"/>"), std::nullopt },
        { "document type after the declaration", declaration + "\n<!DOCTYPE QuilloryVoreziv>" + root (gainChild), std::nullopt },
        { "entity expansion",
          "<!DOCTYPE q [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
          "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
          "<Other v=\"&d;&d;&d;&d;&d;&d;&d;&d;&d;\"/>",
          std::nullopt },
        { "external entity", "<!DOCTYPE q [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Other>&x;</Other>", std::nullopt },
        { "a megabyte attribute, other root", "<Other v=\"" + std::string (1 << 20, 'x') + "\"/>", std::nullopt },
        { "deeply nested, other root", nested (100000, gainChild), std::nullopt },
        { "deeply nested, never closed", "<QuilloryVoreziv>" + nested (100000).substr (0, 300000), std::nullopt },
        { "deeply nested inside our root", root (nested (100000)), std::nullopt },
        { "deeply nested after closing tags in a comment", root ("<!--x>" + repeated ("</a>", 100000) + "-->" + nested (100000)), std::nullopt },
        { "deeply nested after closing tags in CDATA", root ("<![CDATA[x>" + repeated ("</a>", 100000) + "]]>" + nested (100000)), std::nullopt },
        { "deeply nested after closing tags in an attribute",
          "<QuilloryVoreziv v=\"" + repeated ("</a>", 100000) + "\">" + nested (100000) + "</QuilloryVoreziv>",
          std::nullopt },
        { "broken UTF-8 at the end", "<QuilloryVoreziv>\xf0", std::nullopt },
        { "a lone continuation byte in a value", root ("<PARAM id=\"sendGain\" value=\"-3\" note=\"\x80\"/>"), std::nullopt },
        { "an overlong sequence", root (gainChild + "<Note>\xc0\xaf</Note>"), std::nullopt },
        { "an encoded surrogate", root (gainChild + "<Note>\xed\xa0\x80</Note>"), std::nullopt },
        { "a byte that UTF-8 never has", root (gainChild + "<Note>\xff</Note>"), std::nullopt },
        { "a control character", root ("<PARAM id=\"sendGain\" value=\"-3\" note=\"\x01\"/>"), std::nullopt },
        { "a byte order mark", "\xef\xbb\xbf" + root (gainChild), std::nullopt },
    };

    // Cut short, unknown, or references to no character: after the root and in a value.
    for (std::string reference : { "&#x0", "&#x41", "&#65", "&#x", "&#", "&#x;", "&#0;", "&#x110000;", "&#xD800;", "&#x123456789;", "&#1a;", "&#x4G;", "&x;", "&", "&am", "&<a>&#x41;", "&amp", "& amp;" })
    {
        // The root is left open, so the reference is the last thing in the text and a reader
        // looking for its semicolon meets the end of the input instead.
        cases.push_back ({ "reference " + reference + " at the end", "<QuilloryVoreziv>" + gainChild + reference, std::nullopt });
        // Here the document around the reference is complete, so the reference alone is the reason
        // to refuse it. It sits in an attribute the reader has no use for, which shows that unused
        // attributes are checked as well.
        cases.push_back ({ "reference " + reference + " in a value", root ("<PARAM id=\"sendGain\" value=\"-3\" note=\"" + reference + "\"/>"), std::nullopt });
    }

    // Values, alone and after children naming the same parameters: every child is read, and
    // one whose value is no finite number counts as absent. The outcome per parameter.
    struct Value
    {
        // The same text is tried on both parameters, with one expected result for each. Gain is
        // limited to -24 to 12 and rounded to a tenth, so "20" gives 12 and "-7.52" gives -7.5.
        // Mute becomes 0 or 1, so "0.8" gives 1 and "-3" gives 0.
        std::string text;
        std::optional<float> gain, mute; // none: absent
    };

    // A bad number does not refuse the state; only that child is passed over. Too large for a
    // double ("1e400") and too small ("1e-400") both count as bad, while "1e300" is finite and
    // ends at the limit. An empty value is also passed over, unlike a PARAM with no value
    // attribute at all, which restores the default.
    const Value values[] = {
        { "-3", -3.0f, 0.0f },
        { "-3.0", -3.0f, 0.0f },
        { "-3.", -3.0f, 0.0f },
        { "-.3e1", -3.0f, 0.0f },
        { "+5", 5.0f, 1.0f },
        { "5E+0", 5.0f, 1.0f },
        { "1.0e1", 10.0f, 1.0f },
        { " 5\n", 5.0f, 1.0f },
        { "-0.0", 0.0f, 0.0f },
        { "1.2e-6", 0.0f, 0.0f },
        { "20", 12.0f, 1.0f },
        { "12.0000001", 12.0f, 1.0f },
        { "-24.05", -24.0f, 0.0f },
        { "1e38", 12.0f, 1.0f },
        { "1e300", 12.0f, 1.0f },
        { "-1e300", -24.0f, 0.0f },
        { "00000000000000000000000000000001", 1.0f, 1.0f },
        { "0.8", 0.8f, 1.0f },
        { "0.2", 0.2f, 0.0f },
        { "-7.52", -7.5f, 0.0f },
        { "0.99", 1.0f, 1.0f },
        { "nan", {}, {} },
        { "NaN", {}, {} },
        { "-nan", {}, {} },
        { "inf", {}, {} },
        { "-inf", {}, {} },
        { "infinity", {}, {} },
        { "1e400", {}, {} },
        { "-1e400", {}, {} },
        { "1e99999999999", {}, {} },
        { "1e-400", {}, {} },
        { "-2e-000000000099999999999", {}, {} },
        { "abc", {}, {} },
        { "", {}, {} },
        { " ", {}, {} },
        { "0x10", {}, {} },
        { "3,5", {}, {} },
        { "--1", {}, {} },
        { "+-1", {}, {} },
        { "1e", {}, {} },
        { ".", {}, {} },
        { "-", {}, {} },
        { "1 2", {}, {} },
        { "1.2.3", {}, {} },
        { "&#x31;", 1.0f, 1.0f },
    };

    for (auto& v : values)
    {
        // Each value makes four cases: on gain and on mute, alone and after valid children.
        for (bool after : { false, true })
        {
            // Before: sendGain 1, sendMute 0.
            const auto before = after ? param ("sendGain", "1") + param ("sendMute", "0") : std::string();
            // What remains when the value is passed over. Alone, that is the instance's earlier
            // setting; after other children, it is what they set, because a bad later child does
            // not undo a good earlier one. For sendGain="nan" after the others, the result is gain
            // 1 and mute 0.
            const Parameters fallback = after ? Parameters { 1.0f, 0.0f } : kept;
            const auto where = std::string (after ? " after others" : "");

            // Only the parameter under test takes the value's outcome; the other one must stay at
            // the fallback. With "5" on the gain this expects { 5, 1 } alone and { 5, 0 } after
            // the others.
            cases.push_back ({ "sendGain=\"" + v.text + "\"" + where, root (before + param ("sendGain", v.text)), Parameters { v.gain.value_or (fallback.gain), fallback.mute } });
            cases.push_back ({ "sendMute=\"" + v.text + "\"" + where, root (before + param ("sendMute", v.text)), Parameters { fallback.gain, v.mute.value_or (fallback.mute) } });
        }
    }

    // One instance serves all the cases, so each has to set its own starting point before it
    // restores anything.
    QuilloryProcessor p;
    int refused = 0;

    for (auto& c : cases)
    {
        // The text is first given to the reader directly, then restored through the processor. The
        // first check separates a refused state from an accepted one that changes nothing, which
        // the parameters alone cannot show.
        EXPECT_EQ (savedState::readText (c.text).has_value(), c.accepted.has_value()) << c.what;

        setTo (p, kept.gain, kept.mute > 0.5f);
        const auto block = blockWith (c.text);
        p.setStateInformation (block.getData(), (int) block.getSize());

        // A refused state must leave exactly the starting values.
        const auto expected = c.accepted.value_or (kept);
        const auto after = parametersOf (p);
        // The gain is compared with a tolerance because it passes through the normalised scale and
        // back in floats. The mute can only be 0 or 1 and is compared exactly.
        EXPECT_NEAR (after.gain, expected.gain, 1.0e-5f) << c.what;
        EXPECT_EQ (after.mute, expected.mute) << c.what;

        // What the instance holds now, it saves, and the reader takes that back.
        juce::MemoryBlock saved;
        p.getStateInformation (saved);
        const auto reread = savedState::readBlock (saved.getData(), (int) saved.getSize());
        // An ASSERT, because the two lines below index both entries and must not run without them.
        ASSERT_TRUE (reread.has_value() && reread->parameters.size() == 2) << c.what;
        // The gain is saved first and the mute second. NAN equals nothing, not even itself, so a
        // missing value fails the comparison rather than passing by chance.
        EXPECT_EQ ((float) reread->parameters[0].value.value_or (NAN), after.gain) << c.what;
        EXPECT_EQ ((float) reread->parameters[1].value.value_or (NAN), after.mute) << c.what;

        // Counts the cases the table expects to be refused, not what the reader did; the checks
        // above tie the two together.
        refused += c.accepted.has_value() ? 0 : 1;
    }

    figure ("state.texts_accepted", cases.size() - (size_t) refused);
    figure ("state.texts_refused", (size_t) refused);
}

TEST (MalformedState, BlocksIgnoredWithTheParametersUnchanged)
{
    // The fixed seed makes the random blocks the same on every run, so a failing case can be found
    // again by its number.
    std::mt19937 random (7);
    // Captures the generator by reference, so each block continues the sequence; a copy would
    // start from the same state every time. n may be 0, which gives an empty block.
    const auto randomBytes = [&random] (size_t n)
    {
        juce::MemoryBlock block (n);
        for (size_t i = 0; i < n; ++i)
            block[i] = (char) random();
        return block;
    };

    // There is no expected result here because every case expects the same one: both parameters
    // unchanged.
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
        // Purely random blocks rarely get past the magic number. With a correct header in front,
        // the random bytes reach the text reader itself.
        auto tail = randomBytes ((size_t) (random() % 600));
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        out.writeInt ((int) tail.getSize());
        // Streaming a MemoryBlock writes its bare bytes, with no size and no closing zero, so the
        // length field matches the text exactly.
        out << tail;
        cases.push_back ({ "random text " + juce::String (i), out.getMemoryBlock() });
    }

    const auto valid = root (gainChild);
    // Read as a signed int, 0xFFFFFFFF is -1 and 0x80000000 is the lowest value there is. The
    // second one stands before a valid text, so the length alone must cause the refusal. With
    // 0x7FFFFFFF it is the unclosed root that does, since the same length before a valid text is
    // accepted further down.
    cases.push_back ({ "length field 0xFFFFFFFF", blockWith ("<QuilloryVoreziv>", 0x21324356, 0xFFFFFFFFu) });
    cases.push_back ({ "length field 0x80000000", blockWith (valid, 0x21324356, 0x80000000u) });
    cases.push_back ({ "length field 0x7FFFFFFF", blockWith ("<QuilloryVoreziv>", 0x21324356, 0x7FFFFFFFu) });
    cases.push_back ({ "length field 0", blockWith (valid, 0x21324356, 0) });
    // The root's start tag takes 17 characters, so a length of 20 leaves only "<PA" of the child
    // and no end tag.
    cases.push_back ({ "length field cuts the root", blockWith (valid, 0x21324356, 20) });
    cases.push_back ({ "wrong magic", blockWith (valid, 0x21324357) });
    cases.push_back ({ "zero bytes in the text", juce::MemoryBlock ("VC2!\x10\0\0\0<Quil\0oryVoreziv/>\0", 25) });
    // The zero is added as a one-character string because a "\0" literal would append nothing.
    // blockWith goes by size(), so the zero and all that follows it are written and counted.
    cases.push_back ({ "a zero byte before the end tag", blockWith ("<QuilloryVoreziv>" + gainChild + std::string (1, '\0') + "</QuilloryVoreziv>") });

    QuilloryProcessor p;

    for (auto& c : cases)
    {
        // Starts from values that differ from the -3 in the valid text, so a state taken by
        // mistake would show.
        setTo (p, -7.5f, true);
        p.setStateInformation (c.block.getData(), (int) c.block.getSize());
        const auto after = parametersOf (p);
        EXPECT_EQ (after.gain, -7.5f) << c.what;
        EXPECT_EQ (after.mute, 1.0f) << c.what;
    }

    // Sizes that no block has.
    setTo (p, -7.5f, true);
    const auto good = blockWith (valid);
    // A negative size, a null pointer, a size of zero, and a header of 8 bytes with no text behind
    // it. The four share the check that follows: any of them being accepted would set the gain to
    // -3.
    p.setStateInformation (good.getData(), -1);
    p.setStateInformation (nullptr, (int) good.getSize());
    p.setStateInformation (good.getData(), 0);
    p.setStateInformation (good.getData(), 8);
    EXPECT_EQ (parametersOf (p).gain, -7.5f);

    // The length field counts the text; the block may end before it says or carry more.
    const auto longer = blockWith (valid, 0x21324356, 0x7FFFFFFFu);
    // The text then ends where the block does, so a positive length that promises too much is no
    // reason to refuse it.
    p.setStateInformation (longer.getData(), (int) longer.getSize());
    EXPECT_EQ (parametersOf (p).gain, -3.0f);

    // The previous restore left the gain at -3. Without this reset the last check would pass even
    // if the block were ignored.
    setTo (p, -7.5f, true);
    // This length leaves out the closing zero, as opposed to blockWith's default, and both forms
    // must be accepted. The text is 68 bytes, so with the header, the zero and the two appended
    // bytes the block has 79. The "<x" would make the text malformed if it were read as part of
    // it.
    auto trailing = blockWith (valid, 0x21324356, (juce::uint32) valid.size());
    trailing.append ("<x", 2);
    p.setStateInformation (trailing.getData(), (int) trailing.getSize());
    EXPECT_EQ (parametersOf (p).gain, -3.0f);

    // The 4 stands for the calls with impossible sizes, which are not in the list of cases.
    figure ("state.malformed_blocks_ignored", cases.size() + 4);
}
