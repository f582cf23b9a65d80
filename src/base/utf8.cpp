/*
 * Decodes UTF-8 one character at a time. The other two functions walk a string with the decoder,
 * moving on by the length it returns; on 0 the validity check stops, while the display conversion
 * substitutes and continues.
 */
#include "base/utf8.h"

#include <cstdint>

namespace ql {

// `at` must lie inside `text`, since the lead byte is read before any bounds check. `out` is
// written only on success.
size_t decode_utf8(std::string_view text, size_t at, char32_t& out) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t lead = byte(at);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    if (length == 1) {
        out = lead;
        return 1;
    }
    char32_t c = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms are caught by value: C0 80 decodes to 0, below the two-byte minimum 0x80.
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return length;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        char32_t c = 0;
        size_t length = decode_utf8(text, at, c);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string to_display_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        char32_t c = 0;
        size_t length = decode_utf8(bytes, at, c);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            // Skipping one byte lets decoding resume at the next possible lead; a cut-off E2 82
            // gives two replacement characters.
            ++at;
            continue;
        }
        text.append(bytes, at, length);
        at += length;
    }
    return text;
}

}  // namespace ql
