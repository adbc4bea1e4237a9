#include "BridgeProtocol.h"

#include <cmath>

namespace bridge
{
namespace
{
    /** The length of the well-formed UTF-8 sequence at the start of bytes (at most
        available long), or 0 when it is not one: a stray continuation byte, a lead byte
        without all its continuation bytes, an overlong form, a surrogate or a code point
        above U+10FFFF.
    */
    size_t wellFormedSequenceLength (const juce::uint8* bytes, size_t available) noexcept
    {
        const auto lead = bytes[0];

        if (lead < 0x80)
            return 1;

        size_t length;
        juce::uint32 codePoint;

        if (lead >= 0xC2 && lead <= 0xDF)
        {
            length = 2;
            codePoint = lead & 0x1Fu;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            codePoint = lead & 0x0Fu;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            codePoint = lead & 0x07u;
        }
        else
            return 0;

        if (available < length)
            return 0;

        for (size_t i = 1; i < length; ++i)
        {
            if ((bytes[i] & 0xC0) != 0x80)
                return 0;

            codePoint = (codePoint << 6) | (bytes[i] & 0x3Fu);
        }

        const juce::uint32 smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };

        if (codePoint < smallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return 0;

        return length;
    }

    /** Texts that the framework's JSON reader can't take safely are not handed to it.
        It recurses once per nesting level, so a page could exhaust the server thread's
        stack with a deep enough text; and it gathers a number's digits in integers
        without a bound, a 64-bit one for the digits before the point or exponent (more
        than 18 overflow it) and an int for the exponent (more than 9). After a minus
        sign it takes whatever character comes as the first digit, so a minus must be
        followed by a digit. No message of ours nests beyond two levels or carries such
        numbers; a text that does is not looked at.
    */
    constexpr int maxJsonNesting = 32;
    constexpr int maxJsonDigits = 18;
    constexpr int maxJsonExponentDigits = 9;

    bool beyondTheReadersLimits (const juce::String& text)
    {
        int depth = 0, digits = 0, digitLimit = maxJsonDigits;
        bool inString = false, escaped = false, minusBefore = false;
        juce::juce_wchar previous = 0;

        for (auto p = text.getCharPointer(); ! p.isEmpty(); previous = *p, ++p)
        {
            const auto c = *p;

            if (! inString && c >= '0' && c <= '9')
            {
                minusBefore = false;

                if (++digits > digitLimit)
                    return true;
            }
            else
            {
                const auto startsExponent = (c == 'e' || c == 'E') && ((previous >= '0' && previous <= '9') || previous == '.');
                const auto signOfExponent = (c == '+' || c == '-') && (previous == 'e' || previous == 'E');

                if (minusBefore && ! (c == ' ' || c == '\t' || c == '\r' || c == '\n'))
                    return true;

                if (startsExponent)
                    digitLimit = maxJsonExponentDigits;
                else if (! signOfExponent)
                    digitLimit = maxJsonDigits;

                digits = 0;
                minusBefore = minusBefore || (! inString && c == '-' && ! signOfExponent);
            }

            if (inString)
            {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;
            }
            else if (c == '"')
                inString = true;
            else if (c == '[' || c == '{')
            {
                if (++depth > maxJsonNesting)
                    return true;
            }
            else if (c == ']' || c == '}')
                --depth;
        }

        return false;
    }

