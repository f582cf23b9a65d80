#include "server/download_url.h"

#include <optional>
#include <string>

#include "layout/paths.h"
#include "settings/settings.h"

namespace ql {
namespace {

// Which bytes a part of the URL cannot hold as they are and gets
// percent-encoded: controls, the blank and every non-ASCII byte everywhere,
// and per part the characters the URL Standard adds for it.
enum class UrlPart { Path, Query, Fragment };

bool must_escape(unsigned char c, UrlPart part) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') return true;
    switch (part) {
        case UrlPart::Path:
            return c == '`' || c == '{' || c == '}';
        case UrlPart::Query:
            return c == '\'';
        case UrlPart::Fragment:
            return c == '`';
    }
    return false;
}

void append_encoded(std::string& out, std::string_view text, UrlPart part) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (must_escape(c, part)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += ch;
        }
    }
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Whether the URL Standard reads `segment` as "." or "..", the dots also
// written as %2e.
bool is_dot_segment(std::string_view segment) {
    for (std::string_view form : {".", "%2e", "..", ".%2e", "%2e.", "%2e%2e"}) {
        if (equals_ignoring_case(segment, form)) return true;
    }
    return false;
}

std::string without_tabs_and_line_breaks(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char ch : text) {
        if (ch != '\t' && ch != '\n' && ch != '\r') kept += ch;
    }
    return kept;
}

// The appended part of a file's URL as the URL Standard's parser takes it:
// controls and blanks at the very end dropped, tabs and line breaks dropped,
// a backslash in the path as a slash, a "?" starting the query and a "#" the
// fragment, each part percent-encoded with its own set (existing escapes stay
// as they are). Plain "." and ".." segments are left for the URL parser to
// resolve. A segment that reads as a dot segment only once cleaned up or
// through %2e keeps naming a file or folder: its dots are escaped, so that a
// path the download run accepts never addresses a file outside its source
// folder.
std::string encode_appended_part(std::string_view appended) {
    std::string_view input = appended;
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    bool const end_trimmed = input.size() != appended.size();
    size_t const path_end = input.find_first_of("?#");
    std::string_view const path = input.substr(0, path_end);
    std::string_view rest = input.substr(path.size());

    std::string encoded;
    encoded.reserve(input.size() + input.size() / 4);
    for (size_t start = 0;;) {
        size_t const end = path.find_first_of("/\\", start);
        std::string_view const segment = path.substr(start, end - start);
        std::string const cleaned = without_tabs_and_line_breaks(segment);
        bool const trimmed = end_trimmed && end == std::string_view::npos && rest.empty();
        if ((segment == "." || segment == "..") && !trimmed) {
            encoded += segment;
        } else if (is_dot_segment(cleaned)) {
            for (char ch : cleaned) encoded += ch == '.' ? std::string_view("%2E") : std::string_view(&ch, 1);
        } else {
            append_encoded(encoded, cleaned, UrlPart::Path);
        }
        if (end == std::string_view::npos) break;
        encoded += '/';
        start = end + 1;
    }
    if (rest.starts_with('?')) {
        std::string_view const query = rest.substr(0, rest.find('#'));
        append_encoded(encoded, without_tabs_and_line_breaks(query), UrlPart::Query);
        rest.remove_prefix(query.size());
    }
    append_encoded(encoded, without_tabs_and_line_breaks(rest), UrlPart::Fragment);
    return encoded;
}

// RFC 3986's remove_dot_segments: "." segments go, ".." takes the segment
// before it along (never past the root).
std::string without_dot_segments(std::string_view path) {
    std::string output;
    while (!path.empty()) {
        if (path.starts_with("../")) {
            path.remove_prefix(3);
        } else if (path.starts_with("./")) {
            path.remove_prefix(2);
        } else if (path.starts_with("/./")) {
            path.remove_prefix(2);
        } else if (path == "/.") {
            path = "/";
        } else if (path.starts_with("/../") || path == "/..") {
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            size_t const last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            size_t const end = path.find('/', 1);
            output.append(path.substr(0, end));
            path.remove_prefix(end == std::string_view::npos ? path.size() : end);
        }
    }
    return output;
}

// A scheme as RFC 3986 writes it: a letter, then letters, digits, "+", "-", ".".
bool is_scheme(std::string_view text) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !letter(text.front())) return false;
    for (char c : text)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// `url` with the dot segments of its path resolved, or nothing when it is no
// "scheme://authority/path" URL.
std::optional<std::string> resolve_dot_segments(std::string_view url) {
    size_t const scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || !is_scheme(url.substr(0, scheme_end))) return std::nullopt;
    size_t const path_start = url.find_first_of("/?#", scheme_end + 3);
    if (path_start == scheme_end + 3) return std::nullopt;  // no host
    for (char c : url.substr(0, path_start))
        if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return std::nullopt;
    if (path_start == std::string_view::npos || url[path_start] != '/') return std::string(url);
    size_t const path_end = url.find_first_of("?#", path_start);
    std::string_view const path = url.substr(path_start, path_end - path_start);
    std::string resolved(url.substr(0, path_start));
    resolved += without_dot_segments(path);
    if (path_end != std::string_view::npos) resolved += url.substr(path_end);
    return resolved;
}

}  // namespace

std::string file_download_url(Settings const& settings, std::string_view source, std::string_view path) {
    std::string suffix;
    suffix.append("/").append(source).append("/").append(normalize_path(path));
    std::string joined = settings.file_server_base_url + suffix;
    // Parsed as a URL so that dot segments resolve. Text that is no URL at all
    // is handed on as it is, so that the request fails with the client's own
    // message.
    return resolve_dot_segments(settings.file_server_base_url + encode_appended_part(suffix)).value_or(joined);
}

}  // namespace ql
