/*
 * Formats a byte range for a request and parses the range an answer reports. Parsing walks one
 * view: each helper removes what it matched from the front, so the calls must follow the text's
 * order, and the first mismatch ends the parse with nothing.
 */
#include "runtime/byte_range.h"

#include <charconv>

namespace ql {
namespace {

// "bytes 18446744073709551614-18446744073709551615/18446744073709551615" is 68.
constexpr size_t kLongestContentRange = 96;

// A whole number of decimal digits only, taken from the front of `text`.
std::optional<uint64_t> take_number(std::string_view& text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    uint64_t value = 0;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow lands here too: 18446744073709551616 is refused, not wrapped.
    if (failure != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return value;
}

bool take(std::string_view& text, char expected) {
    if (text.empty() || text.front() != expected) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

std::string range_header_value(ByteRange range) {
    return "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last);
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    // Measured before trimming, so surrounding blanks count towards the limit.
    if (value.size() > kLongestContentRange) return std::nullopt;
    // Surrounding blanks are the header's own, not the value's.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    constexpr std::string_view kUnit = "bytes ";
    if (!value.starts_with(kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());

    ContentRange parsed;
    auto first = take_number(value);
    if (!first || !take(value, '-')) return std::nullopt;
    auto last = take_number(value);
    // Refusing last < first keeps length() from wrapping.
    if (!last || !take(value, '/') || *last < *first) return std::nullopt;
    parsed.range = {*first, *last};
    if (value == "*") return parsed;
    auto complete = take_number(value);
    // `last` is inclusive, so "bytes 0-9/10" passes and "bytes 0-10/10" fails; leftover text, as
    // in "0-9/10x", fails too.
    if (!complete || !value.empty() || *last >= *complete) return std::nullopt;
    parsed.complete_length = *complete;
    return parsed;
}

}  // namespace ql
