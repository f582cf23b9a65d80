// Content-Range values from arbitrary bytes: whatever a server sends, the
// reader accepts only a single part whose numbers are in order and below the
// complete length, and writing the part back as the header reads it again
// the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::string_view value(reinterpret_cast<char const*>(data), size);
    auto parsed = ql::parse_content_range(value);
    if (!parsed) return 0;
    auto const& range = parsed->range;
    if (range.first > range.last || (parsed->complete_length && range.last >= *parsed->complete_length)) {
        std::fprintf(stderr, "accepted a range out of order\n");
        std::abort();
    }
    std::string const again = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                              (parsed->complete_length ? std::to_string(*parsed->complete_length) : "*");
    if (ql::parse_content_range(again) != parsed) {
        std::fprintf(stderr, "%s does not read back\n", again.c_str());
        std::abort();
    }
    return 0;
}
