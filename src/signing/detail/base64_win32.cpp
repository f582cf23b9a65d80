#include <windows.h>
// wincrypt.h needs windows.h before it.
#include <wincrypt.h>

#include "signing/detail/base64.h"

namespace ql::detail {
namespace {

bool is_base64_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64_text(std::string_view bytes) {
    if (bytes.empty()) return {};
    DWORD length = 0;
    auto const* data = reinterpret_cast<BYTE const*>(bytes.data());
    auto const size = static_cast<DWORD>(bytes.size());
    constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!CryptBinaryToStringA(data, size, kFlags, nullptr, &length)) return {};
    // The first call counts the terminating zero, the second does not.
    std::string text(length, '\0');
    if (!CryptBinaryToStringA(data, size, kFlags, text.data(), &length)) return {};
    text.resize(length);
    return text;
}

std::optional<std::string> base64_bytes(std::string_view text) {
    // crypt32 skips characters it does not know (line breaks, blanks);
    // here only the alphabet and final padding pass.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    size_t const padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    for (size_t i = 0; i < text.size() - padding; ++i)
        if (!is_base64_digit(text[i])) return std::nullopt;
    DWORD size = 0;
    auto const length = static_cast<DWORD>(text.size());
    if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr))
        return std::nullopt;
    std::string bytes(size, '\0');
    if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(bytes.data()), &size,
                              nullptr, nullptr))
        return std::nullopt;
    bytes.resize(size);
    return bytes;
}

}  // namespace ql::detail
