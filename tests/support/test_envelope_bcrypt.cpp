/*
 * Implements seal_envelope with the Windows CNG functions: it checks the sizes, takes or draws the
 * IV, pads the text, encrypts it with AES-256-CBC and returns the IV followed by the ciphertext.
 * Each failure is thrown as an exception.
 */
#include <windows.h>
// bcrypt.h needs windows.h before it.
#include <bcrypt.h>

#include <stdexcept>
#include <string>

#include "support/test_envelope.h"

namespace ql::testing {

std::string seal_envelope(std::string_view plaintext, std::string_view key, Padding padding, std::string_view iv) {
    if (key.size() != 32 || (!iv.empty() && iv.size() != 16))
        throw std::invalid_argument("seal_envelope: the key must be 32 bytes and the IV 16");
    std::string envelope(16, '\0');
    if (iv.empty()) {
        if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(envelope.data()), 16, BCRYPT_USE_SYSTEM_PREFERRED_RNG) <
            0)
            throw std::runtime_error("seal_envelope: no random IV");
    } else {
        envelope.assign(iv);
    }

    // The publisher's padding is added here, so the cipher runs unpadded either way.
    std::string text(plaintext);
    // Padding is 1 to 16 bytes, each holding the count: 20 bytes of text get 12 bytes of value 12,
    // and 32 bytes get a whole block of 16.
    if (padding == Padding::Pkcs7)
        text.append(16 - text.size() % 16, static_cast<char>(16 - text.size() % 16));
    else if (text.size() % 16 != 0)
        throw std::runtime_error("seal_envelope: encryption failed (unpadded text must be whole blocks)");

    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_KEY_HANDLE cipher_key = nullptr;
    std::wstring mode = BCRYPT_CHAIN_MODE_CBC;
    std::string key_bytes(key);
    // BCryptEncrypt overwrites the IV buffer it is given, so it works on a copy and envelope keeps
    // the IV to be sent.
    std::string chaining = envelope;
    std::string ciphertext(text.size(), '\0');
    ULONG written = 0;
    // A negative status is a failure and stops the chain, leaving later handles null for the
    // cleanup below. The mode's length counts its terminating null.
    bool const sealed =
        BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0) >= 0 &&
        BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode.data()),
                          static_cast<ULONG>((mode.size() + 1) * sizeof(wchar_t)), 0) >= 0 &&
        BCryptGenerateSymmetricKey(algorithm, &cipher_key, nullptr, 0, reinterpret_cast<PUCHAR>(key_bytes.data()),
                                   static_cast<ULONG>(key_bytes.size()), 0) >= 0 &&
        BCryptEncrypt(cipher_key, reinterpret_cast<PUCHAR>(text.data()), static_cast<ULONG>(text.size()), nullptr,
                      reinterpret_cast<PUCHAR>(chaining.data()), static_cast<ULONG>(chaining.size()),
                      reinterpret_cast<PUCHAR>(ciphertext.data()), static_cast<ULONG>(ciphertext.size()), &written,
                      0) >= 0;
    // The key goes before the provider it was made from, and both are released before the throw.
    if (cipher_key) BCryptDestroyKey(cipher_key);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!sealed || written != ciphertext.size()) throw std::runtime_error("seal_envelope: encryption failed");
    return envelope + ciphertext;
}

}  // namespace ql::testing
