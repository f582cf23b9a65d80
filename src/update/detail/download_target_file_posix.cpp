#include "update/detail/download_target_file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace ql::detail {
namespace {

Error system_error_text(int code) { return error(std::system_category().message(code)); }

}  // namespace

Result<TargetFile> TargetFile::create(std::filesystem::path const& path) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return system_error_text(errno);
    return TargetFile(descriptor);
}

TargetFile::TargetFile(TargetFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

TargetFile& TargetFile::operator=(TargetFile&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

TargetFile::~TargetFile() { close(); }

Result<void> TargetFile::write(std::string_view bytes, size_t* accepted) {
    size_t total = 0;
    if (accepted)
        *accepted = 0;
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return system_error_text(errno);
        }
        if (written == 0)
            return error("the file accepted no more bytes");
        bytes.remove_prefix(static_cast<size_t>(written));
        total += static_cast<size_t>(written);
        if (accepted)
            *accepted = total;
    }
    return {};
}

Result<void> TargetFile::sync() {
    if (::fsync(descriptor_) != 0)
        return system_error_text(errno);
    return {};
}

void TargetFile::close() {
    // The data was synced before a successful close; after a failed run the
    // file stays as written, so the close's own outcome tells nothing new.
    if (descriptor_ >= 0)
        ::close(std::exchange(descriptor_, -1));
}

}  // namespace ql::detail
