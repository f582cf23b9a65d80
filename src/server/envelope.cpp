#include "server/envelope.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace ql {
namespace {

constexpr size_t kBlockBytes = 16;
constexpr size_t kKeyBytes = 32;

// Texts fixed by the product.
constexpr char kTooShort[] = "Ciphertext too short";
constexpr char kBadKeyLength[] = "Cipher init failed: InvalidKeyIvLength";
constexpr char kBadBlocks[] = "Decrypt failed: BlockModeError";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

namespace detail {

Result<std::string> decrypt_envelope_in_slices(std::string_view envelope, std::string_view key, size_t slice_bytes) {
    if (envelope.size() <= kBlockBytes) return error(kTooShort);
    if (key.size() != kKeyBytes) return error(kBadKeyLength);
    auto iv = envelope.substr(0, kBlockBytes);
    auto ciphertext = envelope.substr(kBlockBytes);
    if (ciphertext.size() % kBlockBytes != 0) return error(kBadBlocks);

    // The library's own padding check is off: ours accepts pads longer than
    // one block when every pad byte matches.
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<unsigned char const*>(key.data()),
                           reinterpret_cast<unsigned char const*>(iv.data())) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        return error(kBadKeyLength);

    // CBC carries its chaining state from one slice to the next.
    std::string plaintext(ciphertext.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    auto const* in = reinterpret_cast<unsigned char const*>(ciphertext.data());
    size_t plaintext_size = 0;
    for (size_t offset = 0; offset < ciphertext.size();) {
        size_t slice = std::min(ciphertext.size() - offset, slice_bytes);
        int written = 0;
        if (EVP_DecryptUpdate(context.get(), out + plaintext_size, &written, in + offset, static_cast<int>(slice)) != 1)
            return error(kBadBlocks);
        plaintext_size += static_cast<size_t>(written);
        offset += slice;
    }
    int final_written = 0;
    if (EVP_DecryptFinal_ex(context.get(), out + plaintext_size, &final_written) != 1) return error(kBadBlocks);
    plaintext.resize(plaintext_size + static_cast<size_t>(final_written));

    auto pad = static_cast<unsigned char>(plaintext.back());
    if (pad == 0 || pad > plaintext.size()) return error(kBadBlocks);
    for (size_t i = plaintext.size() - pad; i < plaintext.size(); ++i)
        if (static_cast<unsigned char>(plaintext[i]) != pad) return error(kBadBlocks);
    plaintext.resize(plaintext.size() - pad);
    return plaintext;
}

}  // namespace detail

Result<std::string> decrypt_envelope(std::string_view envelope, std::string_view key) {
    // The cipher library counts bytes in int: bodies of 2 GiB and more go in slices.
    constexpr size_t kSliceBytes = size_t{1} << 30;
    return detail::decrypt_envelope_in_slices(envelope, key, kSliceBytes);
}

}  // namespace ql
