// Windows: the platform's replace_file writes a fresh temporary beside the
// name and renames it over the name (MoveFileExW, write-through).
#include "platform/platform.h"
#include "tools/publish/atomic_file.h"

namespace ql::publish {

Result<void> write_file_atomically(std::filesystem::path const& path, std::string_view bytes, Durability) {
    return platform::replace_file(path, bytes).prefixed("cannot write " + path.string() + ": ");
}

}  // namespace ql::publish
