#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

/** The bridge's protocol as plain functions over bytes and strings: the HTTP upgrade
    decision with its origin policy, the WebSocket framing and the text messages.
    Nothing here touches a socket or shared state; BridgeServer drives it.
*/
namespace bridge
{
/** Text from outside bytes (a page, a request, a saved state), up to the first zero byte.
    Every byte that does not start a well-formed UTF-8 sequence becomes U+FFFD.
*/
juce::String textOf (const void* data, size_t size);

//==============================================================================
// Handshake

/** The web app's own https origins. Compared exactly: no case folding, no trailing "/". */
namespace webAppOrigins
{
    inline constexpr const char* production = "https://quillory.app";
    inline constexpr const char* hosting = "https://quillory.web.app";
    inline constexpr const char* hostingAlternate = "https://quillory.firebaseapp.com";
    inline constexpr const char* development = "https://quillory-dev.web.app";
    inline constexpr const char* developmentAlternate = "https://quillory-dev.firebaseapp.com";
} // namespace webAppOrigins

inline constexpr juce::uint32 requestBudgetMs = 2000;
inline constexpr int requestReadyWaitMs = 100;
inline constexpr int requestReadBytes = 1024;
inline constexpr size_t maxRequestHeadBytes = 8192;
inline constexpr const char* webSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/** SHA-1 digest (FIPS 180-4) of a byte string. */
std::array<juce::uint8, 20> sha1 (const void* data, size_t size);

/** The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key. */
juce::String acceptKey (const juce::String& clientKey);

/** The trimmed value of the first line that starts with name + ":" (any letter case), or "". */
juce::String headerValue (const juce::StringArray& lines, const juce::String& name);

bool isAllowedOrigin (const juce::String& origin);

/** True once the received bytes hold the end of a request head, or too many bytes. */
bool requestReadingDone (const juce::MemoryBlock& received);

struct HandshakeAnswer
{
    juce::String response; // exactly one of the 204, 101 or 403 answers
    bool upgrade = false; // true for the 101 answer
    bool takeover = false; // the upgrade asked to replace the page being served
    bool instance = false; // the upgrade asks only what this instance is: never served
};

/** Whether the request line's target has name=value among the parameters of its query. */
bool queryHas (const juce::String& requestLine, const juce::String& parameter);

/** Decides what a request head (complete or not) gets as its answer. */
HandshakeAnswer answerRequest (const juce::MemoryBlock& received);

//==============================================================================
// Frames

enum Opcode : juce::uint8
{
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA
};

inline constexpr juce::uint64 maxClientPayloadBytes = 65536;
inline constexpr int maxFrameHeaderBytes = 10;

/** Writes a server frame header (FIN set, never masked) and returns its length. */
int encodeFrameHeader (juce::uint8 opcode, juce::uint64 payloadSize, juce::uint8* header) noexcept;

struct FrameHeader
{
    enum class Status
    {
        incomplete, // wait for more bytes
        complete, // header and payload are all there
        tooLarge // a 64-bit length above maxClientPayloadBytes: end the connection
    };

