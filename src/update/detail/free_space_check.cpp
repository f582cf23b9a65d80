#include "update/detail/free_space_check.h"

#include <cstdio>
#include <system_error>

#include "layout/paths.h"
#include "platform/platform.h"

namespace ql::detail {

std::string size_text(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static constexpr char const* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

uint64_t space_needed(std::filesystem::path const& install_dir, std::vector<records::FileToDownload> const& items) {
    // Signed: a file replaced by a smaller one frees space for the others.
    long double needed = 0;
    for (auto const& item : items) {
        needed += static_cast<long double>(item.size);
        auto local = contained_path(install_dir, item.path);
        if (!local) continue;
        std::error_code failure;
        if (!std::filesystem::is_regular_file(*local, failure)) continue;
        uint64_t const replaced = std::filesystem::file_size(*local, failure);
        if (!failure) needed -= static_cast<long double>(replaced);
    }
    return needed > 0 ? static_cast<uint64_t>(needed) : 0;
}

Result<void> check_free_space(std::filesystem::path const& install_dir,
                              std::vector<records::FileToDownload> const& items) {
    uint64_t const needed = space_needed(install_dir, items);
    if (needed == 0) return {};
    auto available = platform::free_space(install_dir);
    if (!available || needed <= *available) return {};
    return error("Not enough free space: " + size_text(needed) + " needed, " + size_text(*available) +
                 " available in " + platform::path_display_text(install_dir));
}

}  // namespace ql::detail
