#include "install/install_dir.h"

#include "base/utf8.h"
#include "base/whitespace.h"
#include "platform/platform.h"

namespace ql {

Result<std::filesystem::path> resolve_install_dir(Result<std::filesystem::path> const& executable_path,
                                                  std::function<Result<std::filesystem::path>()> const& resource_dir) {
    // The executable's folder as the system reports it: no canonicalisation,
    // no link resolution, no check that it still exists.
    if (executable_path.ok() && executable_path->has_parent_path()) return executable_path->parent_path();
    if (resource_dir) {
        auto fallback = resource_dir();
        if (fallback.ok()) return fallback;
        return std::move(fallback).prefixed("Failed to resolve launcher directory: ");
    }
    std::string reason = executable_path.ok() ? "the executable path " + executable_path->string() + " has no parent"
                                              : executable_path.error_text();
    return error("Failed to resolve launcher directory: " + reason);
}

std::optional<std::string> read_version_cache(std::filesystem::path const& install_dir) {
    // Read with the platform's reader rather than a stream: reading a folder
    // or a failing disk must come back as an error value, and libstdc++'s
    // filebuf throws for those. Only a regular file counts: a pipe put in its
    // place would hold the check for ever, and a link out of the
    // installation directory would read someone else's file.
    auto file = platform::FileReader::open_regular(install_dir / kVersionCacheFileName, install_dir);
    if (!file) return std::nullopt;
    // One byte more than the limit is asked for, so that a longer file is
    // seen as such without reading it further.
    std::string content;
    char buffer[kVersionCacheMaxBytes + 1];
    for (;;) {
        auto count = file->read(buffer, sizeof buffer - content.size());
        if (!count) return std::nullopt;
        if (*count == 0) break;
        content.append(buffer, *count);
        if (content.size() > kVersionCacheMaxBytes) return std::nullopt;
    }
    if (!is_valid_utf8(content)) return std::nullopt;
    std::string_view const version = trim_white_space(content);
    if (version.empty()) return std::nullopt;
    return std::string(version);
}

void write_version_cache(std::filesystem::path const& install_dir, std::string_view version) {
    // A new file renamed over the name: a link or a pipe standing there is
    // replaced, never written through. A failure leaves the earlier cache,
    // or nothing, which the next read treats as an unknown version.
    (void)platform::replace_file(install_dir / kVersionCacheFileName, trim_white_space(version));
}

}  // namespace ql
