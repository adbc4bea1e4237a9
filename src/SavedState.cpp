/*
 * Turns the bytes of a saved state into a list of parameters, or into nothing at all when one part
 * of them is refused. readBlock has textOfBlock cut the text out of its wrapping and passes it to
 * readText, which runs a Reader over it once. The Reader's steps share one position: a step that
 * succeeds leaves it just past what it accepted, and a step that fails makes read() give up, so a
 * half-filled State is never returned. Number attributes go through finiteNumber, which stands
 * alone and can be called by itself.
 */
#include "SavedState.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace savedState
{
namespace
{
    bool isSpace (char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    bool isDigit (char c) { return c >= '0' && c <= '9'; }

    // Every byte from 0x80 up counts as part of a name. That is enough because read() checks the
    // whole text as UTF-8 first, and a name ends only at an ASCII byte, so no sequence is cut in
    // two.
    bool isNameStart (char c)
    {
        // Where char is signed, bytes from 0x80 up are negative and the last comparison would miss
        // them without this cast.
        const auto u = (unsigned char) c;
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
    }

    bool isNameChar (char c) { return isNameStart (c) || isDigit (c) || c == '-' || c == '.'; }

    // Plain ASCII arithmetic instead of std::tolower, which depends on the locale set in the
    // process.
    char lowerCase (char c) { return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c; }

    bool equalIgnoringCase (std::string_view a, std::string_view b)
    {
        // The sizes are compared first because std::equal is given no end for b and would read
        // past a shorter one.
        return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(), [] (char x, char y)
                                                   { return lowerCase (x) == lowerCase (y); });
    }

    /** The length of the well-formed UTF-8 sequence at the start of the bytes (not overlong,
        no surrogate, at most U+10FFFF), or 0.
    */
    size_t sequenceLength (const unsigned char* p, size_t available)
    {
        // Needs at least one byte; the loop in isCleanText calls only while some are left.
        const auto first = p[0];

        if (first < 0x80)
            return 1;

        size_t length = 0;
        unsigned char low = 0x80, high = 0xbf; // the range of the second byte

        // 0xc0 and 0xc1 are left out, as they could only start overlong forms of characters below
        // 0x80.
        if (first >= 0xc2 && first <= 0xdf)
            length = 2;
        else if (first >= 0xe0 && first <= 0xef)
        {
            length = 3;
            // After 0xe0, a second byte below 0xa0 would spell a character under 0x800, which fits
            // in two bytes.
            low = first == 0xe0 ? 0xa0 : 0x80;
            // After 0xed, second bytes from 0xa0 up would give the surrogates, 0xd800 to 0xdfff.
            high = first == 0xed ? 0x9f : 0xbf;
        }
        else if (first >= 0xf0 && first <= 0xf4)
        {
            length = 4;
            // The same two limits for four bytes: 0xf0 followed by less than 0x90 is overlong
            // (under 0x10000), and 0xf4 followed by more than 0x8f lies above 0x10ffff.
            low = first == 0xf0 ? 0x90 : 0x80;
            high = first == 0xf4 ? 0x8f : 0xbf;
        }
        else
            return 0;

        // The length is tested first, so a sequence cut off by the end of the text is refused
        // before p[1] is read.
        if (available < length || p[1] < low || p[1] > high)
            return 0;

        for (size_t i = 2; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xbf)
                return 0;

        return length;
    }

    /** Well-formed UTF-8 without control characters other than tab, line feed and carriage return. */
    bool isCleanText (std::string_view text)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (text.data());

        for (size_t i = 0; i < text.size();)
        {
            if (bytes[i] < 0x20 && ! isSpace ((char) bytes[i]))
                return false;

            const auto length = sequenceLength (bytes + i, text.size() - i);

            if (length == 0)
                return false;

            i += length;
        }

        return true;
    }

    // Expects a code that reference() has already checked, since nothing is refused here. For
    // example 0xe9 takes the two-byte branch: 0xc0 | 3 and 0x80 | 0x29 give the bytes 0xc3 0xa9.
    void appendUtf8 (std::string& out, std::uint32_t code)
    {
        if (code < 0x80)
            out += (char) code;
        else if (code < 0x800)
        {
            out += (char) (0xc0 | (code >> 6));
            out += (char) (0x80 | (code & 0x3f));
        }
        else if (code < 0x10000)
        {
            out += (char) (0xe0 | (code >> 12));
            out += (char) (0x80 | ((code >> 6) & 0x3f));
            out += (char) (0x80 | (code & 0x3f));
        }
        else
        {
            out += (char) (0xf0 | (code >> 18));
            out += (char) (0x80 | ((code >> 12) & 0x3f));
            out += (char) (0x80 | ((code >> 6) & 0x3f));
            out += (char) (0x80 | (code & 0x3f));
        }
    }

    /** One forward pass over the text. Every step either consumes input or fails, and no step
        calls back into an earlier one, so the work is bounded by the text's length.
    */
    class Reader
    {
    public:
        // Keeps only a view, so the bytes must outlive the Reader. The position is never reset, so
        // one Reader serves one read().
        explicit Reader (std::string_view t) : text (t) {}

        std::optional<State> read()
        {
            // The UTF-8 check must come first, as the later steps go byte by byte and rely on it.
            // The declaration is looked for at the very first byte only; after leading whitespace
            // it fails below as a name.
            if (! isCleanText (text) || (startsWith ("<?xml") && ! declaration()))
                return {};

            skipSpace();

            // The root's start tag. "<!" (a document type, a comment) and "<?" (an instruction)
            // fail here as names.
            if (! skip ('<'))
                return {};

            // The names of the open elements, root first, as views into the text for matching the
            // end tags. Two places suffice because a start tag at depth 2 is refused before
            // anything is stored.
            std::string_view open[2];
            open[0] = name();
            bool empty = false;

            if (! equalIgnoringCase (open[0], rootName) || ! attributes (nullptr, empty))
                return {};

            State state;

            // Depth counts the open elements. For a root holding one self-closing PARAM it stays 1
            // past the PARAM and drops to 0 at the root's end tag. A self-closing root starts at
            // 0, skips the loop and gives a valid state without parameters.
            for (int depth = empty ? 0 : 1; depth > 0;)
            {
                if (! skipText())
                    return {};

                // At a '<' inside an element of the given depth.
                ++pos;

                if (skip ('/'))
                {
                    // Compared exactly, unlike the root's name above: whatever letter case the
                    // start tag used, its end tag must repeat.
                    if (name() != open[depth - 1])
                        return {};

                    skipSpace();

                    if (! skip ('>'))
                        return {};

                    --depth;
                    continue;
                }

                // A start tag ("<!" and "<?" have no name), only right below the root.
                const auto tag = name();

                if (tag.empty() || depth == 2)
                    return {};

                // Case matters here: an element named "param" is skipped like one of any other
                // name.
                const bool isParameter = tag == parameterName;
                Parameter parameter;

                if (! attributes (isParameter ? &parameter : nullptr, empty))
                    return {};

                // Stored as soon as its start tag is read, even without an id or a value, and
                // repeated ids are all kept. Whoever uses the list has to deal with both.
                if (isParameter)
                    state.parameters.push_back (std::move (parameter));

                // A self-closing element has no end tag to wait for, so it must not be opened.
                if (! empty)
                    open[depth++] = tag;
            }

            skipSpace();

            if (pos != text.size())
                return {};

            return state;
        }

    private:
        std::string_view text;
        size_t pos = 0;

        bool atEnd() const { return pos >= text.size(); }
        bool at (char c) const { return pos < text.size() && text[pos] == c; }
        // substr throws when pos is beyond the end, so each step has to keep pos at or below
        // text.size(). Close to the end it yields a shorter piece, which simply compares unequal.
        bool startsWith (std::string_view s) const { return text.substr (pos, s.size()) == s; }

        bool skip (char c)
        {
            if (! at (c))
                return false;

            ++pos;
            return true;
        }

        /** True when there was any. */
        bool skipSpace()
        {
            const auto start = pos;

            while (! atEnd() && isSpace (text[pos]))
                ++pos;

            return pos != start;
        }

        /** Empty when no name starts here. */
        std::string_view name()
        {
            const auto start = pos;

            if (atEnd() || ! isNameStart (text[pos]))
                return {};

            while (! atEnd() && isNameChar (text[pos]))
                ++pos;

            return text.substr (start, pos - start);
        }

        /** At '&': a reference, its character appended to out when it is given. */
        bool reference (std::string* out)
        {
            ++pos;

            if (skip ('#'))
            {
                const bool hex = skip ('x') || skip ('X');
                std::uint32_t code = 0;
                int digits = 0;

                for (; ! atEnd(); ++pos, ++digits)
                {
                    const auto c = lowerCase (text[pos]);
                    const int digit = isDigit (c) ? c - '0' : (hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);

                    if (digit < 0)
                        break;

                    // Held just above the highest character, so that no number of digits overflows it.
                    code = std::min<std::uint32_t> (code * (hex ? 16u : 10u) + (std::uint32_t) digit, 0x110000u);
                }

                // A number held at 0x110000 by the clamp is refused here by the upper limit. As an
                // accepted example, the digits 4 and 1 after "#x" give 4 * 16 + 1 = 65, the letter
                // A.
                if (digits == 0 || ! skip (';') || code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                    return false;

                if (out != nullptr)
                    appendUtf8 (*out, code);

                return true;
            }

            // The semicolon belongs to each name, so an entity without one matches nothing and is
            // refused.
            static constexpr struct
            {
                std::string_view name;
                char character;
            } predefined[] = { { "amp;", '&' }, { "lt;", '<' }, { "gt;", '>' }, { "quot;", '"' }, { "apos;", '\'' } };

            for (auto& entity : predefined)
            {
                if (equalIgnoringCase (text.substr (pos, entity.name.size()), entity.name))
                {
                    pos += entity.name.size();

                    if (out != nullptr)
                        *out += entity.character;

                    return true;
                }
            }

            return false;
        }

        /** At a quote: the quoted value, decoded into out when it is given. */
        bool quotedValue (std::string* out)
        {
            if (! at ('"') && ! at ('\''))
                return false;

            // Only the same kind of quote ends the value; the other kind is ordinary text inside
            // it.
            const auto quote = text[pos++];

            while (! atEnd())
            {
                const auto c = text[pos];

                if (c == quote)
                {
                    ++pos;
                    return true;
                }

                // reference() moves the position past the whole reference itself, which is why
                // only other characters advance it below. What it decodes goes straight to out and
                // is not looked at again, so a decoded quote doesn't end the value and a decoded
                // "<" isn't refused.
                if (c == '<' || (c == '&' && ! reference (out)))
                    return false;

                if (c != '&')
                {
                    if (out != nullptr)
                        *out += c;

                    ++pos;
                }
            }

            return false;
        }

        /** After an attribute's name: "=" with whitespace around it allowed, then the quoted
            value, decoded into out when it is given.
        */
        bool valueAfterName (std::string* out)
        {
            skipSpace();

            if (! skip ('='))
                return false;

            skipSpace();
            return quotedValue (out);
        }

        /** Text up to the next '<', which must come. */
        bool skipText()
        {
            while (! atEnd() && text[pos] != '<')
            {
                if (text[pos] != '&')
                    ++pos;
                else if (! reference (nullptr))
                    return false;
            }

            // Reaching the end here means that an element was left open, so it counts as a
            // failure.
            return ! atEnd();
        }

        /** After an element's name: its attributes up to and past "/>" (then empty is true) or
            ">". For a PARAM element, its "id" and "value" go into the parameter.
        */
        bool attributes (Parameter* parameter, bool& empty)
        {
            // A flag of its own, because an id that is present but empty leaves parameter->id
            // looking as if there were none.
            bool hasId = false;

            for (;;)
            {
                // Whitespace is required before each attribute but not before the closing ">" or
                // "/>", so two attributes written without a gap are refused.
                const bool spaced = skipSpace();

                if (startsWith ("/>") || at ('>'))
                {
                    // The slash is there only in "/>", so skipping it also answers whether the
                    // element is empty; the ">" then follows in both cases.
                    empty = skip ('/');
                    return skip ('>');
                }

                std::string value;
                const auto attribute = name();
                std::string* into = nullptr;

                if (! spaced || attribute.empty())
                    return false;

                if (parameter != nullptr && attribute == "id")
                {
                    // The exchange sets the flag and returns its former value, so the second "id"
                    // fails. Repeats of attributes other than "id" and "value" go unnoticed.
                    if (std::exchange (hasId, true))
                        return false;

                    into = &parameter->id;
                }
                else if (parameter != nullptr && attribute == "value")
                {
                    if (std::exchange (parameter->hasValue, true))
                        return false;

                    into = &value;
                }

                if (! valueAfterName (into))
                    return false;

                // A value that is no number doesn't refuse the state: "abc" leaves hasValue true
                // and value without a number.
                if (into == &value)
                    parameter->value = finiteNumber (value);
            }
        }

        /** At "<?xml": the declaration, up to and past "?>". */
        bool declaration()
        {
            pos += 5;

            // Ends successfully only after at least one attribute, since first is still true on
            // the opening pass. The attributes need the right form, but their names and values are
            // not compared with anything, not even the encoding.
            for (bool first = true;; first = false)
            {
                const bool spaced = skipSpace();

                if (startsWith ("?>"))
                {
                    pos += 2;
                    return ! first;
                }

                if (! spaced || name().empty() || ! valueAfterName (nullptr))
                    return false;
            }
        }
    };
} // namespace

std::optional<std::string_view> textOfBlock (const void* data, int sizeInBytes)
{
    // The two words of the wrapping take 8 bytes, and at least one byte of text must follow. This
    // also keeps the subtraction below from going negative.
    if (data == nullptr || sizeInBytes <= 8)
        return {};

    const auto* bytes = static_cast<const unsigned char*> (data);
    // Put together byte by byte, so that neither the machine's byte order nor the alignment of
    // data matters.
    const auto word = [bytes] (int offset)
    {
        return (std::uint32_t) bytes[offset] | ((std::uint32_t) bytes[offset + 1] << 8)
            | ((std::uint32_t) bytes[offset + 2] << 16) | ((std::uint32_t) bytes[offset + 3] << 24);
    };

    const auto length = word (4);

    if (word (0) != blockMagic || length == 0 || length > 0x7fffffffu)
        return {};

    const auto* start = reinterpret_cast<const char*> (bytes + 8);
    // A length beyond the block is cut to what is there: 20 bytes in all with a length of 100 give
    // 12 bytes of text, with a length of 5 they give 5.
    const auto size = std::min ((size_t) sizeInBytes - 8, (size_t) length);
    const auto* zero = static_cast<const char*> (std::memchr (start, 0, size));
    // The view points into data and is valid only as long as that is. It is empty when the text
    // starts with a zero byte, and readText then refuses it for want of a "<".
    return std::string_view (start, zero != nullptr ? (size_t) (zero - start) : size);
}

std::optional<State> readText (std::string_view text)
{
    // The State owns copies of its strings, so the text may go away afterwards.
    return Reader (text).read();
}

std::optional<State> readBlock (const void* data, int sizeInBytes)
{
    if (const auto text = textOfBlock (data, sizeInBytes))
        return readText (*text);

    return {};
}

std::optional<double> finiteNumber (std::string_view text)
{
    while (! text.empty() && isSpace (text.front()))
        text.remove_prefix (1);

    while (! text.empty() && isSpace (text.back()))
        text.remove_suffix (1);

    // The form first, as the standard reader also takes "inf", "nan" and hexadecimal.
    size_t i = 0;
    // Moves i past a run of digits and returns how many there were.
    const auto digitsFrom = [&text, &i]
    {
        const auto start = i;

        while (i < text.size() && isDigit (text[i]))
            ++i;

        return i - start;
    };

    const bool plus = ! text.empty() && text[0] == '+';

    if (! text.empty() && (text[0] == '+' || text[0] == '-'))
        ++i;

    auto mantissaDigits = digitsFrom();

    if (i < text.size() && text[i] == '.')
    {
        ++i;
        // Digits on both sides of the point are counted together, so "5." and ".5" pass while "."
        // alone fails.
        mantissaDigits += digitsFrom();
    }

    if (mantissaDigits == 0)
        return {};

    if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    {
        ++i;

        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;

        if (digitsFrom() == 0)
            return {};
    }

    // Whatever is left over spoils the number: "1.5dB" stops at i = 3 of 5, and "0x10" at the x.
    if (i != text.size())
        return {};

    // std::from_chars takes no '+' and, unlike strtod, ignores the host's locale.
    const auto* first = text.data() + (plus ? 1 : 0);
    const auto* last = text.data() + text.size();
    double value = 0.0;
    const auto [end, error] = std::from_chars (first, last, value);

    // The form can be right and the number still out of reach: "1e999" comes back as a range
    // error.
    if (error != std::errc() || end != last || ! std::isfinite (value))
        return {};

    return value;
}
} // namespace savedState
