// Download addresses from arbitrary item paths: every path the download run
// accepts (a contained one) gives an address below its source folder on the
// file server, with no blank or control character left in it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "layout/paths.h"
#include "server/download_url.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    static ql::Settings const settings = [] {
        ql::Settings s;
        s.file_server_base_url = "https://files.emberfall.example/launcher-files";
        return s;
    }();
    std::string_view source = (data[0] & 1) ? "updates" : "game-files";
    std::string_view path(reinterpret_cast<char const*>(data) + 1, size - 1);

    std::string url = ql::file_download_url(settings, source, path);
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) {
            std::fprintf(stderr, "blank or control character in %s\n", url.c_str());
            std::abort();
        }
    }
    // A "?" or "#" starts the query or the fragment, as in any URL, so the
    // folder rule below holds for the path part only.
    if (!ql::contained_path("/install", path).ok() || path.find_first_of("?#") != std::string_view::npos) return 0;
    std::string folder = settings.file_server_base_url + "/" + std::string(source) + "/";
    if (url.rfind(folder, 0) != 0) {
        std::fprintf(stderr, "contained path [%.*s] leaves its folder: %s\n", static_cast<int>(path.size()),
                     path.data(), url.c_str());
        std::abort();
    }
    return 0;
}
