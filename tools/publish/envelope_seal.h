// Sealing a document into the file server's envelope: a fresh random 16-byte
// IV, then the AES-256-CBC ciphertext of the PKCS#7-padded text. The inverse
// of what the launcher opens; used by the publisher only.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ql::publish {

inline constexpr size_t kContentKeyLength = 32;

// Fails with "content key must be 32 bytes, got N" for a key of another
// length, or with the system crypto's reason when the cipher or the random
// source fails (envelope_seal_openssl.cpp, envelope_seal_bcrypt.cpp).
Result<std::string> seal_envelope(std::string_view plaintext, std::string_view key);

}  // namespace ql::publish
