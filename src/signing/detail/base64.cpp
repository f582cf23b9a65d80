#include "signing/detail/base64.h"

#include <array>
#include <cstdint>

namespace ql::detail {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xff;

constexpr std::array<uint8_t, 256> digit_values() {
    std::array<uint8_t, 256> values{};
    values.fill(kNotInAlphabet);
    for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return values;
}
constexpr std::array<uint8_t, 256> kDigitValues = digit_values();

}  // namespace

std::string base64_text(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t at = 0; at < bytes.size(); at += 3) {
        size_t const count = bytes.size() - at < 3 ? bytes.size() - at : 3;
        uint32_t group = 0;
        for (size_t i = 0; i < 3; ++i) group = group << 8 | (i < count ? static_cast<uint8_t>(bytes[at + i]) : 0u);
        // count bytes fill count + 1 letters; '=' stands for the rest.
        for (size_t i = 0; i < 4; ++i) text.push_back(i <= count ? kAlphabet[(group >> (18 - 6 * i)) & 0x3f] : '=');
    }
    return text;
}

std::optional<std::string> base64_bytes(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t const padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t at = 0; at < text.size(); at += 4) {
        bool const last = at + 4 == text.size();
        size_t const letters = last ? 4 - padding : 4;
        uint32_t group = 0;
        for (size_t i = 0; i < 4; ++i) {
            uint8_t value = 0;
            if (i < letters) {
                value = kDigitValues[static_cast<uint8_t>(text[at + i])];
                // '=' is not in the alphabet, so one anywhere but the padding
                // ends up here too.
                if (value == kNotInAlphabet) return std::nullopt;
            }
            group = group << 6 | value;
        }
        // Two letters carry one byte and four spare bits, three carry two
        // bytes and two spare bits: spare bits that are not zero would make a
        // second text of the same bytes.
        size_t const count = letters - 1;
        uint32_t const spare_bits = (3 - count) * 8;
        if (spare_bits != 0 && (group & ((uint32_t{1} << spare_bits) - 1)) != 0) return std::nullopt;
        for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>((group >> (16 - 8 * i)) & 0xff));
    }
    return bytes;
}

}  // namespace ql::detail
