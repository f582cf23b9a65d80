#include "install/install_dir.h"

#include <fstream>

#include "base/utf8.h"
#include "base/whitespace.h"
#include "platform/platform.h"

namespace ql {

Result<std::filesystem::path> resolve_install_dir(
    Result<std::filesystem::path> const& executable_path,
    std::function<Result<std::filesystem::path>()> const& resource_dir) {
    // The executable's folder as the system reports it: no canonicalisation,
    // no link resolution, no check that it still exists.
    if (executable_path.ok() && executable_path->has_parent_path())
        return executable_path->parent_path();
    if (resource_dir) {
        auto fallback = resource_dir();
        if (fallback.ok())
            return fallback;
        return std::move(fallback).prefixed("Failed to resolve launcher directory: ");
    }
    std::string reason = executable_path.ok() ? "the executable path " + executable_path->string() + " has no parent"
                                              : executable_path.error_text();
    return error("Failed to resolve launcher directory: " + reason);
}

std::optional<std::string> read_version_cache(std::filesystem::path const& install_dir) {
    // Read with the platform's reader rather than a stream: reading a folder
    // or a failing disk must come back as an error value, and libstdc++'s
    // filebuf throws for those.
    auto file = platform::FileReader::open(install_dir / kVersionCacheFileName);
    if (!file)
        return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        auto count = file->read(buffer, sizeof buffer);
        if (!count)
            return std::nullopt;
        if (*count == 0)
            break;
        content.append(buffer, *count);
    }
    if (!is_valid_utf8(content))
        return std::nullopt;
    std::string_view const version = trim_white_space(content);
    if (version.empty())
        return std::nullopt;
    return std::string(version);
}

void write_version_cache(std::filesystem::path const& install_dir, std::string_view version) {
    // Written in place: a failure part way leaves a short or empty file, which
    // the next read treats as an unknown version and so verifies every file.
    std::ofstream file(install_dir / kVersionCacheFileName, std::ios::binary | std::ios::trunc);
    if (!file)
        return;
    std::string_view const trimmed = trim_white_space(version);
    file.write(trimmed.data(), static_cast<std::streamsize>(trimmed.size()));
}

}  // namespace ql
