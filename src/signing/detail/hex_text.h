// Bytes as lower-case hexadecimal digits: the form every digest takes in a
// list, a statement or a key id. Shared by the digest files of each system.
#pragma once

#include <cstddef>
#include <string>

namespace ql::detail {

inline std::string hex_text(unsigned char const* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace ql::detail
