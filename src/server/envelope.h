// The envelope of the file server's encrypted documents: a 16-byte IV, then
// AES-256-CBC ciphertext of the padded JSON text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ql {

// Opens `envelope` with `key` (32 bytes, used as it is). Texts:
// "Ciphertext too short", "Cipher init failed: InvalidKeyIvLength",
// "Decrypt failed: BlockModeError".
Result<std::string> decrypt_envelope(std::string_view envelope, std::string_view key);

}  // namespace ql
