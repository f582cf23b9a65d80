#include "server/envelope.h"

#include <utility>

#include "server/detail/aes_cbc.h"

namespace ql {
namespace {

constexpr size_t kBlockBytes = 16;
constexpr size_t kKeyBytes = 32;

// Text fixed by the product (the cipher's own are beside it).
constexpr char kTooShort[] = "Ciphertext too short";
constexpr auto const& kBadKeyLength = detail::kCipherInitFailed;
constexpr auto const& kBadBlocks = detail::kCipherBlocksFailed;

}  // namespace

namespace detail {

Result<std::string> decrypt_envelope_in_slices(std::string_view envelope, std::string_view key, size_t slice_bytes) {
    if (envelope.size() <= kBlockBytes) return error(kTooShort);
    if (key.size() != kKeyBytes) return error(kBadKeyLength);
    auto iv = envelope.substr(0, kBlockBytes);
    auto ciphertext = envelope.substr(kBlockBytes);
    if (ciphertext.size() % kBlockBytes != 0) return error(kBadBlocks);

    // The cipher's own padding check is off: ours accepts pads longer than
    // one block when every pad byte matches.
    auto decrypted = decrypt_aes256_cbc_blocks(key, iv, ciphertext, slice_bytes);
    if (!decrypted) return std::move(decrypted).take_error();
    std::string plaintext = std::move(*decrypted);
    if (plaintext.empty()) return error(kBadBlocks);

    auto pad = static_cast<unsigned char>(plaintext.back());
    if (pad == 0 || pad > plaintext.size()) return error(kBadBlocks);
    for (size_t i = plaintext.size() - pad; i < plaintext.size(); ++i)
        if (static_cast<unsigned char>(plaintext[i]) != pad) return error(kBadBlocks);
    plaintext.resize(plaintext.size() - pad);
    return plaintext;
}

}  // namespace detail

Result<std::string> decrypt_envelope(std::string_view envelope, std::string_view key) {
    // The cipher libraries count bytes in 32 bits: bodies of 2 GiB and more go in slices.
    constexpr size_t kSliceBytes = size_t{1} << 30;
    return detail::decrypt_envelope_in_slices(envelope, key, kSliceBytes);
}

}  // namespace ql
