#include "server/download_url.h"

#include <curl/curl.h>

#include <memory>

#include "settings/settings.h"
#include "update/paths.h"

namespace ql {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string take_curl_string(char* text) {
    std::string copy = text ? text : "";
    curl_free(text);
    return copy;
}

// Percent-encodes what a URL path cannot hold as it is: controls, the space,
// `"`, `<`, `>`, backtick, braces and every non-ASCII byte. Existing escapes
// stay as they are.
std::string encode_for_path(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool escape = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
        if (escape) {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xf];
        } else {
            encoded += ch;
        }
    }
    return encoded;
}

}  // namespace

std::string file_download_url(Settings const& settings, std::string_view source, std::string_view path) {
    std::string suffix = "/" + std::string(source) + "/" + normalize_path(path);
    std::string joined = settings.file_server_base_url + suffix;
    // Parsed as a URL so that dot segments resolve. Text that is no URL at all
    // is handed on as it is, so that the request fails with the client's own
    // message.
    UrlHandle url(curl_url(), &curl_url_cleanup);
    std::string encoded = settings.file_server_base_url + encode_for_path(suffix);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return joined;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return joined;
    return take_curl_string(text);
}

}  // namespace ql
