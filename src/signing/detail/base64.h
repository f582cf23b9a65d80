// Base64 (RFC 4648, with padding, no line breaks) through the system's own
// codec: OpenSSL here (base64_openssl.cpp), crypt32 on Windows
// (base64_win32.cpp). The signature line carries it, and on Windows the PEM
// key files too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ql::detail {

std::string base64_text(std::string_view bytes);

// The bytes of `text`, a whole number of 4-character groups; nothing when it
// is not base64.
std::optional<std::string> base64_bytes(std::string_view text);

}  // namespace ql::detail
