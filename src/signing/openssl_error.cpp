/*
 * Reads the oldest queued OpenSSL error before clearing the queue, because clearing first would
 * lose the reason.
 */
#include "signing/openssl_error.h"

#include <openssl/err.h>

namespace ql {

std::string openssl_error_text(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

}  // namespace ql
