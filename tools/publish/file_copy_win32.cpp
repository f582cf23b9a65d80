// Windows: the release file is read through the platform's FileReader (which
// shares writing and deleting with everybody) and written with CreateFileW
// under its wide, long-path-safe name. Windows keeps no mode bits; the copy
// inherits its folder's permissions, which is what the web server reads by.
#include <windows.h>

#include <vector>

#include "platform/platform.h"
#include "platform/win32_text.h"
#include "tools/publish/file_copy.h"

namespace ql::publish {
namespace {

constexpr size_t kSlice = 64 * 1024 * 1024;  // a progress step on a fast disk
constexpr size_t kBuffer = 1024 * 1024;

}  // namespace

Result<void> copy_file_contents(std::filesystem::path const& from, std::filesystem::path const& to,
                                std::function<void(uint64_t)> const& on_bytes) {
    auto failure = [&](std::string const& reason) { return error("cannot copy " + from.string() + ": " + reason); };
    auto system_failure = [&] { return failure(platform::win32::system_error_text(GetLastError())); };
    auto in = platform::FileReader::open(from);
    if (!in.ok()) return failure(in.error_text());
    HANDLE out = CreateFileW(platform::win32::system_path(to).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return system_failure();

    std::vector<char> buffer(kBuffer);
    uint64_t unreported = 0;
    Result<void> copied;
    for (;;) {
        auto read = in->read(buffer.data(), buffer.size());
        if (!read.ok()) {
            copied = failure(read.error_text());
            break;
        }
        if (*read == 0) break;
        DWORD written = 0;
        if (!WriteFile(out, buffer.data(), static_cast<DWORD>(*read), &written, nullptr) || written != *read) {
            copied = system_failure();
            break;
        }
        // Reported in slices, as the other systems' kernel copy reports.
        unreported += *read;
        if (unreported >= kSlice) {
            on_bytes(unreported);
            unreported = 0;
        }
    }
    if (!CloseHandle(out) && copied.ok()) copied = system_failure();
    if (copied.ok() && unreported > 0) on_bytes(unreported);
    return copied;
}

}  // namespace ql::publish
