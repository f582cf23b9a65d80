/*
 * Creates a key file exclusively, sets its mode, writes and syncs it. The steps share one result,
 * so after a failure the later ones are skipped while the descriptor is still closed and the file
 * removed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/publish/new_key_file.h"

namespace ql::publish {

// O_EXCL: a file that appears between the check and the write is not
// overwritten either.
Result<void> write_new_key_file(std::filesystem::path const& path, std::string_view bytes, KeyFileReaders readers) {
    mode_t const mode = readers == KeyFileReaders::OwnerOnly ? 0600 : 0644;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return error("cannot write " + path.string() + ": " + std::strerror(errno));
    // The mode asked for, whatever the umask.
    int result = ::fchmod(fd, mode);
    size_t done = 0;
    while (result == 0 && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = -1;
            break;
        }
        // write may take only part of the bytes; the loop goes on from done.
        done += static_cast<size_t>(n);
    }
    if (result == 0) result = ::fsync(fd);
    // errno is saved before close can change it, and a close error counts only when nothing failed
    // earlier.
    int failure = result == 0 ? 0 : errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        ::unlink(path.c_str());
        // With the file gone, a later attempt does not trip over O_EXCL.
        return error("cannot write " + path.string() + ": " + std::strerror(failure));
    }
    return {};
}

void remove_new_key_file(std::filesystem::path const& path) {
    ::unlink(path.c_str());
}

}  // namespace ql::publish
