#pragma once

// Cuts a byte string into the pieces in which a socket might deliver it. The sizes come
// from a seed that the fuzzer controls, so a failing split is reproduced from its input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace fuzzing
{
struct Piece
{
    const uint8_t* data;
    size_t size;
};

/** Pieces of at most maxPiece bytes; a quarter of them tiny (up to 8 bytes). */
inline std::vector<Piece> cutIntoPieces (const uint8_t* data, size_t size, uint32_t seed, size_t maxPiece)
{
    std::minstd_rand random (seed == 0 ? 1u : seed);
    std::vector<Piece> pieces;

    for (size_t offset = 0; offset < size;)
    {
        const auto r = (size_t) random();
        const auto limit = (r & 3) == 0 ? std::min<size_t> (8, maxPiece) : maxPiece;
        const auto length = std::min (size - offset, 1 + (r >> 2) % limit);
        pieces.push_back ({ data + offset, length });
        offset += length;
    }

    return pieces;
}

/** Stops the process with a message; libFuzzer reports it with the input. */
#define FUZZ_CHECK(condition)                                                              \
    do                                                                                     \
    {                                                                                      \
        if (! (condition))                                                                 \
        {                                                                                  \
            fprintf (stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            abort();                                                                       \
        }                                                                                  \
    } while (false)
} // namespace fuzzing
