#include "update/detail/download_target_file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace ql::detail {
namespace {

Error system_error_text(int code) { return error(std::system_category().message(code)); }

int descriptor_of(platform::FileHandle file) { return static_cast<int>(file.value); }

}  // namespace

Result<TargetFile> TargetFile::create(std::filesystem::path const& path) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return system_error_text(errno);
    return TargetFile(platform::FileHandle{descriptor});
}

TargetFile::TargetFile(TargetFile&& other) noexcept : file_(std::exchange(other.file_, platform::FileHandle{})) {}

TargetFile& TargetFile::operator=(TargetFile&& other) noexcept {
    if (this != &other) {
        close();
        file_ = std::exchange(other.file_, platform::FileHandle{});
    }
    return *this;
}

TargetFile::~TargetFile() { close(); }

Result<void> TargetFile::write(std::string_view bytes, size_t* accepted) {
    size_t total = 0;
    if (accepted)
        *accepted = 0;
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor_of(file_), bytes.data(), bytes.size());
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
    if (::fsync(descriptor_of(file_)) != 0)
        return system_error_text(errno);
    return {};
}

void TargetFile::close() {
    // The data was synced before a successful close; after a failed run the
    // file stays as written, so the close's own outcome tells nothing new.
    if (file_.is_open())
        ::close(descriptor_of(std::exchange(file_, platform::FileHandle{})));
}

}  // namespace ql::detail
