/*
 * Walks a Transfer-Encoding value one comma-separated entry at a time and returns the first coding
 * other than chunked or identity, comparing names with ASCII letter case folded.
 */
#include "runtime/detail/transfer_coding.h"

namespace ql::detail {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string_view unrequested_transfer_coding(std::string_view header) {
    // Without a colon `find` gives npos, and npos + 1 wraps to 0, so a bare value is taken whole.
    std::string_view value = header.substr(header.find(':') + 1);
    while (!value.empty()) {
        size_t const comma = value.find(',');
        std::string_view coding = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t' || coding.back() == '\r' ||
                                   coding.back() == '\n' || coding.back() == ';'))
            coding.remove_suffix(1);
        coding = coding.substr(0, coding.find(';'));
        if (coding.empty() || starts_with_ignoring_case(coding, "chunked") ||
            starts_with_ignoring_case(coding, "identity"))
            continue;
        // For "Transfer-Encoding: gzip, chunked" this is "gzip", a view into `header` that is
        // valid only as long as its characters are.
        return coding;
    }
    return {};
}

}  // namespace ql::detail
