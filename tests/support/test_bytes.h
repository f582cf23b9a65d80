// File contents for tests that download, hash or check files.
#pragma once

#include <cstddef>
#include <string>

namespace ql::testing {

// Bytes that differ from position to position, so that a misplaced, repeated
// or missing chunk shows; `seed` tells the contents of different files apart.
inline std::string pattern(size_t size, char seed = 'a') {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return bytes;
}

}  // namespace ql::testing
