/*
 * Trims by narrowing a begin and an end offset over the caller's text, so the returned view is
 * valid only as long as that text.
 */
#include "base/whitespace.h"

#include <cstdint>

#include "base/utf8.h"

namespace ql {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        size_t length = decode_utf8(text, begin, c);
        if (length == 0 || !is_white_space(c)) break;
        begin += length;
    }
    size_t end = text.size();
    // Text made only of white space has `begin` at the end already, giving an empty view.
    while (end > begin) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        // The decoded length must reach `end` exactly: for 20 80 the space decodes as 1 byte, not
        // 2, so trimming stops.
        if (decode_utf8(text, start, c) != end - start || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace ql
