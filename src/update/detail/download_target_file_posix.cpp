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

// The system's refusal, with whether another program holds the name.
Error refusal(int code, platform::RefusalCause* cause) {
    if (cause)
        *cause = code == EBUSY || code == ETXTBSY ? platform::RefusalCause::InUse : platform::RefusalCause::Other;
    return system_error_text(code);
}

}  // namespace

Result<void> TargetFile::open(platform::RefusalCause* cause) {
    if (cause) *cause = platform::RefusalCause::Other;
    if (opened_) return error("the temporary is made already");
    if (!final_.has_filename()) return error("not a file name");
    std::filesystem::path temporary = download_temporary_path(final_);
    // Whatever stands at the temporary's name is ours to take over: a
    // leftover of an interrupted run, or a link or pipe someone put there,
    // which unlink removes itself. O_EXCL | O_NOFOLLOW make the file a new
    // one of ours; a name taken again in between is refused, not used.
    auto create_exclusive = [&] {
        int descriptor;
        do {
            descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (descriptor < 0 && errno == EINTR);
        return descriptor;
    };
    int descriptor = create_exclusive();
    if (descriptor < 0 && errno == EEXIST) {
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return refusal(errno, cause);
        descriptor = create_exclusive();
    }
    if (descriptor < 0) return refusal(errno, cause);
    file_ = platform::FileHandle{descriptor};
    temporary_ = std::move(temporary);
    opened_ = true;
    settled_ = false;
    return {};
}

Result<void> TargetFile::copy_permissions_of(std::filesystem::path const& model) {
    struct stat status {};
    if (::stat(model.c_str(), &status) != 0) return system_error_text(errno);
    // Only the nine permission bits: never a set-user-ID bit from elsewhere.
    if (::fchmod(descriptor_of(file_), status.st_mode & 0777) != 0) return system_error_text(errno);
    return {};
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
    // The data was synced before a commit's close; a discarded file goes
    // anyway, so the close's own outcome tells nothing new.
    if (file_.is_open()) ::close(descriptor_of(std::exchange(file_, platform::FileHandle{})));
}

}  // namespace ql::detail
