// The upgrade handshake on arbitrary request bytes arriving in arbitrary pieces: the bytes
// are gathered as BridgeServer gathers a newcomer's request (reads of at most
// requestReadBytes, stopping once requestReadingDone says so) and then answered.
// Input: the request bytes, then a 4-byte seed for the piece sizes at the end.

#include "BridgeProtocol.h"
#include "Pieces.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>

namespace
{
const std::string answer204 = "HTTP/1.1 204 No Content\r\n";
const std::string answer101 = "HTTP/1.1 101 Switching Protocols\r\n";
const std::string answer403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool startsWith (const std::string& s, const std::string& prefix) { return s.compare (0, prefix.size(), prefix) == 0; }

/** The origins a page may come from, written out here on their own. */
bool originMayConnect (const std::string& origin)
{
    for (auto* exact : { "https://quillory.app", "https://quillory.web.app", "https://quillory.firebaseapp.com",
                         "https://quillory-dev.web.app", "https://quillory-dev.firebaseapp.com", "http://localhost" })
        if (origin == exact)
            return true;

    return startsWith (origin, "http://localhost:") || startsWith (origin, "http://127.0.0.1:");
}

/** True when every CR is followed by LF, every LF follows a CR, and the answer has exactly
    one blank line, at its end: nothing from the request can add a header or a body.
*/
bool wellFormedHead (const std::string& s)
{
    for (size_t i = 0; i < s.size(); ++i)
    {
        if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))
            return false;
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r'))
            return false;
    }

    return s.size() >= 4 && s.find ("\r\n\r\n") == s.size() - 4;
}

std::string headerOf (const std::string& answer, const std::string& name)
{
    const auto at = answer.find ("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const auto start = at + name.size() + 4;
    return answer.substr (start, answer.find ("\r\n", start) - start);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider (data, size);
    const auto seed = provider.ConsumeIntegral<uint32_t>();
    const auto request = provider.ConsumeRemainingBytes<uint8_t>();

    juce::MemoryBlock received;
    bool done = false;

    for (auto& piece : fuzzing::cutIntoPieces (request.data(), request.size(), seed, (size_t) bridge::requestReadBytes))
    {
        received.append (piece.data, piece.size);

        if (bridge::requestReadingDone (received))
        {
            done = true;
            break;
        }
    }

    // The server stops reading at the latest one read past the head limit.
    FUZZ_CHECK (received.getSize() <= bridge::maxRequestHeadBytes + (size_t) bridge::requestReadBytes);
    FUZZ_CHECK (done || received.getSize() <= bridge::maxRequestHeadBytes);

    const auto answer = bridge::answerRequest (received);
    const auto text = answer.response.toStdString();

    const int kinds = (int) startsWith (text, answer204) + (int) startsWith (text, answer101) + (int) (text == answer403);
    FUZZ_CHECK (kinds == 1);
    FUZZ_CHECK (wellFormedHead (text));
    FUZZ_CHECK (answer.upgrade == startsWith (text, answer101));
    FUZZ_CHECK (answer.upgrade || ! answer.takeover);

    // The same bytes always get the same answer.
    const auto again = bridge::answerRequest (received);
    FUZZ_CHECK (again.response == answer.response && again.upgrade == answer.upgrade && again.takeover == answer.takeover);

    // The head as the server reads it: text up to the first zero byte. Only a head in plain
    // ASCII is read here again; other bytes reach the server as U+FFFD, and that reading
    // has its own tests.
    const std::string bytes ((const char*) received.getData(), received.getSize());
    const auto head = bytes.substr (0, bytes.find ('\0'));
    const bool ascii = std::all_of (head.begin(), head.end(), [] (char c) { return (unsigned char) c < 0x80; });
    const auto lines = juce::StringArray::fromLines (ascii ? juce::String (head).upToFirstOccurrenceOf ("\r\n\r\n", false, false)
                                                           : juce::String());

    if (answer.upgrade && ascii)
    {
        const auto origin = bridge::headerValue (lines, "Origin").toStdString();
        const auto key = bridge::headerValue (lines, "Sec-WebSocket-Key");
        FUZZ_CHECK (originMayConnect (origin));
        FUZZ_CHECK (key.isNotEmpty());
        FUZZ_CHECK (headerOf (text, "Sec-WebSocket-Accept") == bridge::acceptKey (key).toStdString());
        FUZZ_CHECK (headerOf (text, "Sec-WebSocket-Accept").size() == 28);
    }

    if (startsWith (text, answer204))
    {
        // The preflight names the page's origin only when that page may connect.
        const auto allowOrigin = headerOf (text, "Access-Control-Allow-Origin");
        FUZZ_CHECK (allowOrigin.empty() || originMayConnect (allowOrigin));
        FUZZ_CHECK (allowOrigin.empty() == (text.find ("Access-Control-Allow-Private-Network") == std::string::npos));
    }

    return 0;
}
