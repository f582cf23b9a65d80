// File contents for tests that download, hash or check files.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace ql::testing {

// Bytes that differ from position to position, so that a misplaced, repeated
// or missing chunk shows; `seed` tells the contents of different files apart.
inline std::string pattern(size_t size, char seed = 'a') {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return bytes;
}

// Bytes that look random and share nothing with other seeds' (no block of
// one found in another), the same for the same seed on every system.
inline std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

}  // namespace ql::testing
