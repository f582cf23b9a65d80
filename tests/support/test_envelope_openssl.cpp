/*
 * Encrypts a text with AES-256-CBC and returns the 16 IV bytes followed by the ciphertext, so that
 * a reader can take the IV from the front. A given IV makes the result repeatable; an empty one
 * asks for random bytes.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "support/test_envelope.h"

namespace ql::testing {

std::string seal_envelope(std::string_view plaintext, std::string_view key, Padding padding, std::string_view iv) {
    if (key.size() != 32 || (!iv.empty() && iv.size() != 16))
        throw std::invalid_argument("seal_envelope: the key must be 32 bytes and the IV 16");
    std::string envelope(16, '\0');
    if (iv.empty())
        RAND_bytes(reinterpret_cast<unsigned char*>(envelope.data()), 16);
    else
        envelope.assign(iv);

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    auto const* key_bytes = reinterpret_cast<unsigned char const*>(key.data());
    auto const* iv_bytes = reinterpret_cast<unsigned char const*>(envelope.data());
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key_bytes, iv_bytes) != 1)
        throw std::runtime_error("seal_envelope: cipher init failed");
    // PKCS#7 adds 1 to 16 bytes, so 16 bytes of text become 32 of ciphertext and an empty text
    // becomes 16; the ciphertext buffer has 16 spare bytes for this.
    EVP_CIPHER_CTX_set_padding(context.get(), padding == Padding::Pkcs7 ? 1 : 0);

    // The library counts bytes in int, so large texts go in slices.
    std::string ciphertext(plaintext.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(ciphertext.data());
    auto const* in = reinterpret_cast<unsigned char const*>(plaintext.data());
    size_t written_total = 0;
    for (size_t offset = 0; offset < plaintext.size();) {
        size_t slice = std::min(plaintext.size() - offset, size_t{1} << 30);
        int written = 0;
        if (EVP_EncryptUpdate(context.get(), out + written_total, &written, in + offset, static_cast<int>(slice)) != 1)
            throw std::runtime_error("seal_envelope: encryption failed");
        // The cipher holds back an incomplete block, so written can differ from slice (20 bytes
        // in, 16 out) and the two positions advance separately.
        written_total += static_cast<size_t>(written);
        offset += slice;
    }
    int final_written = 0;
    if (EVP_EncryptFinal_ex(context.get(), out + written_total, &final_written) != 1)
        throw std::runtime_error("seal_envelope: encryption failed (unpadded text must be whole blocks)");
    // Drops the spare bytes that neither the updates nor the final block filled.
    ciphertext.resize(written_total + static_cast<size_t>(final_written));
    return envelope + ciphertext;
}

}  // namespace ql::testing
