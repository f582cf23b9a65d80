#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "update/detail/download_target_file.h"

namespace ql::detail {
namespace {

Error system_error_text(int code) {
    return error(std::system_category().message(code));
}

int descriptor_of(platform::FileHandle file) {
    return static_cast<int>(file.value);
}

// O_NOFOLLOW stops at a final link and O_NONBLOCK keeps a pipe without a
// reader from holding the open; neither truncates anything yet.
int open_for_writing(std::filesystem::path const& path, int extra_flags) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, 0666);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

bool is_regular(int descriptor) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

Result<TargetFile> TargetFile::create(std::filesystem::path const& path) {
    int descriptor = open_for_writing(path, 0);
    // A link (ELOOP), a pipe without a reader (ENXIO) or any other special
    // file at the name is no file of ours to write into: the name is taken
    // over by a new regular file, and whatever the link led to stays as it was.
    bool const special = descriptor < 0 ? errno == ELOOP || errno == ENXIO : !is_regular(descriptor);
    if (special) {
        if (descriptor >= 0) ::close(descriptor);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_error_text(errno);
        descriptor = open_for_writing(path, O_EXCL);
    }
    if (descriptor < 0) return system_error_text(errno);
    TargetFile target(platform::FileHandle{descriptor});
    // Replaced in between by something other than a regular file: refused
    // rather than written into.
    if (!is_regular(descriptor)) return error("not a regular file");
    int const flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(descriptor, 0) != 0)
        return system_error_text(errno);
    return target;
}

TargetFile::TargetFile(TargetFile&& other) noexcept : file_(std::exchange(other.file_, platform::FileHandle{})) {}

TargetFile& TargetFile::operator=(TargetFile&& other) noexcept {
    if (this != &other) {
        close();
        file_ = std::exchange(other.file_, platform::FileHandle{});
    }
    return *this;
}

TargetFile::~TargetFile() {
    close();
}

Result<void> TargetFile::write(std::string_view bytes, size_t* accepted) {
    size_t total = 0;
    if (accepted) *accepted = 0;
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor_of(file_), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return system_error_text(errno);
        }
        if (written == 0) return error("the file accepted no more bytes");
        bytes.remove_prefix(static_cast<size_t>(written));
        total += static_cast<size_t>(written);
        if (accepted) *accepted = total;
    }
    return {};
}

Result<void> TargetFile::sync() {
    if (::fsync(descriptor_of(file_)) != 0) return system_error_text(errno);
    return {};
}

void TargetFile::close() {
    // The data was synced before a successful close; after a failed run the
    // file stays as written, so the close's own outcome tells nothing new.
    if (file_.is_open()) ::close(descriptor_of(std::exchange(file_, platform::FileHandle{})));
}

}  // namespace ql::detail