    juce::uint32 rotl (juce::uint32 x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

    bool isControlCharacter (juce::juce_wchar c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

    juce::var trackObject (const Track& track)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("name", track.name);

        if (track.colour.isNotEmpty())
            object->setProperty ("colour", track.colour);

        return juce::var (object);
    }
} // namespace

/** Reads bytes as UTF-8 text up to the first zero byte. Every byte that does not start
    a well-formed sequence becomes U+FFFD: the framework's strings decode a malformed
    sequence past its end (and past the end of their own memory), and whatever a page
    or another local program sends arrives here unchecked.
*/
juce::String textOf (const void* data, size_t size)
{
    const auto* bytes = static_cast<const juce::uint8*> (data);
    juce::MemoryOutputStream clean (size + 16);

    for (size_t i = 0; i < size && bytes[i] != 0;)
    {
        if (const auto length = wellFormedSequenceLength (bytes + i, size - i); length > 0)
        {
            clean.write (bytes + i, length);
            i += length;
        }
        else
        {
            clean.write ("\xEF\xBF\xBD", 3);
            ++i;
        }
    }

    return juce::String::fromUTF8 (static_cast<const char*> (clean.getData()), (int) clean.getDataSize());
}

//==============================================================================
std::array<juce::uint8, 20> sha1 (const void* data, size_t size)
{
    juce::uint32 h[5] = { 0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u };

    // Message, a single 0x80 byte, zeros, then the length in bits as 64-bit big-endian.
    const auto paddedSize = ((size + 8) / 64 + 1) * 64;
    std::vector<juce::uint8> message (paddedSize, 0);

    if (size > 0)
        memcpy (message.data(), data, size);

    message[size] = 0x80;
    const auto bitLength = (juce::uint64) size * 8;

    for (int i = 0; i < 8; ++i)
        message[paddedSize - 1 - (size_t) i] = (juce::uint8) (bitLength >> (8 * i));

    for (size_t block = 0; block < paddedSize; block += 64)
    {
        juce::uint32 w[80];

        for (int t = 0; t < 16; ++t)
        {
            const auto* p = message.data() + block + (size_t) t * 4;
            w[t] = ((juce::uint32) p[0] << 24) | ((juce::uint32) p[1] << 16) | ((juce::uint32) p[2] << 8) | p[3];
        }

        for (int t = 16; t < 80; ++t)
            w[t] = rotl (w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

        auto a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

        for (int t = 0; t < 80; ++t)
        {
            juce::uint32 f, k;

            // clang-format off
            if (t < 20)      { f = (b & c) | (~b & d);           k = 0x5A827999u; }
            else if (t < 40) { f = b ^ c ^ d;                    k = 0x6ED9EBA1u; }
            else if (t < 60) { f = (b & c) | (b & d) | (c & d);  k = 0x8F1BBCDCu; }
            else             { f = b ^ c ^ d;                    k = 0xCA62C1D6u; }
            // clang-format on

            const auto temp = rotl (a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl (b, 30);
            b = a;
            a = temp;
        }

        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }

    std::array<juce::uint8, 20> digest;

    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            digest[(size_t) (i * 4 + j)] = (juce::uint8) (h[i] >> (24 - 8 * j));

    return digest;
}

juce::String acceptKey (const juce::String& clientKey)
{
    const auto joined = clientKey + webSocketGuid;
    const auto digest = sha1 (joined.toRawUTF8(), joined.getNumBytesAsUTF8());
    return juce::Base64::toBase64 (digest.data(), digest.size());
}

juce::String headerValue (const juce::StringArray& lines, const juce::String& name)
{
    const auto prefix = name + ":";

    for (auto& line : lines)
        if (line.startsWithIgnoreCase (prefix))
            return line.fromFirstOccurrenceOf (":", false, false).trim();

    return {};
}

bool isAllowedOrigin (const juce::String& origin)
{
    static const char* const exact[] = { webAppOrigins::production,
                                         webAppOrigins::hosting,
                                         webAppOrigins::hostingAlternate,
                                         webAppOrigins::development,
                                         webAppOrigins::developmentAlternate };

    for (auto* allowed : exact)
        if (origin == allowed)
            return true;

    return origin.startsWith ("http://localhost:")
        || origin == "http://localhost"
        || origin.startsWith ("http://127.0.0.1:");
}

bool requestReadingDone (const juce::MemoryBlock& received)
{
    return textOf (received.getData(), received.getSize()).contains ("\r\n\r\n")
        || received.getSize() > maxRequestHeadBytes;
}

bool queryHas (const juce::String& requestLine, const juce::String& parameter)
{
    const auto target = requestLine.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);

    if (! target.containsChar ('?'))
        return false;

    const auto query = target.fromFirstOccurrenceOf ("?", false, false).upToFirstOccurrenceOf ("#", false, false);
    return juce::StringArray::fromTokens (query, "&", {}).contains (parameter);
}

HandshakeAnswer answerRequest (const juce::MemoryBlock& received)
{
    const auto head = textOf (received.getData(), received.getSize()).upToFirstOccurrenceOf ("\r\n\r\n", false, false);
    const auto lines = juce::StringArray::fromLines (head);
    const auto requestLine = lines[0];
    const auto origin = headerValue (lines, "Origin");
    const auto key = headerValue (lines, "Sec-WebSocket-Key");
    const auto allowed = isAllowedOrigin (origin);

    HandshakeAnswer answer;

    if (requestLine.startsWith ("OPTIONS"))
    {
        answer.response = "HTTP/1.1 204 No Content\r\n";

        if (allowed)
            answer.response << "Access-Control-Allow-Origin: " << origin
                            << "\r\nAccess-Control-Allow-Private-Network: true\r\n"
                            << "Access-Control-Allow-Methods: GET\r\nAccess-Control-Allow-Headers: *\r\n";

        answer.response << "Content-Length: 0\r\nConnection: close\r\n\r\n";
        return answer;
    }

    if (allowed && key.isNotEmpty())
    {
        answer.upgrade = true;
        answer.instance = queryHas (requestLine, "instance=1");
        answer.takeover = ! answer.instance && requestLine.contains ("takeover=1");
        answer.response << "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        << "Sec-WebSocket-Accept: " << acceptKey (key) << "\r\n\r\n";
        return answer;
    }

    answer.response = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return answer;
}

//==============================================================================
int encodeFrameHeader (juce::uint8 opcode, juce::uint64 payloadSize, juce::uint8* header) noexcept
{
    header[0] = (juce::uint8) (0x80 | (opcode & 0x0F));

    if (payloadSize < 126)
    {
        header[1] = (juce::uint8) payloadSize;
        return 2;
    }

    if (payloadSize <= 65535)
    {
        header[1] = 126;
        header[2] = (juce::uint8) (payloadSize >> 8);
        header[3] = (juce::uint8) payloadSize;
        return 4;
    }

    header[1] = 127;

    for (int i = 0; i < 8; ++i)
        header[2 + i] = (juce::uint8) (payloadSize >> (56 - 8 * i));

    return 10;
}

FrameHeader parseFrame (const juce::uint8* data, size_t available) noexcept
{
    FrameHeader frame;

    if (available < 2)
        return frame;

    frame.opcode = data[0] & 0x0F;
    frame.masked = (data[1] & 0x80) != 0;
    const auto lengthCode = data[1] & 0x7F;

    size_t headerSize = 2;
    juce::uint64 payloadSize = (juce::uint64) lengthCode;

    if (lengthCode == 126)
    {
        if (available < 4)
            return frame;

        payloadSize = ((juce::uint64) data[2] << 8) | data[3];
        headerSize = 4;
    }
    else if (lengthCode == 127)
    {
        if (available < 10)
            return frame;

        payloadSize = 0;

        for (int i = 2; i < 10; ++i)
            payloadSize = (payloadSize << 8) | data[i];

        if (payloadSize > maxClientPayloadBytes)
        {
            frame.status = FrameHeader::Status::tooLarge;
            return frame;
        }

        headerSize = 10;
    }

    if (frame.masked)
    {
        if (available < headerSize + 4)
            return frame;

        for (size_t i = 0; i < 4; ++i)
            frame.mask[i] = data[headerSize + i];

        headerSize += 4;
    }

    frame.headerSize = headerSize;
    frame.payloadSize = payloadSize;

    if (available - headerSize >= payloadSize)
        frame.status = FrameHeader::Status::complete;

    return frame;
}

//==============================================================================
BarAndBeat barAndBeat (const Transport& t) noexcept
{
    BarAndBeat result;
    result.numerator = t.timeSigNumerator < 2 ? 1 : t.timeSigNumerator;
    result.denominator = t.timeSigDenominator < 2 ? 1 : t.timeSigDenominator;

    const auto beatLength = 4.0 / result.denominator;
    const auto barLength = result.numerator * beatLength;

    // Positions come from the host unchecked: anything non-finite or out of int range
    // counts as the first bar and beat rather than overflowing the conversion.
    const auto toInt = [] (double v, int fallback)
    {
        return std::isfinite (v) && std::abs (v) < 1.0e9 ? (int) v : fallback;
    };

    // A host's bar start is taken when it can belong to the position: not after it (beyond
    // the host's rounding) and less than a bar before it. Some hosts give none (NaN here)
    // and some report one a bar ahead; then the bar holding the position is worked out
    // from the position, counting bars of the current meter from ppq 0.
    auto barStart = t.ppqOfLastBarStart;
    const auto fits = barStart <= t.ppqPosition + barStartTolerance && t.ppqPosition - barStart < barLength;

    if (fits)
    {
        result.bar = barLength > 0 ? toInt (std::floor (barStart / barLength + 0.5), 0) + 1 : 1;
    }
    else
    {
        const auto bars = std::floor (t.ppqPosition / barLength);
        barStart = bars * barLength;
        result.bar = toInt (bars, 0) + 1;
    }

    const auto beatsIn = toInt (std::floor ((t.ppqPosition - barStart) / beatLength), -1);
    result.beat = beatsIn < 0 ? 1 : juce::jmin (beatsIn + 1, result.numerator);
    return result;
}

bool transportDue (bool force, bool playing, bool lastSentPlaying, juce::uint32 nowMs, juce::uint32 lastMs) noexcept
{
    const auto interval = playing ? transportIntervalPlayingMs : transportIntervalStoppedMs;
    return force || playing != lastSentPlaying || (juce::uint32) (nowMs - lastMs) >= interval;
}

juce::String hostNameFrom (const char16_t* units, size_t capacity)
{
    std::vector<juce::juce_wchar> codePoints;

    for (size_t i = 0; i < capacity && units[i] != 0; ++i)
    {
        const auto unit = (juce::juce_wchar) units[i];
        const auto isLead = unit >= 0xD800 && unit <= 0xDBFF;
        const auto trailFollows = i + 1 < capacity && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;

        if (isLead && trailFollows)
            codePoints.push_back (0x10000 + ((unit - 0xD800) << 10) + ((juce::juce_wchar) units[++i] - 0xDC00));
        else if (unit >= 0xD800 && unit <= 0xDFFF)
            codePoints.push_back (0xFFFD);
        else
            codePoints.push_back (unit);
    }

    codePoints.push_back (0);
    return displayName (juce::String (juce::CharPointer_UTF32 (codePoints.data())), maxHostNameLength);
}

/** Control characters never reach a page: the framework's JSON writer gives some of them
    escapes that JSON doesn't have ("\a"), which a page's parser refuses.
*/
juce::String displayName (const juce::String& text, int maxLength)
{
    juce::String clean;
    clean.preallocateBytes (text.getNumBytesAsUTF8());

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        clean += isControlCharacter (*p) ? (juce::juce_wchar) ' ' : *p;

    return clean.trim().substring (0, maxLength).trimEnd();
}

std::optional<Track> trackFrom (const juce::String& name, juce::uint32 argb)
{
    Track track;
    track.name = displayName (textOf (name.toRawUTF8(), name.getNumBytesAsUTF8()), maxTrackNameLength);

    if ((argb >> 24) != 0)
        track.colour = "#" + juce::String::toHexString ((int) (argb & 0xFFFFFFu)).paddedLeft ('0', 6);

    if (track.name.isEmpty() && track.colour.isEmpty())
        return std::nullopt;

    return track;
}

juce::String helloMessage (double sampleRate, const juce::String& host, const std::optional<Track>& track, bool busy)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("type", "hello");
    object->setProperty ("app", "quillory-session");
    object->setProperty ("version", 1);
    object->setProperty ("sampleRate", sampleRate);
    object->setProperty ("channels", 2);
    object->setProperty ("host", host);

    if (track)
        object->setProperty ("track", trackObject (*track));

    if (busy)
        object->setProperty ("busy", true);

    return juce::JSON::toString (juce::var (object), true);
}

juce::String trackMessage (const std::optional<Track>& track)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("type", "track");
    object->setProperty ("name", track ? track->name : juce::String());

