// The bridge's protocol as pure functions: digest, accept key, origin policy, the
// answer to a request head, frame encoding and decoding, and the messages.

#include "BridgeProtocol.h"

#include <gtest/gtest.h>

namespace
{
// Group size 0 writes the 40 digits without spaces between the bytes, in the form of the expected
// texts.
juce::String hex (const std::array<juce::uint8, 20>& digest)
{
    return juce::String::toHexString (digest.data(), (int) digest.size(), 0);
}

// Takes the UTF-8 bytes without the closing zero, as they would arrive from a socket.
juce::MemoryBlock bytes (const juce::String& text)
{
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}

// The example key from the WebSocket standard, RFC 6455. The standard gives the accept value for
// it too, so acceptKey is checked against a result from outside this code.
const juce::String sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A complete upgrade request with an origin and a path to choose. Cases that need a damaged
// request start from this text and replace a part, so each differs from a good one in a single
// point.
juce::String upgradeRequest (const juce::String& origin, const juce::String& path = "/")
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47231\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        + "Origin: " + origin + "\r\nSec-WebSocket-Key: " + sampleKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The whole answer is fixed text, because the accept value depends on the key alone and the
// requests here use the same one.
const juce::String upgradeAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
// One answer for all refusals, whatever the reason, so a page cannot tell a missing key from an
// origin that is not allowed.
const juce::String refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
} // namespace

