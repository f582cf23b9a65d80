/*
 * Derives the set-aside name from the running executable's path, which is looked up once per
 * process so that cleanup and later callers agree on it.
 */
#include "update/launcher_replacement.h"

#include "platform/platform.h"

namespace ql {

std::filesystem::path replaced_launcher_path(std::filesystem::path const& executable) {
    std::filesystem::path name = executable.filename();
    // Groups from the right: `name` gains the suffix first, then the dot gains `name`, so `a.exe`
    // becomes `.a.exe.ql-replaced`; `+=` inserts no separator.
    return executable.parent_path() / (std::filesystem::path(".") += name += ".ql-replaced");
}

std::optional<std::filesystem::path> running_launcher_path() {
    // Asked once: the first call comes at start, before any download run.
    static std::optional<std::filesystem::path> const path = []() -> std::optional<std::filesystem::path> {
        // A failed lookup is kept too: later calls return nothing without asking again.
        auto executable = platform::executable_path();
        if (!executable) return std::nullopt;
        return std::move(executable).value();
    }();
    return path;
}

void remove_replaced_launcher() {
    auto const executable = running_launcher_path();
    if (!executable) return;
    std::filesystem::path const aside = replaced_launcher_path(*executable);
    // A failed look ends the cleanup just as an absent entry does.
    auto const standing = platform::entry_at(aside);
    if (!standing || !*standing) return;
    (void)platform::remove_entry(aside);
}

}  // namespace ql
