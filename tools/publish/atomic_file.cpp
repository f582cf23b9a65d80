#include "tools/publish/atomic_file.h"

namespace ql::publish {

std::filesystem::path temporary_sibling(std::filesystem::path const& path) {
    // Appended to the system's own form of the name, so that nothing of it
    // passes through a text conversion.
    std::filesystem::path name(".");
    name += path.filename().native();
    name += kTemporarySuffix;
    return path.parent_path() / name;
}

}  // namespace ql::publish
