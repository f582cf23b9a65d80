/*
 * Decrypts AES-CBC data through the Windows BCrypt API, returning the plaintext with its padding
 * still attached. It opens the algorithm, switches it to CBC and only then makes the key from it,
 * since the key takes the mode set at that point. The ciphertext then passes through in slices,
 * and a failure at any step returns an error and no partial plaintext.
 */
#include <windows.h>
// bcrypt.h needs windows.h before it.
#include <bcrypt.h>

#include <algorithm>
#include <memory>
#include <string>

#include "server/detail/aes_cbc.h"

namespace ql::detail {
namespace {

// Failure codes are negative; zero and positive informational codes count as success.
bool succeeded(NTSTATUS status) {
    return status >= 0;
}

struct CloseAlgorithm {
    void operator()(BCRYPT_ALG_HANDLE algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct DestroyKey {
    void operator()(BCRYPT_KEY_HANDLE key) const { BCryptDestroyKey(key); }
};
using Algorithm = std::unique_ptr<void, CloseAlgorithm>;
using Key = std::unique_ptr<void, DestroyKey>;

}  // namespace

Result<std::string> decrypt_aes256_cbc_blocks(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                              size_t slice_bytes) {
    BCRYPT_ALG_HANDLE algorithm_handle = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm_handle, BCRYPT_AES_ALGORITHM, nullptr, 0)))
        return error(kCipherInitFailed);
    Algorithm algorithm(algorithm_handle);
    std::wstring mode = BCRYPT_CHAIN_MODE_CBC;
    // The size is in bytes and includes the terminating null, hence the added one.
    if (!succeeded(BCryptSetProperty(algorithm.get(), BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode.data()),
                                     static_cast<ULONG>((mode.size() + 1) * sizeof(wchar_t)), 0)))
        return error(kCipherInitFailed);

    BCRYPT_KEY_HANDLE key_handle = nullptr;
    std::string key_bytes(key);
    if (!succeeded(BCryptGenerateSymmetricKey(algorithm.get(), &key_handle, nullptr, 0,
                                              reinterpret_cast<PUCHAR>(key_bytes.data()),
                                              static_cast<ULONG>(key_bytes.size()), 0)))
        return error(kCipherInitFailed);
    // Declared after the algorithm, so it is destroyed first, while the provider is still open.
    Key cipher_key(key_handle);

    // BCrypt writes the chaining value back into the IV buffer after each
    // call, which is what carries CBC from one slice to the next. No
    // BCRYPT_BLOCK_PADDING: the caller checks the pad itself.
    std::string chaining(iv);
    // With padding removal off, output is as long as input, so this size is enough for all slices.
    std::string plaintext(ciphertext.size(), '\0');
    size_t plaintext_size = 0;
    // The system counts bytes in ULONG.
    slice_bytes = std::min<size_t>(slice_bytes, size_t{1} << 30);
    for (size_t offset = 0; offset < ciphertext.size();) {
        // The last slice may be shorter: 48 bytes with slices of 32 go as 32, then 16.
        size_t const slice = std::min(ciphertext.size() - offset, slice_bytes);
        // A copy, because BCryptDecrypt takes its input through a non-const pointer.
        std::string input(ciphertext.substr(offset, slice));
        ULONG written = 0;
        if (!succeeded(BCryptDecrypt(
                cipher_key.get(), reinterpret_cast<PUCHAR>(input.data()), static_cast<ULONG>(input.size()), nullptr,
                reinterpret_cast<PUCHAR>(chaining.data()), static_cast<ULONG>(chaining.size()),
                reinterpret_cast<PUCHAR>(plaintext.data() + plaintext_size), static_cast<ULONG>(slice), &written, 0)))
            return error(kCipherBlocksFailed);
        plaintext_size += written;
        offset += slice;
    }
    plaintext.resize(plaintext_size);
    return plaintext;
}

}  // namespace ql::detail
