/*
 * Makes error texts from libcurl results; a buffer holding only line breaks counts as empty.
 */
#include "runtime/detail/curl_error_text.h"

#include <string_view>

namespace ql::detail {

std::string curl_error_text(CURLcode code, char const* error_buffer) {
    // A string_view must not be built from a null pointer.
    std::string_view detail = error_buffer ? std::string_view(error_buffer) : std::string_view();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
    if (!detail.empty()) return std::string(detail);
    return curl_easy_strerror(code);
}

std::string curl_error_text(CURLMcode code) {
    return curl_multi_strerror(code);
}

}  // namespace ql::detail
