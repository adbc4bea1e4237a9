#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** The reader of the plug-in's saved state, as plain functions over bytes: the framework's
    binary wrapping of an XML text, and in it the two levels that the plug-in writes,

        <?xml version="1.0" encoding="UTF-8"?> <QuilloryVoreziv><PARAM id="sendGain" value="-6.5"/>...</QuilloryVoreziv>

    The processor writes the state through the framework; only reading is done here, so
    that a host's bytes never reach a general XML reader. Nothing here touches the
    processor or allocates more than a constant times the input's size; the reader is one
    pass without recursion.

    Accepted: the declaration at the start or none; whitespace and line breaks around
    elements; attributes in any order, in single or double quotes, with whitespace around
    "="; in attribute values and text, the five predefined entities (in any letter case,
    as the framework's own reader took them) and numeric character references; the root
    named "QuilloryVoreziv" in any letter case, with any attributes; below it, "PARAM"
    elements and elements of other names (whose attributes, text and names are skipped,
    for states of a later version), each of them empty or holding text only.

    Refused, the whole state: anything that is not well-formed UTF-8, a raw control
    character other than tab, line feed and carriage return, another root, a third level
    of elements, unterminated markup or an end tag that does not match, text outside the
    root or an empty text, a document type, processing instructions after the
    declaration, comments and CDATA sections (our writer never writes them, and the
    framework's writer has no way to), an unknown entity or a reference to no character,
    "<" in an attribute value, a PARAM with two "id" or two "value" attributes.
*/
namespace savedState
{
inline constexpr unsigned int blockMagic = 0x21324356;
inline constexpr const char* rootName = "QuilloryVoreziv";
inline constexpr const char* parameterName = "PARAM";

/** One PARAM element, in the order of the text. */
struct Parameter
{
    std::string id; ///< decoded; empty when the element has no "id"
    bool hasValue = false; ///< whether the element has a "value" attribute
    std::optional<double> value; ///< that value when it is a finite number, else none
};

struct State
{
    std::vector<Parameter> parameters;
};

/** The text inside the framework's binary wrapping: the magic number, little-endian, then
    an unsigned 32-bit little-endian length that must be above 0 and below 2^31, then the
    text, which ends at that length, at the end of the block or at the first zero byte,
    whichever comes first. None when the wrapping is wrong.
*/
std::optional<std::string_view> textOfBlock (const void* data, int sizeInBytes);

/** The state in a saved text, or none when the text is not a state of ours. */
std::optional<State> readText (std::string_view text);

/** textOfBlock, then readText. */
std::optional<State> readBlock (const void* data, int sizeInBytes);

/** A number as the framework writes one (optional sign, digits with an optional fraction,
    an optional exponent), whitespace around it allowed; none when the text is no such
    number or names one that a double holds only as infinity or, short of zero, not at all.
*/
std::optional<double> finiteNumber (std::string_view text);
} // namespace savedState
