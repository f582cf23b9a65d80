#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tools/publish/file_copy.h"

namespace ql::publish {
namespace {

constexpr size_t kSlice = 64 * 1024 * 1024;  // a progress step on a fast disk
constexpr size_t kBuffer = 1024 * 1024;      // when the kernel cannot copy for us

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close (a full disk on some file systems) is seen.
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Errors the kernel's in-kernel copy gives where it does not apply (another
// file system, an old kernel, a special file system): fall back to read/write.
bool kernel_copy_unavailable(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EBADF;
}

}  // namespace

Result<void> copy_file_contents(std::filesystem::path const& from, std::filesystem::path const& to,
                                std::function<void(uint64_t)> const& on_bytes) {
    auto failure = [&](int error) { return ql::error("cannot copy " + from.string() + ": " + std::strerror(error)); };
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return failure(errno);
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) return failure(errno);
    if (::fchmod(out.get(), 0644) != 0) return failure(errno);

    bool kernel_copy = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t copied = -1;
        if (kernel_copy) {
            copied = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kSlice, 0);
            if (copied < 0 && kernel_copy_unavailable(errno)) {
                kernel_copy = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(kBuffer);
            copied = ::read(in.get(), buffer.data(), buffer.size());
            for (ssize_t written = 0; copied > 0 && written < copied;) {
                ssize_t n = ::write(out.get(), buffer.data() + written, static_cast<size_t>(copied - written));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return failure(n < 0 ? errno : ENOSPC);
                written += n;
            }
        }
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0) return failure(errno);
        if (copied == 0) break;
        on_bytes(static_cast<uint64_t>(copied));
    }
    if (out.close() != 0) return failure(errno);
    return {};
}

}  // namespace ql::publish