    if (track && track->colour.isNotEmpty())
        object->setProperty ("colour", track->colour);

    return juce::JSON::toString (juce::var (object), true);
}

juce::String instanceMessage (double sampleRate, const juce::String& host, const std::optional<Track>& track, bool busy)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("type", "instance");
    object->setProperty ("app", "quillory-session");
    object->setProperty ("version", 1);
    object->setProperty ("host", host);
    object->setProperty ("sampleRate", sampleRate);
    object->setProperty ("channels", 2);

    if (track)
        object->setProperty ("track", trackObject (*track));

    object->setProperty ("busy", busy);
    return juce::JSON::toString (juce::var (object), true);
}

juce::String transportMessage (const Transport& t)
{
    const auto position = barAndBeat (t);

    auto* object = new juce::DynamicObject();
    object->setProperty ("type", "transport");
    object->setProperty ("playing", t.playing);
    object->setProperty ("bpm", std::round (t.bpm * 100.0) / 100.0);
    object->setProperty ("ppq", t.ppqPosition);
    object->setProperty ("bar", position.bar);
    object->setProperty ("beat", position.beat);
    object->setProperty ("num", position.numerator);
    object->setProperty ("den", position.denominator);
    object->setProperty ("frame", t.frame);
    return juce::JSON::toString (juce::var (object), true);
}

juce::String formatMessage (double sampleRate)
{
    return "{\"type\":\"format\",\"sampleRate\":" + juce::String (sampleRate) + "}";
}

std::optional<Status> parseStatus (const void* payload, size_t size)
{
    const auto text = textOf (payload, size);

    if (beyondTheReadersLimits (text))
        return std::nullopt;

    const auto message = juce::JSON::parse (text);

    if (message["type"].toString() != "status")
        return std::nullopt;

    Status status;
    status.sharing = (bool) message["sharing"];
    // The framework writes an object out as its address, which is no name and changes from
    // one reading to the next; an array is no name either.
    const auto song = message["song"];
    status.song = song.isObject() || song.isArray() ? juce::String() : song.toString().substring (0, maxSongNameLength);
    return status;
}

} // namespace bridge
