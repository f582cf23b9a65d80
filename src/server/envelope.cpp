#include "server/envelope.h"

#include <openssl/evp.h>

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

Result<std::string> decrypt_envelope(std::string_view envelope, std::string_view key) {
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

    std::string plaintext(ciphertext.size(), '\0');
    int written = 0;
    int final_written = 0;
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    if (EVP_DecryptUpdate(context.get(), out, &written, reinterpret_cast<unsigned char const*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out + written, &final_written) != 1)
        return error(kBadBlocks);
    plaintext.resize(static_cast<size_t>(written + final_written));

    auto pad = static_cast<unsigned char>(plaintext.back());
    if (pad == 0 || pad > plaintext.size()) return error(kBadBlocks);
    for (size_t i = plaintext.size() - pad; i < plaintext.size(); ++i)
        if (static_cast<unsigned char>(plaintext[i]) != pad) return error(kBadBlocks);
    plaintext.resize(plaintext.size() - pad);
    return plaintext;
}

}  // namespace ql
