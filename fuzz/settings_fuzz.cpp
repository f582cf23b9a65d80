// Settings files with arbitrary content: reading never crashes, a failure is
// always "Invalid settings file: ...", and the values that load are the ones
// a file holding exactly them loads again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/records.h"
#include "settings/settings.h"

namespace {

// Read in memory, as if from a settings file in /opt/emberfall: the file's
// reading is the filesystem's business, its content is what is fuzzed here.
ql::Result<ql::Settings> load_from(std::string_view content) {
    return ql::parse_settings(content, "/opt/emberfall");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    auto first = load_from(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!first.ok()) {
        if (first.error_text().rfind("Invalid settings file: ", 0) != 0) std::abort();
        return 0;
    }
    std::string again = "{\"fileServerBaseUrl\":" + ql::records::write_string(first->file_server_base_url) +
                        ",\"contentKey\":" + ql::records::write_string(first->content_key) +
                        ",\"caFile\":" + ql::records::write_string(first->ca_file) + "}";
    auto second = load_from(again);
    if (!second.ok() || second->file_server_base_url != first->file_server_base_url ||
        second->content_key != first->content_key || second->ca_file != first->ca_file) {
        std::fprintf(stderr, "settings changed when written and read again: %s\n", again.c_str());
        std::abort();
    }
    return 0;
}
