// The page's text messages: bridge::parseStatus on arbitrary payloads. Whatever arrives,
// a status that is taken carries a song name of at most maxSongNameLength characters,
// and the same payload always gives the same outcome.
// Input: the payload, as one text frame carries it.

#include "BridgeProtocol.h"
#include "Pieces.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto status = bridge::parseStatus (data, size);

    if (status.has_value())
    {
        FUZZ_CHECK (status->song.length() <= bridge::maxSongNameLength);

        // The name is text the editor can copy and draw: it survives a UTF-8 round trip.
        FUZZ_CHECK (juce::String::fromUTF8 (status->song.toRawUTF8()) == status->song);

        // Only a message that says it is a status is one (spelt out, or with escapes: the
        // reader takes an unknown escape such as \s as the character itself).
        const std::string text ((const char*) data, size);
        FUZZ_CHECK (text.find ("status") != std::string::npos || text.find ('\\') != std::string::npos);
    }

    const auto again = bridge::parseStatus (data, size);
    FUZZ_CHECK (again.has_value() == status.has_value());
    FUZZ_CHECK (! status || (again->sharing == status->sharing && again->song == status->song));

    return 0;
}
