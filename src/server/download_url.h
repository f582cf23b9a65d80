// The address of one client file on the file server: base + "/" + source +
// "/" + the normalized path, parsed as a URL. Used by the download run.
#pragma once

#include <string>
#include <string_view>

namespace ql {

struct Settings;

// base + "/" + source + "/" + normalize_path(path), parsed as a URL so that
// characters not allowed in a path are percent-encoded and dot segments resolve.
std::string file_download_url(Settings const& settings, std::string_view source, std::string_view path);

}  // namespace ql
