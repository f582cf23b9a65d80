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

// The system's refusal, with whether another program holds the name.
Error refusal(DWORD code, std::filesystem::path const& path, platform::RefusalCause* cause) {
    if (cause) *cause = platform::win32::refusal_cause(code, path);
    return system_error_text(code);
}

}  // namespace

Result<void> TargetFile::open(platform::RefusalCause* cause) {
    if (cause) *cause = platform::RefusalCause::Other;
    if (opened_) return error("the temporary is made already");
    if (!final_.has_filename()) return error("not a file name");
    std::filesystem::path temporary = download_temporary_path(final_);
    std::wstring const name = platform::win32::system_path(temporary);
    // Whatever stands at the temporary's name is ours to take over: a
    // leftover of an interrupted run, or a link someone put there, which
    // DeleteFileW removes itself. CREATE_NEW then makes the file a new one
    // of ours (it fails on anything at the name, a link included); a name
    // taken again in between is refused, not used. A leftover that a virus
    // scanner still looks at cannot be deleted, and its name stays taken
    // until the scanner lets go (access denied): both count as held.
    if (!DeleteFileW(name.c_str())) {
        DWORD const code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return refusal(code, temporary, cause);
    }
    // Others may read the file while it is written (a virus scanner, the
    // player's file manager) and may delete or rename it, as on other
    // systems; nobody else may write into it.
    HANDLE const file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return refusal(GetLastError(), temporary, cause);
    file_ = platform::FileHandle{reinterpret_cast<std::intptr_t>(file)};
    temporary_ = std::move(temporary);
    opened_ = true;
    settled_ = false;
    return {};
}

Result<void> TargetFile::copy_permissions_of(std::filesystem::path const&) {
    // No permission bits: any file may be run.
    return {};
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
    // The data was synced before a commit's close; a discarded file goes
    // anyway, so the close's own outcome tells nothing new.
    if (file_.is_open()) CloseHandle(handle_of(std::exchange(file_, platform::FileHandle{})));
}

}  // namespace ql::detail
