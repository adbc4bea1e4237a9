// The frame intake on an arbitrary byte stream: fed whole, and fed in the pieces in which
// reads of up to readChunkBytes might deliver it, bridge::takeFrames must hand over the
// same frames, end the connection at the same point and keep the same unread rest.
// Input: the stream, then a 4-byte seed for the piece sizes and a byte that picks which
// ping (if any) fails to be answered, at the end.

#include "BridgeProtocol.h"
#include "Pieces.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace
{
struct Intake
{
    explicit Intake (int failingPing) : pingToFail (failingPing) {}

    /** Appends bytes as one read does and handles the whole frames; false once ended. */
    bool feed (const uint8_t* data, size_t size)
    {
        rx.insert (rx.end(), data, data + size);

        const auto result = bridge::takeFrames (
            rx,
            [this] (const juce::uint8* payload, size_t n)
            {
                FUZZ_CHECK (n <= bridge::maxClientPayloadBytes);
                events.push_back ("text:" + std::string ((const char*) payload, n));
            },
            [this] (const juce::uint8* payload, size_t n)
            {
                FUZZ_CHECK (n <= bridge::maxClientPayloadBytes);
                events.push_back ("ping:" + std::string ((const char*) payload, n));
                return ++pings != pingToFail;
            });

        if (result == bridge::Intake::endConnection)
            events.push_back ("end");

        return result == bridge::Intake::goOn;
    }

    const int pingToFail;
    int pings = 0;
    std::vector<juce::uint8> rx;
    std::vector<std::string> events;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider (data, size);
    const auto seed = provider.ConsumeIntegral<uint32_t>();
    const int pingToFail = provider.ConsumeIntegral<uint8_t>() % 8; // 0: every ping is answered
    const auto stream = provider.ConsumeRemainingBytes<uint8_t>();

    Intake whole (pingToFail);
    const bool wholeGoesOn = whole.feed (stream.data(), stream.size());

    Intake split (pingToFail);
    size_t fed = 0;
    bool splitGoesOn = true;

    for (auto& piece : fuzzing::cutIntoPieces (stream.data(), stream.size(), seed, 4096))
    {
        fed += piece.size;

        if (! (splitGoesOn = split.feed (piece.data, piece.size)))
            break;
    }

    FUZZ_CHECK (wholeGoesOn == splitGoesOn);
    FUZZ_CHECK (whole.events == split.events);

    // What stays unread is an incomplete frame at most: less than its header and payload.
    if (wholeGoesOn)
    {
        FUZZ_CHECK (whole.rx == split.rx);
        FUZZ_CHECK (whole.rx.size() < (size_t) bridge::maxFrameHeaderBytes + 4 + bridge::maxClientPayloadBytes);

        if (whole.rx.size() >= 2)
            FUZZ_CHECK (bridge::parseFrame (whole.rx.data(), whole.rx.size()).status == bridge::FrameHeader::Status::incomplete);
    }
    else
    {
        // Both ended after the same frame.
        FUZZ_CHECK (stream.size() - whole.rx.size() == fed - split.rx.size());
    }

    return 0;
}
