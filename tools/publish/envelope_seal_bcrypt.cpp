// Windows: BCrypt's AES in CBC mode with its PKCS#7 block padding, and the
// system's preferred random source for the IV.
#include <windows.h>
// bcrypt.h needs windows.h before it.
#include <bcrypt.h>

#include <cstdio>
#include <limits>
#include <memory>

#include "tools/publish/envelope_seal.h"

namespace ql::publish {
namespace {

constexpr size_t kIvLength = 16;

struct CloseAlgorithm {
    void operator()(BCRYPT_ALG_HANDLE algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct DestroyKey {
    void operator()(BCRYPT_KEY_HANDLE key) const { BCryptDestroyKey(key); }
};

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

Error failure(std::string_view what, NTSTATUS status) {
    char code[32];
    std::snprintf(code, sizeof code, "system status 0x%08lX", static_cast<unsigned long>(status));
    return error(std::string(what) + ": " + code);
}

}  // namespace

Result<std::string> seal_envelope(std::string_view plaintext, std::string_view key) {
    if (key.size() != kContentKeyLength)
        return error("content key must be 32 bytes, got " + std::to_string(key.size()));
    // The system counts in ULONG; the documents are far smaller than that.
    if (plaintext.size() > std::numeric_limits<ULONG>::max() - 2 * kIvLength)
        return error("document too large to encrypt");

    // IV first, ciphertext after it; PKCS#7 adds 1 to 16 bytes.
    std::string envelope(kIvLength + plaintext.size() + kIvLength, '\0');
    auto* out = reinterpret_cast<PUCHAR>(envelope.data());
    NTSTATUS status = BCryptGenRandom(nullptr, out, kIvLength, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!succeeded(status)) return failure("random IV", status);

    BCRYPT_ALG_HANDLE algorithm_handle = nullptr;
    status = BCryptOpenAlgorithmProvider(&algorithm_handle, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (!succeeded(status)) return failure("cipher init", status);
    std::unique_ptr<void, CloseAlgorithm> algorithm(algorithm_handle);
    std::wstring mode = BCRYPT_CHAIN_MODE_CBC;
    status = BCryptSetProperty(algorithm.get(), BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode.data()),
                               static_cast<ULONG>((mode.size() + 1) * sizeof(wchar_t)), 0);
    if (!succeeded(status)) return failure("cipher init", status);
    BCRYPT_KEY_HANDLE key_handle = nullptr;
    std::string key_bytes(key);
    status =
        BCryptGenerateSymmetricKey(algorithm.get(), &key_handle, nullptr, 0, reinterpret_cast<PUCHAR>(key_bytes.data()),
                                   static_cast<ULONG>(key_bytes.size()), 0);
    if (!succeeded(status)) return failure("cipher init", status);
    std::unique_ptr<void, DestroyKey> cipher_key(key_handle);

    // BCrypt writes the chaining value back into the IV it is given: hand it
    // a copy, so that the envelope keeps the IV it starts with.
    std::string chaining = envelope.substr(0, kIvLength);
    std::string input(plaintext);
    ULONG written = 0;
    status =
        BCryptEncrypt(cipher_key.get(), reinterpret_cast<PUCHAR>(input.data()), static_cast<ULONG>(input.size()),
                      nullptr, reinterpret_cast<PUCHAR>(chaining.data()), static_cast<ULONG>(chaining.size()),
                      out + kIvLength, static_cast<ULONG>(envelope.size() - kIvLength), &written, BCRYPT_BLOCK_PADDING);
    if (!succeeded(status)) return failure("encrypt", status);
    envelope.resize(kIvLength + written);
    return envelope;
}

}  // namespace ql::publish
