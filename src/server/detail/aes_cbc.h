// AES-256-CBC decryption of whole blocks, with the cipher's own padding
// removal off (the envelope applies its own padding rule). One implementation
// file per system: OpenSSL here, the system's BCrypt on Windows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ql::detail {

// Texts fixed by the product.
inline constexpr char kCipherInitFailed[] = "Cipher init failed: InvalidKeyIvLength";
inline constexpr char kCipherBlocksFailed[] = "Decrypt failed: BlockModeError";

// Decrypts `ciphertext` (a whole number of 16-byte blocks) under `key` (32
// bytes) and `iv` (16 bytes), feeding the cipher `slice_bytes` (a whole
// number of blocks) at a time; the chaining state carries from one slice to
// the next. Fails with kCipherInitFailed when the cipher cannot be set up
// with the key, kCipherBlocksFailed when a slice cannot be decrypted.
Result<std::string> decrypt_aes256_cbc_blocks(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                              size_t slice_bytes);

}  // namespace ql::detail
