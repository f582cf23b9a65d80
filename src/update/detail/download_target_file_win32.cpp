#include <windows.h>

#include <utility>

#include "platform/win32_text.h"
#include "update/detail/download_target_file.h"

namespace ql::detail {
namespace {

Error system_error_text(DWORD code) {
    return error(platform::win32::system_error_text(code));
}

HANDLE handle_of(platform::FileHandle file) {
    return reinterpret_cast<HANDLE>(file.value);
}

}  // namespace

Result<TargetFile> TargetFile::create(std::filesystem::path const& path) {
    // Others may read the file while it is written (a virus scanner, the
    // player's file manager) and may delete or rename it, as on other
    // systems; nobody else may write into it.
    HANDLE const file =
        CreateFileW(platform::win32::system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return system_error_text(GetLastError());
    return TargetFile(platform::FileHandle{reinterpret_cast<std::intptr_t>(file)});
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
        // Counted in DWORD: at most 1 GiB per call.
        DWORD const wanted = static_cast<DWORD>(bytes.size() < (size_t{1} << 30) ? bytes.size() : (size_t{1} << 30));
        DWORD written = 0;
        if (!WriteFile(handle_of(file_), bytes.data(), wanted, &written, nullptr))
            return system_error_text(GetLastError());
        if (written == 0) return error("the file accepted no more bytes");
        bytes.remove_prefix(written);
        total += written;
        if (accepted) *accepted = total;
    }
    return {};
}

Result<void> TargetFile::sync() {
    if (!FlushFileBuffers(handle_of(file_))) return system_error_text(GetLastError());
    return {};
}

void TargetFile::close() {
    // The data was synced before a successful close; after a failed run the
    // file stays as written, so the close's own outcome tells nothing new.
    if (file_.is_open()) CloseHandle(handle_of(std::exchange(file_, platform::FileHandle{})));
}

}  // namespace ql::detail
