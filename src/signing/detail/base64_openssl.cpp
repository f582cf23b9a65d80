/*
 * Converts bytes to base64 and back through OpenSSL's one-shot block calls, sizing each buffer up
 * front and trimming it afterwards.
 */
#include <openssl/evp.h>

#include "signing/detail/base64.h"

namespace ql::detail {

std::string base64_text(std::string_view bytes) {
    // EVP_EncodeBlock also writes a terminating zero that its result does not count, hence the
    // extra byte: 4 bytes give 8 letters in a buffer of 9.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(written));
    return text;
}

std::optional<std::string> base64_bytes(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string bytes(text.size() / 4 * 3, '\0');
    int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
    if (decoded < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    // For "QQ==" decoded is 3, and taking off 2 leaves one byte.
    bytes.resize(static_cast<size_t>(decoded) - padding);
    return bytes;
}

}  // namespace ql::detail
