// Seals documents the way the file server publishes them (a random 16-byte
// IV, then AES-256-CBC ciphertext), for tests that serve encrypted documents.
#pragma once

#include <string>
#include <string_view>

namespace ql::testing {

// The key the test documents are sealed with (the launcher's default key).
inline constexpr char kTestContentKey[] = "HollowCrestPatchCipherSeed0A9B8C";

enum class Padding {
    Pkcs7,  // the publisher's padding
    None,   // `plaintext` is encrypted as it is; its length must be a multiple of 16
};

// IV + ciphertext of `plaintext` under `key` (32 bytes). `iv`, when given,
// must be 16 bytes; otherwise a random one is drawn.
std::string seal_envelope(std::string_view plaintext, std::string_view key, Padding padding = Padding::Pkcs7,
                          std::string_view iv = {});

}  // namespace ql::testing
