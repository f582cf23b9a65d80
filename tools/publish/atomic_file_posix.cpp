/*
 * On POSIX systems this writes all the bytes to a temporary sibling, syncs it unless told not to,
 * closes it and renames it over the target. A failure after the open removes the temporary and
 * leaves the target as it was.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tools/publish/atomic_file.h"

namespace ql::publish {
namespace {

Error failure(std::filesystem::path const& path, std::string_view reason) {
    return error("cannot write " + path.string() + ": " + std::string(reason));
}

}  // namespace

Result<void> write_file_atomically(std::filesystem::path const& path, std::string_view bytes, Durability durability) {
    auto temporary = temporary_sibling(path);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failure(path, std::strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal that lands before any byte is written is no failure, so the same range is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since retrying it could loop forever. The reason is copied
        // before close and unlink, which may change errno.
        if (n <= 0) {
            std::string reason = n < 0 ? std::strerror(errno) : "no bytes written";
            ::close(fd);
            ::unlink(temporary.c_str());
            return failure(path, reason);
        }
        done += static_cast<size_t>(n);
    }
    // A rename is only as good as the data under it: sync before it.
    int synced = durability == Durability::Unsynced || ::fsync(fd) == 0 ? 0 : errno;
    // The descriptor is closed even when the sync failed, and close can itself report a late write
    // error.
    int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        std::string reason = std::strerror(synced != 0 ? synced : closed);
        ::unlink(temporary.c_str());
        return failure(path, reason);
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        ::unlink(temporary.c_str());
        return failure(path, ec.message());
    }
    return {};
}

}  // namespace ql::publish
