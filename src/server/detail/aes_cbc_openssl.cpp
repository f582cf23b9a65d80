/*
 * Decrypts a whole AES-256-CBC ciphertext in one OpenSSL context, fed in slices so that each
 * length fits OpenSSL's int. The context carries the chaining state from slice to slice, so the
 * result is the same as for a single call.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "server/detail/aes_cbc.h"

namespace ql::detail {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Key and IV lengths are not checked here: OpenSSL reads 32 and 16 bytes from the bare pointers,
// so the caller must have checked both. `slice_bytes` must be above zero, or the loop never
// advances, and must fit an int.
Result<std::string> decrypt_aes256_cbc_blocks(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                              size_t slice_bytes) {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<unsigned char const*>(key.data()),
                           reinterpret_cast<unsigned char const*>(iv.data())) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        return error(kCipherInitFailed);

    // With padding off the plaintext is never longer than the ciphertext, so this size is enough
    // for all slices.
    std::string plaintext(ciphertext.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    auto const* in = reinterpret_cast<unsigned char const*>(ciphertext.data());
    size_t plaintext_size = 0;
    for (size_t offset = 0; offset < ciphertext.size();) {
        size_t slice = std::min(ciphertext.size() - offset, slice_bytes);
        int written = 0;
        if (EVP_DecryptUpdate(context.get(), out + plaintext_size, &written, in + offset, static_cast<int>(slice)) != 1)
            return error(kCipherBlocksFailed);
        plaintext_size += static_cast<size_t>(written);
        offset += slice;
    }
    int final_written = 0;
    // With padding off this fails if the total was no whole number of blocks.
    if (EVP_DecryptFinal_ex(context.get(), out + plaintext_size, &final_written) != 1)
        return error(kCipherBlocksFailed);
    plaintext.resize(plaintext_size + static_cast<size_t>(final_written));
    return plaintext;
}

}  // namespace ql::detail