    Status status = Status::incomplete;
    juce::uint8 opcode = 0;
    bool masked = false;
    std::array<juce::uint8, 4> mask {};
    size_t headerSize = 0;
    juce::uint64 payloadSize = 0;
};

/** Looks at the start of the received bytes for one whole frame. */
FrameHeader parseFrame (const juce::uint8* data, size_t available) noexcept;

enum class Intake
{
    goOn,
    endConnection
};

/** Handles every whole frame at the front of rx, oldest first, and erases it. Text frames
    go to onText (payload, size). Pings go to onPing (payload, size), which answers with a
    pong and returns false when that fails. A close frame or an oversized frame ends the
    connection; frames after a close are left unhandled. Other frames are dropped.
*/
template <typename OnText, typename OnPing>
Intake takeFrames (std::vector<juce::uint8>& rx, OnText&& onText, OnPing&& onPing)
{
    size_t consumed = 0;
    auto result = Intake::goOn;

    while (rx.size() - consumed >= 2)
    {
        const auto frame = parseFrame (rx.data() + consumed, rx.size() - consumed);

        if (frame.status == FrameHeader::Status::incomplete)
            break;

        if (frame.status == FrameHeader::Status::tooLarge)
        {
            result = Intake::endConnection;
            break;
        }

        auto* payload = rx.data() + consumed + frame.headerSize;
        const auto size = (size_t) frame.payloadSize;

        if (frame.masked)
            for (size_t i = 0; i < size; ++i)
                payload[i] ^= frame.mask[i & 3];

        consumed += frame.headerSize + size;

        if (frame.opcode == Opcode::close)
        {
            result = Intake::endConnection;
            break;
        }

        if (frame.opcode == Opcode::text)
            onText (payload, size);
        else if (frame.opcode == Opcode::ping && ! onPing (payload, size))
        {
            result = Intake::endConnection;
            break;
        }
    }

    rx.erase (rx.begin(), rx.begin() + (std::ptrdiff_t) consumed);
    return result;
}

//==============================================================================
// Messages

struct Transport
{
    bool playing = false;
    double bpm = 0.0;
    double ppqPosition = 0.0;
    double ppqOfLastBarStart = 0.0; // NaN when the host gives none
    int timeSigNumerator = 4;
    int timeSigDenominator = 4;
    juce::int64 frame = 0; // the link's audio frame at which the block stands
};

struct BarAndBeat
{
    int bar = 1, beat = 1, numerator = 1, denominator = 1;
};

inline constexpr juce::uint32 transportIntervalPlayingMs = 100;
inline constexpr juce::uint32 transportIntervalStoppedMs = 1000;
inline constexpr int maxSongNameLength = 120;

/** How far (in quarter notes) a host's bar start may lie after its position and still
    count as that position's bar start: hosts compute the two apart and round.
*/
inline constexpr double barStartTolerance = 1.0e-6;

/** Bar and beat, from 1, of the transport's position. The host's bar start is used when
    it can be the position's; otherwise (none, after the position, a bar or more before
    it) bars of the current meter are counted from ppq 0.
*/
BarAndBeat barAndBeat (const Transport& transport) noexcept;

bool transportDue (bool force, bool playing, bool lastSentPlaying, juce::uint32 nowMs, juce::uint32 lastMs) noexcept;

inline constexpr int maxHostNameLength = 64;
inline constexpr int maxTrackNameLength = 64;

/** A name from the host, as a message carries it: every control character becomes a space,
    and the name is trimmed and cut to maxLength characters (what the cut leaves at the end is
    trimmed too). Its text must be well-formed already (textOf, hostNameFrom).
*/
juce::String displayName (const juce::String& text, int maxLength);

/** The name that a VST3 host gives for itself (UTF-16 code units up to the first zero, at
    most capacity of them) as the hello's "host": a lone surrogate becomes U+FFFD, and the
    name is made a displayName of at most maxHostNameLength characters. Empty when nothing
    is left.
*/
juce::String hostNameFrom (const char16_t* units, size_t capacity);

/** The track that the host names for the plug-in, as the messages carry it. */
struct Track
{
    juce::String name; // a displayName; may be empty
    juce::String colour; // "#rrggbb", or empty for no colour

    bool operator== (const Track& other) const { return name == other.name && colour == other.colour; }
    bool operator!= (const Track& other) const { return ! operator== (other); }
};

/** The track from what a host gives: its name (any text: the bytes of a string that isn't
    well-formed UTF-8 are read as textOf reads them) and its colour as 0xAARRGGBB, where an
    alpha of 0 means no colour. Nothing when neither a name nor a colour is left.
*/
std::optional<Track> trackFrom (const juce::String& name, juce::uint32 argb);

/** The hello; the track's object when there is one, and "busy": true for a page turned away. */
juce::String helloMessage (double sampleRate, const juce::String& host, const std::optional<Track>& track, bool busy);
/** The track message for a page served when the track changes; no track gives an empty name. */
juce::String trackMessage (const std::optional<Track>& track);
/** The one message an instance request gets; busy when a page is served. */
juce::String instanceMessage (double sampleRate, const juce::String& host, const std::optional<Track>& track, bool busy);
juce::String transportMessage (const Transport& transport);
juce::String formatMessage (double sampleRate);
inline constexpr const char* takenMessage = "{\"type\":\"taken\"}";

struct Status
{
    bool sharing = false;
    juce::String song;
};

/** A status message from the page, or nothing when the text is anything else. */
std::optional<Status> parseStatus (const void* payload, size_t size);

} // namespace bridge
