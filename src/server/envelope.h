// The envelope of the file server's encrypted documents: a 16-byte IV, then
// AES-256-CBC ciphertext of the padded JSON text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ql {

// Opens `envelope` with `key` (32 bytes, used as it is). Texts:
// "Ciphertext too short", "Cipher init failed: InvalidKeyIvLength",
// "Decrypt failed: BlockModeError".
Result<std::string> decrypt_envelope(std::string_view envelope, std::string_view key);

namespace detail {
// decrypt_envelope with the ciphertext fed to the cipher `slice_bytes` (a
// whole number of blocks) at a time. decrypt_envelope uses 1 GiB slices,
// because the cipher libraries count bytes in 32 bits; tests use small ones.
Result<std::string> decrypt_envelope_in_slices(std::string_view envelope, std::string_view key, size_t slice_bytes);
}  // namespace detail

}  // namespace ql
