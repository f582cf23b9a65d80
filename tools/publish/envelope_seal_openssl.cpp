/*
 * Seals text with OpenSSL's EVP calls into one string, IV first and ciphertext behind it. The
 * string is sized for the longest padding up front, so the IV and both cipher steps write straight
 * into it. It is cut to the length really written at the end.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

#include "signing/openssl_error.h"
#include "tools/publish/envelope_seal.h"

namespace ql::publish {
namespace {

constexpr int kIvLength = 16;

}  // namespace

Result<std::string> seal_envelope(std::string_view plaintext, std::string_view key) {
    if (key.size() != kContentKeyLength)
        return error("content key must be 32 bytes, got " + std::to_string(key.size()));

    // IV first, ciphertext after it; PKCS#7 adds 1 to 16 bytes.
    std::string envelope(kIvLength + plaintext.size() + kIvLength, '\0');
    auto* out = reinterpret_cast<unsigned char*>(envelope.data());
    // The IV must be in place before the cipher is initialised, since EVP_EncryptInit_ex reads it
    // from the head of the same buffer.
    if (RAND_bytes(out, kIvLength) != 1) return error(openssl_error_text("random IV"));

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) return error(openssl_error_text("cipher context"));
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<unsigned char const*>(key.data()), out) != 1)
        return error(openssl_error_text("cipher init"));

    // EVP counts in int; the documents are far smaller than that.
    if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max() - 2 * kIvLength))
        return error("document too large to encrypt");
    // total is the write offset, starting behind the IV. For 20 bytes of text the buffer holds 52:
    // Update writes one full block (total 32), Final the padded last 4 bytes as another (total
    // 48), and the resize drops the 4 spare bytes.
    int written = 0;
    int total = kIvLength;
    if (EVP_EncryptUpdate(context.get(), out + total, &written,
                          reinterpret_cast<unsigned char const*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1)
        return error(openssl_error_text("encrypt"));
    total += written;
    if (EVP_EncryptFinal_ex(context.get(), out + total, &written) != 1) return error(openssl_error_text("encrypt"));
    total += written;
    envelope.resize(static_cast<size_t>(total));
    return envelope;
}

}  // namespace ql::publish
