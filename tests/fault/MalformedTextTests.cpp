// Bytes that are not UTF-8 in a request head or a page's message: every byte that does not
// start a well-formed sequence is read as U+FFFD, and nothing is decoded past the bytes
// received. Under AddressSanitizer these are the inputs that once read and wrote past the
// end of the server's text buffers.

#include "BridgeProtocol.h"

#include <gtest/gtest.h>

namespace
{
juce::MemoryBlock bytesOf (const std::string& s) { return { s.data(), s.size() }; }

const std::string replacement = "\xEF\xBF\xBD";

std::string requestWith (const std::string& origin, const std::string& requestLine = "GET / HTTP/1.1", const std::string& agent = "test")
{
    return requestLine + "\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: " + origin
         + "\r\nUser-Agent: " + agent + "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}
} // namespace

TEST (MalformedText, RequestHeads)
{
    struct Case
    {
        const char* what;
        std::string head;
        bool upgrade;
    };

    const Case cases[] = {
        { "a stray byte in the request line", requestWith ("http://localhost:5173", "GE\xC0T / HTTP/1.1"), true },
        { "Latin-1 in another header", requestWith ("http://localhost:5173", "GET / HTTP/1.1", "caf\xE9"), true },
        { "a bad byte in the origin", requestWith ("https://quillory.app\xC0"), false },
        { "a lead byte swallowing the line end", requestWith ("https://quillory.app\xF0"), false },
        { "an overlong slash", requestWith ("https:\xC0\xAF/quillory.app"), false },
        { "a surrogate", requestWith ("https://quillory.app\xED\xA0\x80"), false },
        { "bytes 0xFF", requestWith ("http://localhost:\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), true },
    };

    for (auto& c : cases)
    {
        const auto answer = bridge::answerRequest (bytesOf (c.head));
        EXPECT_EQ (answer.upgrade, c.upgrade) << c.what;
        EXPECT_TRUE (answer.response.endsWith ("\r\n\r\n")) << c.what;
    }

    // A lead byte right before the blank line does not hide the end of the head.
    EXPECT_TRUE (bridge::requestReadingDone (bytesOf ("GET / HTTP/1.1\r\nX: \xF0\r\n\r\n")));
    EXPECT_TRUE (bridge::requestReadingDone (bytesOf ("GET / HTTP/1.1\r\nX: \xE2\x82\r\n\r\n")));
    EXPECT_FALSE (bridge::requestReadingDone (bytesOf ("GET / HTTP/1.1\r\nX: \xF0\r\n\r")));

    // The preflight echoes the origin only when it may connect; a bad byte keeps it out.
    const auto preflight = bridge::answerRequest (bytesOf ("OPTIONS / HTTP/1.1\r\nOrigin: http://localhost:1\xFF\r\n\r\n"));
    EXPECT_TRUE (preflight.response.contains ("Access-Control-Allow-Origin: http://localhost:1" + juce::String::fromUTF8 (replacement.c_str())));
}

TEST (MalformedText, StatusMessages)
{
    struct Case
    {
        const char* what;
        std::string payload;
        std::optional<std::string> song; // nothing: the message is ignored
    };

    const Case cases[] = {
        { "a stray byte in the song", "{\"type\":\"status\",\"sharing\":true,\"song\":\"A\xFF" "B\"}", "A" + replacement + "B" },
        { "a sequence cut short by the song's end", "{\"type\":\"status\",\"song\":\"Rain\xE2\x82\"}", "Rain" + replacement + replacement },
        { "a lead byte at the very end", "{\"type\":\"status\",\"song\":\"x\"}\xF0", "x" },
        { "well-formed text is kept", "{\"type\":\"status\",\"song\":\"caf\xC3\xA9 \xF0\x9F\x8E\xB5\"}", "caf\xC3\xA9 \xF0\x9F\x8E\xB5" },
        { "a bad byte inside the type", "{\"type\":\"sta\xFFtus\"}", std::nullopt },
        { "runs of 0xFF between members", "{\"type\":\"status\",\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\":true}", std::nullopt },
        // The framework's JSON reader overflows its integers on more than 18 digits, more
        // than 9 in an exponent, or on whatever follows a minus sign taken as a digit.
        { "a number of 19 digits", "{\"type\":\"status\",\"song\":\"y\",\"n\":9999999999999999999}", std::nullopt },
        { "a number of 18 digits", "{\"type\":\"status\",\"song\":\"y\",\"n\":-999999999999999999}", "y" },
        { "an exponent of 10 digits", "{\"type\":\"status\",\"song\":\"y\",\"n\":[355e5555551151]}", std::nullopt },
        { "an exponent of 9 digits", "{\"type\":\"status\",\"song\":\"y\",\"n\":1.5E-555555115}", "y" },
        { "a minus before no digit", "{\"type\":\"status\",\"song\":\"y\",\"n\":-\xB7" "255555555555590}", std::nullopt },
        { "a minus and a space before a digit", "{\"type\":\"status\",\"song\":\"y\",\"n\":- 5}", "y" },
        { "minus signs inside a string", "{\"type\":\"status\",\"song\":\"-x- -\"}", "-x- -" },
        { "a song that is an object", "{\"type\":\"status\",\"sharing\":true,\"song\":{\"title\":\"x\"}}", "" },
        { "a song that is an array", "{\"type\":\"status\",\"song\":[\"x\"]}", "" },
        { "a song that is a number", "{\"type\":\"status\",\"song\":42}", "42" },
        { "long digit runs inside a string", "{\"type\":\"status\",\"song\":\"12345678901234567890123\"}", "12345678901234567890123" },
    };

    for (auto& c : cases)
    {
        const auto status = bridge::parseStatus (c.payload.data(), c.payload.size());
        ASSERT_EQ (status.has_value(), c.song.has_value()) << c.what;

        if (status)
            EXPECT_EQ (status->song.toStdString(), *c.song) << c.what;
    }
}
