// Parts of a body: what a Range request asks for and what a 206 answer's
// Content-Range says it holds. The download run fetches the parts of a file
// it cannot find locally this way; an answer that is not exactly the part
// asked for is never used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ql {

// Bytes first..last of a body, both included.
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t length() const { return last - first + 1; }
    bool operator==(ByteRange const&) const = default;
};

// "bytes=first-last", a Range header's value.
std::string range_header_value(ByteRange range);

// A single-part Content-Range value: "bytes first-last/complete" or
// "bytes first-last/*".
struct ContentRange {
    ByteRange range;
    std::optional<uint64_t> complete_length;  // absent for "*"
    bool operator==(ContentRange const&) const = default;
};

// Reads a Content-Range value as a server sends it. Nothing for anything else:
// another unit, "bytes */N" (an unsatisfiable range), first past last, last
// at or past the complete length, a number that does not fit 64 bits, blanks
// or signs where digits belong, or a value longer than any real one.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace ql
