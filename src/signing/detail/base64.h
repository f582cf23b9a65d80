// Base64 (RFC 4648, with padding, no line breaks), the same code on every
// system, so that what one system's launcher takes as a signature is exactly
// what another's takes. The signature line carries it, and on Windows the PEM
// key files too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ql::detail {

std::string base64_text(std::string_view bytes);

// The bytes of `text` when it is canonical base64, the one text base64_text
// gives for them: only the 64 letters of the alphabet in whole groups of
// four, '=' only as the padding of the last group, and the bits that padding
// leaves unused all zero. Anything else (blanks, line breaks, '=' inside, a
// group cut short, the URL-safe alphabet) gives nothing, rather than the
// same bytes from a second text.
std::optional<std::string> base64_bytes(std::string_view text);

}  // namespace ql::detail
