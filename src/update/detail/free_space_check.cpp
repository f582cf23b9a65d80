#include "update/detail/free_space_check.h"

#include <algorithm>
#include <cstdio>

#include "base/saturating.h"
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

SpaceNeeded space_needed(std::filesystem::path const& install_dir, std::vector<records::FileToDownload> const& items) {
    // Each new file is assembled beside the one it replaces, which goes only
    // when the new one is renamed over it. While item i is written, the
    // files before it have changed the disk by their new sizes less the old
    // ones, and item i takes its whole size on top: the run needs the
    // largest of those. With a file behind, the file before item i may not
    // have been renamed yet, so what it replaces is not freed yet. Listed
    // sizes come from outside, so the sums saturate rather than wrap.
    uint64_t added = 0;  // new sizes of the files before the current one
    uint64_t freed = 0;  // sizes of the files they replaced
    uint64_t freed_before_previous = 0;
    SpaceNeeded needed;
    for (auto const& item : items) {
        uint64_t const while_written = saturating_add(added, item.size);
        if (while_written > freed) needed.one_at_a_time = std::max(needed.one_at_a_time, while_written - freed);
        if (while_written > freed_before_previous)
            needed.with_file_behind = std::max(needed.with_file_behind, while_written - freed_before_previous);
        added = while_written;
        freed_before_previous = freed;
        auto local = contained_path(install_dir, item.path);
        if (!local) continue;
        auto replaced = platform::entry_at(*local);
        if (replaced && *replaced && (*replaced)->kind == platform::EntryKind::File)
            freed = saturating_add(freed, (*replaced)->size);
    }
    return needed;
}

Result<Room> check_free_space(std::filesystem::path const& install_dir,
                              std::vector<records::FileToDownload> const& items) {
    SpaceNeeded const needed = space_needed(install_dir, items);
    if (needed.with_file_behind == 0) return Room::ForAFileBehind;
    auto available = platform::free_space(install_dir);
    if (!available || needed.with_file_behind <= *available) return Room::ForAFileBehind;
    if (needed.one_at_a_time <= *available) return Room::OneFileAtATime;
    return error("Not enough free space: " + size_text(needed.one_at_a_time) + " needed, " + size_text(*available) +
                 " available in " + platform::path_display_text(install_dir));
}

}  // namespace ql::detail
