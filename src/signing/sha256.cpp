/*
 * Checks a digest's spelling only: length first, then each character, upper case refused.
 */
#include "signing/sha256.h"

namespace ql {

bool is_sha256_hex(std::string_view text) {
    if (text.size() != kSha256HexLength) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace ql
