// Every record reader on arbitrary bytes, both as a document and as a page
// argument. A record that reads must write back to a text that reads again to
// the same record (compared through its written form).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/records.h"

namespace {

using ql::records::Origin;

[[noreturn]] void fail(char const* what, std::string const& first, std::string const& second) {
    std::fprintf(stderr, "%s\nfirst:  %s\nsecond: %s\n", what, first.c_str(), second.c_str());
    std::abort();
}

template <typename Reader>
void round_trip(std::string_view input, Origin origin, Reader read) {
    auto first = read(input, origin);
    if (!first.ok()) {
        if (first.error_text().empty()) fail("a failed read has no error text", std::string(input), "");
        return;
    }
    std::string written = ql::records::write(*first);
    auto second = read(written, Origin::Document);
    if (!second.ok()) fail("written record does not read back", written, second.error_text());
    std::string rewritten = ql::records::write(*second);
    if (rewritten != written) fail("record changed through write and read", written, rewritten);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the reader, the rest is the input.
    std::string_view input(reinterpret_cast<char const*>(data) + 1, size - 1);
    Origin origin = (data[0] & 0x80) ? Origin::Argument : Origin::Document;
    switch (data[0] % 6) {
        case 0:
            round_trip(input, origin, ql::records::read_version_file);
            break;
        case 1:
            round_trip(input, origin, ql::records::read_list_distribution);
            break;
        case 2:
            round_trip(input, origin, ql::records::read_articles_file);
            break;
        case 3:
            round_trip(input, origin, ql::records::read_repair_check_args);
            break;
        case 4:
            round_trip(input, origin, ql::records::read_download_updates_args);
            break;
        case 5: {
            auto payload = ql::records::Payload::parse(input);
            if (payload.ok()) {
                if (auto args = payload->member("args"))
                    round_trip(*args, Origin::Argument, ql::records::read_download_updates_args);
            }
            break;
        }
    }
    return 0;
}
