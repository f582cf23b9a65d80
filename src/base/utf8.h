// UTF-8 decoding shared by the white-space trim, the JSON writer, the Unicode
// lower-casing of hashes and the display of file-system paths in messages;
// UTF-8 text as a file-system path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ql {

// The well-formed UTF-8 sequence at `text[at]`: its length with its code point
// in `out`, or 0 when the bytes there are not one (overlong forms, surrogates
// and values above U+10FFFF are not).
size_t decode_utf8(std::string_view text, size_t at, char32_t& out);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `bytes` as display text: every byte that does not start a well-formed
// sequence becomes U+FFFD.
std::string to_display_text(std::string_view bytes);

// UTF-8 text as a path: byte for byte here, converted to UTF-16 on Windows
// (where a path made of plain chars would read them in the code page).
inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace ql
