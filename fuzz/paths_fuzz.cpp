// Path rules on arbitrary text: normalizing is idempotent and leaves neither
// backslashes nor a leading slash; a path accepted as contained never
// resolves outside the installation directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "layout/paths.h"

namespace {

[[noreturn]] void fail(char const* what, std::string_view input) {
    std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::string_view input(reinterpret_cast<char const*>(data), size);

    std::string normalized = ql::normalize_path(input);
    if (normalized.find('\\') != std::string::npos) fail("backslash left after normalizing", input);
    if (!normalized.empty() && normalized.front() == '/') fail("leading slash left after normalizing", input);
    if (ql::normalize_path(normalized) != normalized) fail("normalizing twice changes the path", input);

    static std::filesystem::path const install_dir = "/srv/emberfall/client";
    auto local = ql::contained_path(install_dir, input);
    if (!local.ok()) return 0;
    // Lexically inside: after resolving "." and ".." the path still starts
    // with the directory (symbolic links are the user's own business).
    auto resolved = local->lexically_normal();
    auto relative = resolved.lexically_relative(install_dir);
    if (relative.empty() || *relative.begin() == "..") fail("contained path resolves outside the directory", input);
    if (resolved.string().rfind(install_dir.string(), 0) != 0)
        fail("contained path does not start with the directory", input);
    return 0;
}