TEST (Sha1, MatchesPublishedAndPaddingBoundaryVectors)
{
    // The lengths sit around the padding. SHA-1 adds at least one byte and eight bytes of length
    // to blocks of 64: 55 + 9 = 64 just fits, 56 needs a second block, and 120 + 9 = 129 needs a
    // third. The million bytes run through many blocks.
    const std::pair<std::string, const char*> cases[] = {
        { "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { std::string (55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a" },
        { std::string (56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699" },
        { std::string (63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5" },
        { std::string (64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d" },
        { std::string (65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b" },
        { std::string (120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6" },
        { std::string (1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
    };

    for (auto& [message, digest] : cases)
        EXPECT_EQ (hex (bridge::sha1 (message.data(), message.size())), digest) << "length " << message.size();
}

TEST (Handshake, AcceptKeyOfTheSampleKey)
{
    // Compared with the value that the handshake answers above contain, so a failure here explains
    // theirs.
    EXPECT_EQ (bridge::acceptKey (sampleKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST (Handshake, OriginPolicy)
{
    const std::pair<const char*, bool> cases[] = {
        { "https://quillory.app", true },
        { "https://quillory.web.app", true },
        { "https://quillory.firebaseapp.com", true },
        { "https://quillory-dev.web.app", true },
        { "https://quillory-dev.firebaseapp.com", true },
        { "http://localhost:5173", true },
        { "http://localhost:5173/", true },
        { "http://localhost", true },
        { "http://127.0.0.1:8080", true },
        { "http://127.0.0.1", false },
        { "https://localhost:5173", false },
        { "https://localhost", false },
        { "http://LOCALHOST:5173", false },
        { "HTTP://localhost:5173", false },
        { "https://quillory.app/", false },
        { "https://Quillory.app", false },
        { "https://quillory.app:443", false },
        { "http://quillory.app", false },
        { "https://evil.example", false },
        { "http://localhost.evil.example", false },
        { "null", false },
        { "", false },
    };

    for (auto& [origin, allowed] : cases)
        EXPECT_EQ (bridge::isAllowedOrigin (origin), allowed) << origin;
}

TEST (Handshake, HeaderLookup)
{
    // The request line holds "origin:" too, but what stands before its colon is "GET /?origin", so
    // it must not be taken for the header. Of the two real Origin lines the first has odd capitals
    // and extra spaces.
    const auto lines = juce::StringArray::fromLines ("GET /?origin:x HTTP/1.1\r\n"
                                                     "oRiGiN:   http://localhost:1  \r\n"
                                                     "Origin: http://localhost:2\r\n"
                                                     "Sec-WebSocket-Key : spaced\r\n"
                                                     "Empty:");

    EXPECT_EQ (bridge::headerValue (lines, "Origin"), "http://localhost:1"); // any case, first wins, trimmed
    EXPECT_EQ (bridge::headerValue (lines, "Sec-WebSocket-Key"), ""); // space before the colon
    // A header without a value and a missing header both give an empty string, so a caller cannot
    // tell them apart.
    EXPECT_EQ (bridge::headerValue (lines, "Empty"), "");
    EXPECT_EQ (bridge::headerValue (lines, "Missing"), "");
}

TEST (Handshake, AnswersByRequest)
{
    // A browser's question before the real request. The answer repeats the asking origin and
    // allows access to the private network, without which a page from the web may not reach a
    // local server.
    const auto allowedPreflight = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: http://localhost:5173\r\n"
                                  "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Allow-Methods: GET\r\n"
                                  "Access-Control-Allow-Headers: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The same status but without the allowing headers, which is how the browser learns that the
    // page may not go on.
    const auto bareNoContent = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

    struct Case
    {
        const char* what;
        juce::String request;
        juce::String answer;
        bool upgrade, takeover;
        // Has a default, so that just the cases about instance requests need to name it.
        bool instance = false;
    };

    // Takeover and instance count as parameters of the query, never as text in a header. An
    // instance request wins over a takeover in the same query. The method is compared with its
    // capitals, so "options" does not count as a preflight. A refused origin clears the instance
    // flag as well.
    const Case cases[] = {
        { "upgrade", upgradeRequest ("http://localhost:5173"), upgradeAnswer, true, false },
        { "takeover", upgradeRequest ("https://quillory.app", "/?takeover=1"), upgradeAnswer, true, true },
        { "takeover only in a header", upgradeRequest ("http://localhost").replace ("\r\n\r\n", "\r\nX: takeover=1\r\n\r\n"), upgradeAnswer, true, false },
        { "refused origin", upgradeRequest ("http://127.0.0.1"), refusal, false, false },
        { "no origin", upgradeRequest ("x").replace ("Origin: x\r\n", ""), refusal, false, false },
        { "no key", upgradeRequest ("http://localhost").replace ("Sec-WebSocket-Key: " + sampleKey + "\r\n", ""), refusal, false, false },
        { "empty key", upgradeRequest ("http://localhost").replace (sampleKey, ""), refusal, false, false },
        { "preflight allowed", "OPTIONS / HTTP/1.1\r\nOrigin: http://localhost:5173\r\n\r\n", allowedPreflight, false, false },
        { "preflight refused", "OPTIONS / HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", bareNoContent, false, false },
        { "preflight without origin", "OPTIONS / HTTP/1.1\r\n\r\n", bareNoContent, false, false },
        { "lower-case options is an upgrade", upgradeRequest ("http://localhost").replace ("GET", "options"), upgradeAnswer, true, false },
        { "nothing received", "", refusal, false, false },
        { "head cut short keeps its lines", "GET / HTTP/1.1\r\nOrigin: http://localhost\r\nSec-WebSocket-Key: " + sampleKey + "\r\n", upgradeAnswer, true, false },
        { "lone line ends", upgradeRequest ("http://localhost").replace ("\r\n", "\n").replace ("\n\n", "\r\n\r\n"), upgradeAnswer, true, false },
        { "bytes after the head are ignored", upgradeRequest ("http://localhost") + "Origin: x\r\n\r\n", upgradeAnswer, true, false },
        // An instance request: instance=1 as a parameter of the target's query, whatever the path.
        { "instance", upgradeRequest ("http://localhost:5173", "/list-k3j9?instance=1"), upgradeAnswer, true, false, true },
        { "instance among parameters", upgradeRequest ("https://quillory.app", "/?a=b&instance=1#x"), upgradeAnswer, true, false, true },
        { "instance, never a takeover", upgradeRequest ("http://localhost", "/?takeover=1&instance=1"), upgradeAnswer, true, false, true },
        { "instance from a refused origin", upgradeRequest ("https://evil.example", "/?instance=1"), refusal, false, false },
        { "instance=10 is no instance request", upgradeRequest ("http://localhost", "/?instance=10"), upgradeAnswer, true, false },
        { "instance=1 in the path is none", upgradeRequest ("http://localhost", "/instance=1"), upgradeAnswer, true, false },
        { "instance=1 only in a header", upgradeRequest ("http://localhost").replace ("\r\n\r\n", "\r\nX: /?instance=1\r\n\r\n"), upgradeAnswer, true, false },
    };

    for (auto& c : cases)
    {
        // The answer is a pure function of the bytes received, so no socket is needed and the
        // cases do not affect one another.
        const auto answer = bridge::answerRequest (bytes (c.request));
        EXPECT_EQ (answer.response, c.answer) << c.what;
        EXPECT_EQ (answer.upgrade, c.upgrade) << c.what;
        EXPECT_EQ (answer.takeover, c.takeover) << c.what;
        EXPECT_EQ (answer.instance, c.instance) << c.what;
    }
}

TEST (Handshake, ReadingStopsAtTheEndOfTheHeadOrPastTheLimit)
{
    // One line end closes the request line. The head is over at an empty line, which takes two
    // line ends in a row.
    EXPECT_FALSE (bridge::requestReadingDone (bytes ("GET / HTTP/1.1\r\n")));
    EXPECT_TRUE (bridge::requestReadingDone (bytes ("GET / HTTP/1.1\r\n\r\n")));

    juce::MemoryBlock big;
    // Exactly 8192 bytes without the end of a head still ask for more. The byte appended below
    // makes it 8193 and ends the reading, so a client cannot make the buffer grow without end.
    big.setSize (8192, true);
    memset (big.getData(), 'x', big.getSize());
    EXPECT_FALSE (bridge::requestReadingDone (big));
    big.append ("x", 1);
    EXPECT_TRUE (bridge::requestReadingDone (big));
}

//==============================================================================
TEST (Frames, HeadersUseTheShortestForm)
{
    // The first byte 0x81 is a complete text frame. Up to 125 the length fits in the second byte;
    // from 126 a marker of 126 and two bytes follow, from 65536 a marker of 127 and eight bytes,
    // highest byte first. The cases sit on both sides of each change.
    const std::pair<juce::uint64, std::vector<juce::uint8>> cases[] = {
        { 0, { 0x81, 0x00 } },
        { 125, { 0x81, 0x7D } },
        { 126, { 0x81, 0x7E, 0x00, 0x7E } },
        { 65535, { 0x81, 0x7E, 0xFF, 0xFF } },
        { 65536, { 0x81, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00 } },
    };

    for (auto& [size, expected] : cases)
    {
        juce::uint8 header[bridge::maxFrameHeaderBytes];
        // The return value is the number of bytes written. The buffer always has room for the
        // longest header, so just the first length bytes mean anything.
        const auto length = bridge::encodeFrameHeader (bridge::Opcode::text, size, header);
        EXPECT_EQ (std::vector<juce::uint8> (header, header + length), expected) << size;
    }

    juce::uint8 header[bridge::maxFrameHeaderBytes];
    // 80 is 0x50 and stands in the second byte alone. The top bit of that byte stays clear,
    // because a server sends its frames unmasked.
    EXPECT_EQ (bridge::encodeFrameHeader (bridge::Opcode::binary, 80, header), 2);
    EXPECT_EQ (header[0], 0x82);
    EXPECT_EQ (header[1], 0x50);
    bridge::encodeFrameHeader (bridge::Opcode::pong, 3, header);
    EXPECT_EQ (header[0], 0x8A);
}

namespace
{
// Builds a frame as a client would send it. lengthForm 0 picks the shortest form for the length,
// while 16 and 64 ask for the longer ones even for a short payload.
std::vector<juce::uint8> clientFrame (juce::uint8 firstByte, const std::string& payload, bool masked = true, int lengthForm = 0)
{
    std::vector<juce::uint8> frame { firstByte };
    const auto n = payload.size();
    // The top bit of the second byte says that a key follows; the lower seven bits hold the length
    // or the marker for a longer form.
    const juce::uint8 maskBit = masked ? 0x80 : 0;

    if (lengthForm == 0 && n < 126)
        frame.push_back ((juce::uint8) (maskBit | n));
    else if (lengthForm <= 16 && n <= 65535)
        frame.insert (frame.end(), { (juce::uint8) (maskBit | 126), (juce::uint8) (n >> 8), (juce::uint8) n });
    else
    {
        // The length follows in eight bytes, highest first: the shift runs from 56 bits down to 0.
        frame.push_back ((juce::uint8) (maskBit | 127));
        for (int i = 7; i >= 0; --i)
            frame.push_back ((juce::uint8) ((juce::uint64) n >> (8 * i)));
    }

    const juce::uint8 key[] = { 0x37, 0xFA, 0x21, 0x3D };

    // The key stands between the length and the payload. An unmasked frame has no key at all, so
    // its payload starts four bytes earlier.
    if (masked)
        frame.insert (frame.end(), key, key + 4);

    // Byte i is combined with byte i mod 4 of the key. The first letter of "Hello" is 0x48, and
    // with 0x37 it becomes 0x7F. Doing the same again gives the letter back.
    for (size_t i = 0; i < n; ++i)
        frame.push_back ((juce::uint8) (payload[i] ^ (masked ? key[i % 4] : 0)));

    return frame;
}

// Stands in for the server's handlers: it collects the texts and pings that takeFrames passes on,
// in their order. pongWorks is what the ping handler answers, so a failed send can be played
// without a connection.
struct Intake
{
    std::vector<std::string> texts, pings;
    bool pongWorks = true;

    // takeFrames removes the frames it has handled from rx and leaves an unfinished one there, so
    // the same buffer goes in again once more bytes have come.
    bridge::Intake take (std::vector<juce::uint8>& rx)
    {
        return bridge::takeFrames (
            rx,
            [this] (const juce::uint8* p, size_t n)
            { texts.emplace_back ((const char*) p, n); },
            [this] (const juce::uint8* p, size_t n)
            {
                // Noted before the answer is given, so a test can see that the ping arrived even
                // when the pong fails.
                pings.emplace_back ((const char*) p, n);
                return pongWorks;
            });
    }
};
} // namespace

TEST (Frames, IntakeHandlesMaskedUnmaskedSplitAndJoinedFrames)
{
    for (bool masked : { true, false })
    {
        // Starts empty for each round, so the masked and the unmasked stream are checked apart.
        // Both must give the same texts and pings.
        Intake intake;
        auto stream = clientFrame (0x81, "Hello", masked);
        const auto second = clientFrame (0x89, "abc", masked);
        stream.insert (stream.end(), second.begin(), second.end());

        // Fed one byte at a time: nothing is handled until a frame's last byte is there.
        std::vector<juce::uint8> rx;
        // A masked "Hello" takes 2 + 4 + 5 = 11 bytes and the ping 9 more, so the calls before
        // bytes 11 and 20 find an unfinished frame. They must answer goOn and keep what is there.
        for (size_t i = 0; i < stream.size(); ++i)
        {
            rx.push_back (stream[i]);
            EXPECT_EQ (intake.take (rx), bridge::Intake::goOn);
        }

        EXPECT_EQ (intake.texts, std::vector<std::string> { "Hello" });
        EXPECT_EQ (intake.pings, std::vector<std::string> { "abc" });
        // Both frames were taken out of the buffer. Anything left would be read as the start of
        // the next frame.
        EXPECT_TRUE (rx.empty());

        // Both frames in one read.
        Intake joined;
        // The same bytes at once must be handled in a single call. Otherwise the second frame
        // would wait for a read that may never come.
        rx = stream;
        EXPECT_EQ (joined.take (rx), bridge::Intake::goOn);
        EXPECT_EQ (joined.texts.size() + joined.pings.size(), 2u);
    }
}

TEST (Frames, IntakeIgnoresOtherOpcodesAndAcceptsLongLengthForms)
{
    Intake intake;
    std::vector<juce::uint8> rx;

    // The lower four bits are the opcode. 0x82, 0x8A, 0x80, 0x83 and 0x8F are not text and are
    // skipped; 0x01 and 0xF1 still have opcode 1 and are handled as text, whatever the upper bits
    // say.
    for (juce::uint8 first : { 0x82, 0x8A, 0x80, 0x83, 0x8F, 0x01 /* FIN clear */, 0xF1 /* RSV bits */ })
    {
        const auto frame = clientFrame (first, "x");
        rx.insert (rx.end(), frame.begin(), frame.end());
    }

    // Five and four bytes would fit the shortest form. Senders should use that one, but the longer
    // forms are read as well.
    const auto sixteenBit = clientFrame (0x81, "short", true, 16);
    const auto sixtyFourBit = clientFrame (0x81, "long", true, 64);
    rx.insert (rx.end(), sixteenBit.begin(), sixteenBit.end());
    rx.insert (rx.end(), sixtyFourBit.begin(), sixtyFourBit.end());

    EXPECT_EQ (intake.take (rx), bridge::Intake::goOn);
    // The two "x" come from 0x01 and 0xF1. That "short" and "long" follow shows that the skipped
    // frames were removed with their full length, since a wrong length would have put the reading
    // out of step.
    EXPECT_EQ (intake.texts, (std::vector<std::string> { "x", "x", "short", "long" }));
    EXPECT_TRUE (rx.empty());
}

TEST (Frames, CloseEndsAndLeavesLaterFramesAlone)
{
    Intake intake;
    // A close frame whose payload is the status code 1000 for a normal end: 3 * 256 + 232.
    auto rx = clientFrame (0x88, "\x03\xE8");
    const auto after = clientFrame (0x81, "late");
    rx.insert (rx.end(), after.begin(), after.end());

    EXPECT_EQ (intake.take (rx), bridge::Intake::endConnection);
    // The text frame lies complete in the buffer, but nothing after a close is handled.
    EXPECT_TRUE (intake.texts.empty());
}

TEST (Frames, FailedPongEndsTheConnection)
{
    Intake intake;
    intake.pongWorks = false;
    // A ping without payload is valid and has to reach the handler too, here as an empty text.
    auto rx = clientFrame (0x89, "");
    EXPECT_EQ (intake.take (rx), bridge::Intake::endConnection);
    EXPECT_EQ (intake.pings, std::vector<std::string> { "" });
}

TEST (Frames, PayloadLimit)
{
    // 65537 declared in the 64-bit form ends the connection as soon as the length is in.
    std::vector<juce::uint8> tooLong { 0x81, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x01 };
    // The ten bytes hold a header and no key or payload. The decision rests on the declared
    // length, so an oversized payload never has to be stored first.
    Intake intake;
    EXPECT_EQ (intake.take (tooLong), bridge::Intake::endConnection);

    // The largest length that 64 bits can hold. Adding the header's size to it would wrap around
    // to a small number, so the limit has to be applied to the length itself. A binary frame is
    // bound by it too, although its content is ignored.
    std::vector<juce::uint8> huge { 0x82, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
    EXPECT_EQ (intake.take (huge), bridge::Intake::endConnection);

    // 65536 is waited for, then handled.
    const auto limit = clientFrame (0x81, std::string (65536, 'q'), true, 64);
    // Just the first byte, the marker and the eight length bytes. 65536 is still allowed, so the
    // answer is to go on, and the ten bytes stay for the next call.
    std::vector<juce::uint8> rx (limit.begin(), limit.begin() + 10);
    EXPECT_EQ (intake.take (rx), bridge::Intake::goOn);
    EXPECT_EQ (rx.size(), 10u);
    // Replaces the partial bytes with the whole frame instead of adding to them, since the frame
    // begins with those same ten bytes.
    rx.assign (limit.begin(), limit.end());
    EXPECT_EQ (intake.take (rx), bridge::Intake::goOn);
    ASSERT_EQ (intake.texts.size(), 1u);
    EXPECT_EQ (intake.texts[0].size(), 65536u);
}

//==============================================================================
TEST (Messages, Hello)
{
    // The texts are compared as a whole, so the order of the keys and the spacing are fixed.
    // "busy" is written just when it is true, and "track" is left out when there is none.
    EXPECT_EQ (bridge::helloMessage (48000.0, "Unknown", std::nullopt, false),
               R"({"type": "hello", "app": "quillory-session", "version": 1, "sampleRate": 48000.0, "channels": 2, "host": "Unknown"})");
    EXPECT_EQ (bridge::helloMessage (44100.0, "Say \"hi\"", std::nullopt, true),
               R"({"type": "hello", "app": "quillory-session", "version": 1, "sampleRate": 44100.0, "channels": 2, "host": "Say \"hi\"", "busy": true})");
    EXPECT_EQ (bridge::helloMessage (48000.0, "Ardour", bridge::Track { "Lead \"Vox\"", "#3366cc" }, true),
               R"({"type": "hello", "app": "quillory-session", "version": 1, "sampleRate": 48000.0, "channels": 2, "host": "Ardour", )"
               R"("track": {"name": "Lead \"Vox\"", "colour": "#3366cc"}, "busy": true})");
}

TEST (Messages, TrackAndInstance)
{
    // An empty colour leaves the key out. Without a track the message still has an empty name, so
    // that a page hears that the track it was told about is gone.
    EXPECT_EQ (bridge::trackMessage (bridge::Track { "Bass", "#00ff08" }), R"({"type": "track", "name": "Bass", "colour": "#00ff08"})");
    EXPECT_EQ (bridge::trackMessage (bridge::Track { "Bass", "" }), R"({"type": "track", "name": "Bass"})");
    EXPECT_EQ (bridge::trackMessage (std::nullopt), R"({"type": "track", "name": ""})");

    // Unlike the hello, this message has the host before the sample rate and writes "busy" even
    // when it is false.
    EXPECT_EQ (bridge::instanceMessage (44100.0, "Ardour", bridge::Track { "Lead Vocal", "#3366cc" }, true),
               R"({"type": "instance", "app": "quillory-session", "version": 1, "host": "Ardour", "sampleRate": 44100.0, )"
               R"("channels": 2, "track": {"name": "Lead Vocal", "colour": "#3366cc"}, "busy": true})");
    EXPECT_EQ (bridge::instanceMessage (48000.0, "Unknown", std::nullopt, false),
               R"({"type": "instance", "app": "quillory-session", "version": 1, "host": "Unknown", "sampleRate": 48000.0, "channels": 2, "busy": false})");
}

TEST (Messages, TrackFromWhatTheHostGives)
{
    const auto utf8 = [] (const char* text)
    { return juce::String (juce::CharPointer_UTF8 (text)); };

    struct Case
    {
        const char* what;
        juce::String name;
        // Alpha stands in the top byte, then red, green and blue. For 0xFF3366CC the alpha is FF
        // and the colour is written as #3366cc.
        juce::uint32 argb;
        std::optional<bridge::Track> expected;
    };

    const auto sixtyFour = juce::String::repeatedString ("x", 64);

    // The name is cleaned before it is judged empty: a blank one without a colour gives no track
    // at all. The limit counts characters, so 64 letters of two bytes each pass whole. Trimming
    // follows the cut: 63 letters and a space leave 63. Bytes that are no UTF-8 become U+FFFD one
    // by one, so a surrogate written in three bytes gives three of them.
    const Case cases[] = {
        { "name and colour", "Lead Vocal", 0xFF3366CCu, bridge::Track { "Lead Vocal", "#3366cc" } },
        { "alpha 0 is no colour", "Lead Vocal", 0x003366CCu, bridge::Track { "Lead Vocal", "" } },
        { "any other alpha is the colour", "Pad", 0x01000000u, bridge::Track { "Pad", "#000000" } },
        { "a colour without a name", "", 0xFFFFFFFFu, bridge::Track { "", "#ffffff" } },
        { "nothing", "", 0u, std::nullopt },
        { "a blank name and no colour", " \t\r\n", 0x00FFFFFFu, std::nullopt },
        { "trimmed", "  Drums \n", 0u, bridge::Track { "Drums", "" } },
        { "control characters become spaces", utf8 ("Lead\aVocal\x1b[31m\xC2\x85!"), 0u, bridge::Track { "Lead Vocal [31m !", "" } },
        { "at most 64 characters", sixtyFour + "yz", 0u, bridge::Track { sixtyFour, "" } },
        { "characters, not bytes", juce::String::repeatedString (utf8 ("\xC3\xA9"), 70), 0u, bridge::Track { juce::String::repeatedString (utf8 ("\xC3\xA9"), 64), "" } },
        { "the cut trimmed", juce::String::repeatedString ("y", 63) + " and more", 0u, bridge::Track { juce::String::repeatedString ("y", 63), "" } },
        { "bytes that are no UTF-8", utf8 ("A\xFF\xC3(B\xED\xA0\x80"), 0u, bridge::Track { utf8 ("A\xEF\xBF\xBD\xEF\xBF\xBD(B\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"), "" } },
        { "a name of such bytes alone", utf8 ("\xFE"), 0u, bridge::Track { utf8 ("\xEF\xBF\xBD"), "" } },
    };

    for (auto& c : cases)
    {
        const auto track = bridge::trackFrom (c.name, c.argb);
        // Asserted because the lines below read both values. A case that expects no track ends at
        // the check that follows.
        ASSERT_EQ (track.has_value(), c.expected.has_value()) << c.what;

        if (! track)
            continue;

        EXPECT_EQ (track->name, c.expected->name) << c.what;
        EXPECT_EQ (track->colour, c.expected->colour) << c.what;

        // What a page reads back: JSON that parses, to the same name.
        const auto message = bridge::trackMessage (track);
        // Invalid bytes from the host must not reach the page, since a text frame has to be valid
        // UTF-8. Reading the name back also checks the escaping.
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (message.toRawUTF8(), (int) message.getNumBytesAsUTF8())) << c.what;
        EXPECT_EQ (juce::JSON::parse (message)["name"].toString(), track->name) << c.what;
    }
}

TEST (Messages, HostNameAsAHostGivesIt)
{
    // The capacity counts the closing zero when there is room for it, but never goes past the end
    // of the string. A capacity smaller than the name stands for a buffer that was filled without
    // a zero.
    const auto nameOf = [] (const std::u16string& units, size_t capacity = 128)
    { return bridge::hostNameFrom (units.c_str(), juce::jmin (capacity, units.size() + 1)); };

    const auto utf8 = [] (const char* text)
    { return juce::String (juce::CharPointer_UTF8 (text)); };

    const std::u16string sixtyFive (65, u'x');
    const auto sixtyFour = juce::String::repeatedString ("x", 64);

    // The note sign outside the basic plane takes two units but is one character, so with 63
    // letters it fills the limit of 64 exactly and "yz" falls away. With a capacity of 3 the
    // second half of a pair is cut off, and the first half counts as a lone surrogate.
    const std::pair<juce::String, juce::String> cases[] = {
        { nameOf (u"quillory-host"), "quillory-host" },
        { nameOf (u"  Studio Host 7 \t\r\n"), "Studio Host 7" },
        { nameOf (u"   "), "" },
        { nameOf (u""), "" },
        { nameOf (sixtyFive), sixtyFour },
        // Cut at 64 characters, not code units; what the cut leaves at the end is trimmed too.
        { nameOf (std::u16string (63, u'y') + u" and more"), juce::String::repeatedString ("y", 63) },
        { nameOf (u"\U0001D11E" + std::u16string (63, u'x') + u"yz"), utf8 ("\xF0\x9D\x84\x9E") + juce::String::repeatedString ("x", 63) },
        // Lone surrogates become U+FFFD; a pair is one character.
        { nameOf (u"A\xD800"
                  u"B"),
          utf8 ("A\xEF\xBF\xBD"
                "B") },
        { nameOf (u"A\xDC00"), utf8 ("A\xEF\xBF\xBD") },
        { nameOf (u"\xD83C\xDFB8 Host"), utf8 ("\xF0\x9F\x8E\xB8 Host") },
        // A lead surrogate in the last unit of the buffer has no trail to pair with.
        { nameOf (u"AB\xD83C\xDFB8", 3), utf8 ("AB\xEF\xBF\xBD") },
        // Up to the first zero, or the buffer's end without one.
        { nameOf (std::u16string (u"Host\0Rest", 9)), "Host" },
        { nameOf (u"Hostname", 4), "Host" },
    };

    for (auto& [name, expected] : cases)
    {
        EXPECT_EQ (name, expected);
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (name.toRawUTF8(), (int) name.getNumBytesAsUTF8())) << name;
    }
}

TEST (Messages, TransportWithBarAndBeat)
{
    // Fills a transport and returns its message, so that a case fits on one line. The frame number
    // is 0 unless a case is about it.
    auto transport = [] (bool playing, double bpm, double ppq, double barStart, int num, int den, juce::int64 frame = 0)
    {
        bridge::Transport t;
        t.playing = playing;
        t.bpm = bpm;
        t.ppqPosition = ppq;
        t.ppqOfLastBarStart = barStart;
        t.timeSigNumerator = num;
        t.timeSigDenominator = den;
        t.frame = frame;
        return bridge::transportMessage (t);
    };

    // 16.5 with the bar at 16 in 4/4 is bar 16 / 4 + 1 = 5, and half a quarter into it is still
    // beat 1. In 6/8 a bar is 3 quarters long: 7.25 with the bar at 6 is bar 3, and 1.25 quarters
    // are 2.5 eighths, so beat 3. The tempo is rounded to two decimals: 99.995 gives 100.0.
    const std::pair<juce::String, const char*> cases[] = {
        { transport (true, 120.0, 16.5, 16.0, 4, 4, 396000), R"({"type": "transport", "playing": true, "bpm": 120.0, "ppq": 16.5, "bar": 5, "beat": 1, "num": 4, "den": 4, "frame": 396000})" },
        { transport (false, 0.0, 0.0, 0.0, 4, 4), R"({"type": "transport", "playing": false, "bpm": 0.0, "ppq": 0.0, "bar": 1, "beat": 1, "num": 4, "den": 4, "frame": 0})" },
        { transport (true, 90.0, 7.25, 6.0, 6, 8), R"({"type": "transport", "playing": true, "bpm": 90.0, "ppq": 7.25, "bar": 3, "beat": 3, "num": 6, "den": 8, "frame": 0})" },
        { transport (true, 99.995, 1.0, 0.0, 0, 0), R"({"type": "transport", "playing": true, "bpm": 100.0, "ppq": 1.0, "bar": 1, "beat": 1, "num": 1, "den": 1, "frame": 0})" },
        { transport (true, 60.004, 3.0, 0.0, 4, 4), R"({"type": "transport", "playing": true, "bpm": 60.0, "ppq": 3.0, "bar": 1, "beat": 4, "num": 4, "den": 4, "frame": 0})" },
        { transport (true, 120.456, 9.0, 9.0, 3, 4), R"({"type": "transport", "playing": true, "bpm": 120.46, "ppq": 9.0, "bar": 4, "beat": 1, "num": 3, "den": 4, "frame": 0})" },
        // No bar start from the host: worked out from the position.
        { transport (true, 120.0, 5.5, std::nan (""), 4, 4), R"({"type": "transport", "playing": true, "bpm": 120.0, "ppq": 5.5, "bar": 2, "beat": 2, "num": 4, "den": 4, "frame": 0})" },
        // Whatever a host reports, the numbers stay defined.
        { transport (true, 120.0, std::nan (""), 1.0e300, 4, 4), R"({"type": "transport", "playing": true, "bpm": 120.0, "ppq": null, "bar": 1, "beat": 1, "num": 4, "den": 4, "frame": 0})" },
        // Frames past 32 bits: days of streaming at 192 kHz, written in full.
        { transport (false, 120.0, 0.0, 0.0, 4, 4, 40000000000), R"({"type": "transport", "playing": false, "bpm": 120.0, "ppq": 0.0, "bar": 1, "beat": 1, "num": 4, "den": 4, "frame": 40000000000})" },
    };

    for (auto& [message, expected] : cases)
        EXPECT_EQ (message, expected);
}

TEST (Messages, BarAndBeatWhateverTheHostReportsAsBarStart)
{
    const auto none = std::nan ("");
    const auto infinity = std::numeric_limits<double>::infinity();

    struct Case
    {
        const char* what;
        // Both in quarter notes, whatever the time signature. A bar has num * 4 / den of them,
        // which is 3.5 for 7/8.
        double ppq, barStart;
        int num, den;
        int bar, beat;
    };

    // Bars count from 1 at position 0. With no usable bar start they follow from the position: 4.5
    // in 3/4 is 1.5 bars in, so bar 2, and 1.5 quarters into it is beat 2. Before 0 the count
    // rounds downwards: -4 in 3/4 lies in the bar that starts at -6, so bar -1, beat 3. After a
    // change of meter 8 / 3 = 2.67 bars have to count as 3, which gives bar 4.
    const Case cases[] = {
        // A bar start that fits the position is the host's word, as it always was.
        { "consistent 4/4", 16.5, 16.0, 4, 4, 5, 1 },
        { "consistent 6/8", 7.25, 6.0, 6, 8, 3, 3 },
        { "consistent 3/4", 5.0, 3.0, 3, 4, 2, 3 },
        { "consistent 7/8", 4.0, 3.5, 7, 8, 2, 2 },
        { "consistent, last beat of the bar", 7.999, 4.0, 4, 4, 2, 4 },
        { "consistent, bars after a change of meter", 10.0, 8.0, 3, 4, 4, 3 },
        { "consistent, the host's rounding puts it a hair ahead", 3.9999999999, 4.0, 4, 4, 2, 1 },
        { "consistent before 0", -1.0, -4.0, 4, 4, 0, 4 },
        // None given: bars of the current meter from ppq 0.
        { "missing at 0", 0.0, none, 4, 4, 1, 1 },
        { "missing 4/4", 5.5, none, 4, 4, 2, 2 },
        { "missing 6/8", 2.9, none, 6, 8, 1, 6 },
        { "missing 7/8", 10.0, none, 7, 8, 3, 7 },
        // A bar ahead of the position, counted from 1 (what one host reports).
        { "ahead 4/4 at 0.6", 0.6, 4.0, 4, 4, 1, 1 },
        { "ahead 4/4 at 0.98", 0.98, 4.0, 4, 4, 1, 1 },
        { "ahead 4/4 at 1.195", 1.195, 4.0, 4, 4, 1, 2 },
        { "ahead 4/4 at 19.88", 19.88, 20.0, 4, 4, 5, 4 },
        { "ahead 3/4", 4.5, 6.0, 3, 4, 2, 2 },
        { "ahead 6/8", 4.0, 6.0, 6, 8, 2, 3 },
        { "ahead 7/8", 8.25, 10.5, 7, 8, 3, 3 },
        // A bar or more behind.
        { "exactly a bar behind", 8.0, 4.0, 4, 4, 3, 1 },
        { "two bars behind 4/4", 9.0, 0.0, 4, 4, 3, 2 },
        { "three bars behind 3/4", 9.0, 0.0, 3, 4, 4, 1 },
        // Before 0 (a count-in): bar 0 is the one before bar 1.
        { "missing before 0", -1.0, none, 4, 4, 0, 4 },
        { "ahead before 0", -0.5, 0.0, 4, 4, 0, 4 },
        { "missing, two bars before 0 in 3/4", -4.0, none, 3, 4, -1, 3 },
        // Time signatures below 2 count as 1; nothing the host reports leaves bar and beat undefined.
        { "0/0", 1.0, 0.0, 0, 0, 1, 1 },
        { "negative time signature", 2.0, none, -3, -8, 1, 1 },
        { "position not a number", none, 1.0e300, 4, 4, 1, 1 },
        { "position infinite", infinity, 0.0, 4, 4, 1, 1 },
        { "position minus infinity", -infinity, none, 4, 4, 1, 1 },
        { "bar start infinite", 2.0, infinity, 4, 4, 1, 3 },
    };

    for (auto& c : cases)
    {
        // The fields not set here keep their initial values, since bar and beat are worked out
        // from these four.
        bridge::Transport t;
        t.ppqPosition = c.ppq;
        t.ppqOfLastBarStart = c.barStart;
        t.timeSigNumerator = c.num;
        t.timeSigDenominator = c.den;
        const auto result = bridge::barAndBeat (t);
        EXPECT_EQ (result.bar, c.bar) << c.what;
        EXPECT_EQ (result.beat, c.beat) << c.what;
    }
}

TEST (Messages, TransportCadence)
{
    using bridge::transportDue;
    // The arguments are a flag that makes the message due at once, playing now, playing before,
    // the current time and the time of the last message. Here no time has passed, so the flag
    // alone decides.
    EXPECT_TRUE (transportDue (true, false, false, 5, 5));
    EXPECT_TRUE (transportDue (false, true, false, 5, 5)); // playback started
    EXPECT_TRUE (transportDue (false, false, true, 5, 5)); // playback stopped
    // While playing, a message is due after 100 counts: 99 are too few and 100 are enough.
    EXPECT_FALSE (transportDue (false, true, true, 1099, 1000));
    EXPECT_TRUE (transportDue (false, true, true, 1100, 1000));
    // While stopped, the wait is 1000 counts: 999 are too few and 1000 are enough.
    EXPECT_FALSE (transportDue (false, false, false, 1999, 1000));
    EXPECT_TRUE (transportDue (false, false, false, 2000, 1000));
    // The difference is taken in unsigned 32-bit numbers, so it stays right when the counter
    // starts again at 0. From 0xFFFFFFF0 to 50 are 16 + 50 = 66 counts, to 100 they are 116.
    EXPECT_FALSE (transportDue (false, true, true, 50, 0xFFFFFFF0u)); // across the counter's wrap
    EXPECT_TRUE (transportDue (false, true, true, 100, 0xFFFFFFF0u));
}

TEST (Messages, FormatAndTaken)
{
    // Written without spaces and with the rate as a whole number, unlike the hello, which writes
    // 44100.0.
    EXPECT_EQ (bridge::formatMessage (44100.0), R"({"type":"format","sampleRate":44100})");
    EXPECT_EQ (bridge::formatMessage (96000.0), R"({"type":"format","sampleRate":96000})");
    // Compared by content, since this is a plain C string and comparing the pointers would say
    // nothing.
    EXPECT_STREQ (bridge::takenMessage, R"({"type":"taken"})");
}

TEST (Messages, Status)
{
    // Passes pointer and length, the form in which a frame's payload arrives, so the parser cannot
    // count on a closing zero.
    const auto parse = [] (const std::string& text)
    { return bridge::parseStatus (text.data(), text.size()); };

    auto status = parse (R"({"type":"status","sharing":true,"song":"Summer Rain"})");
    ASSERT_TRUE (status.has_value());
    EXPECT_TRUE (status->sharing);
    EXPECT_EQ (status->song, "Summer Rain");

    // The type alone makes a valid status. Missing fields read as not sharing and no song, and in
    // particular do not keep the values from the message before.
    status = parse (R"({"type":"status"})");
    ASSERT_TRUE (status.has_value());
    EXPECT_FALSE (status->sharing);
    EXPECT_EQ (status->song, "");

    // A null song counts as no song, not as the word "null".
    status = parse (R"({"type":"status","sharing":true,"song":null})");
    ASSERT_TRUE (status.has_value());
    EXPECT_EQ (status->song, "");

    // 130 characters, some of them two bytes long: the first 120 characters are kept.
    const auto longName = juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 10) + juce::String::repeatedString ("x", 120);
    // The name is put into the JSON as it is, which works because it holds no quotes or
    // backslashes.
    status = parse ((R"({"type":"status","sharing":true,"song":")" + longName + "\"}").toStdString());
    ASSERT_TRUE (status.has_value());
    // Ten letters of two bytes and 110 of the 120 x remain. A limit in bytes would have kept 110
    // characters, not 120.
    EXPECT_EQ (status->song, longName.substring (0, 120));
    EXPECT_EQ (status->song.length(), 120);

    // A type in other capitals, text that is no JSON, nothing at all, an array, an object without
    // a type, a bare string, an object cut short and bytes that are no UTF-8. Each has to give no
    // status instead of a default one.
    for (auto* ignored : { R"({"type":"Status","sharing":true})", "hello", "", "[1,2]", R"({"sharing":true})", R"("status")", "{\"type\":\"status\"", "\xff\xfe\xc3" })
        EXPECT_FALSE (parse (ignored).has_value()) << ignored;

    // Nesting deep enough to exhaust a thread's stack is refused without being parsed.
    const auto deep = "{\"type\":\"status\",\"x\":" + std::string (60000, '[') + "}";
    // About 60000 bytes stay under the 65536 allowed for a frame, so the limit on the payload
    // alone would let such a message through to the parser.
    EXPECT_FALSE (parse (deep).has_value());
    // Brackets inside a string are text and add no depth. Shallow nesting in an unknown field is
    // accepted, so a page may send more than is read here.
    EXPECT_TRUE (parse (R"({"type":"status","x":[[{"a":"[[[["}]],"sharing":true})").has_value());
}
