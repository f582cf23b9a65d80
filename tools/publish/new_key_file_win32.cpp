/*
 * Creates a key file that must not exist yet, and deletes one on request. When only the owner may
 * read it, the SID of the process's user is first turned into a security descriptor and handed to
 * CreateFileW, so the file never exists with wider access. A write that fails after creation
 * closes the handle and removes the partial file.
 */
#include <windows.h>
// sddl.h needs windows.h before it.
#include <sddl.h>

#include <memory>
#include <string>

#include "platform/win32_text.h"
#include "tools/publish/new_key_file.h"

namespace ql::publish {
namespace {

using platform::win32::system_error_text;

struct LocalMemoryFree {
    void operator()(void* memory) const { LocalFree(memory); }
};

// A protected DACL with one entry, full access for the user this process
// runs as: nobody else reads the private key, and the folder's inherited
// entries do not apply.
Result<std::unique_ptr<void, LocalMemoryFree>> owner_only_descriptor() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return error(system_error_text(GetLastError()));
    DWORD size = 0;
    // This call is meant to fail: without a buffer it only reports how many bytes TOKEN_USER and
    // the SID behind it need.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string user(size, '\0');
    bool const queried = GetTokenInformation(token, TokenUser, user.data(), size, &size);
    // Saved before CloseHandle, which may replace the thread's last error.
    DWORD const query_error = GetLastError();
    CloseHandle(token);
    if (!queried) return error(system_error_text(query_error));
    wchar_t* sid_text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text))
        return error(system_error_text(GetLastError()));
    // For a user S-1-5-21-1-2-3-1001 this gives D:P(A;;FA;;;S-1-5-21-1-2-3-1001).
    std::wstring descriptor_text = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
    LocalFree(sid_text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return error(system_error_text(GetLastError()));
    return std::unique_ptr<void, LocalMemoryFree>(descriptor);
}

}  // namespace

Result<void> write_new_key_file(std::filesystem::path const& path, std::string_view bytes, KeyFileReaders readers) {
    auto failure = [&](std::string const& reason) { return error("cannot write " + path.string() + ": " + reason); };
    std::unique_ptr<void, LocalMemoryFree> descriptor;
    if (readers == KeyFileReaders::OwnerOnly) {
        auto made = owner_only_descriptor();
        if (!made.ok()) return failure(made.error_text());
        descriptor = std::move(*made);
    }
    // A null descriptor gives the file default security. The owner of the pointer lives outside
    // the if because the memory must stay valid until CreateFileW returns.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // CREATE_NEW: a file that appears between the check and the write is
    // not overwritten either.
    HANDLE file = CreateFileW(platform::win32::system_path(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Nothing is deleted here: when the path was already taken, the file there is not ours.
    if (file == INVALID_HANDLE_VALUE) return failure(system_error_text(GetLastError()));
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(file);
    DWORD code = ok ? 0 : GetLastError();
    if (!CloseHandle(file) && ok) {
        ok = false;
        code = GetLastError();
    }
    if (!ok) {
        // Must come after CloseHandle: the file was opened with share mode 0, which blocks
        // deletion while the handle is open.
        DeleteFileW(platform::win32::system_path(path).c_str());
        return failure(system_error_text(code));
    }
    return {};
}

void remove_new_key_file(std::filesystem::path const& path) {
    DeleteFileW(platform::win32::system_path(path).c_str());
}

}  // namespace ql::publish
