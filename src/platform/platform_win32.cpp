// The operating-system calls of platform.h for Windows. Every path reaches
// the system as UTF-16 through the wide functions.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/win32_text.h"

namespace ql::platform {
namespace win32 {
namespace {

// Past this many characters a name gets the long-path prefix: the classic
// limit is 260, but a folder's name must leave room for a file name of 8.3
// characters (248), and the prefix does no harm below either.
constexpr size_t kClassicPathLimit = 248;

// The code point of the well-formed UTF-16 sequence at `wide[at]`, with its
// length in `units`; 0 units for an unpaired surrogate.
char32_t decode_utf16(std::wstring_view wide, size_t at, size_t& units) {
    char32_t const first = static_cast<char16_t>(wide[at]);
    units = 1;
    if (first < 0xD800 || first > 0xDFFF) return first;
    if (first <= 0xDBFF && at + 1 < wide.size()) {
        char32_t const second = static_cast<char16_t>(wide[at + 1]);
        if (second >= 0xDC00 && second <= 0xDFFF) {
            units = 2;
            return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
        }
    }
    units = 0;
    return 0;
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// UTF-16 as UTF-8, or nothing at the first unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (size_t at = 0; at < wide.size();) {
        size_t units = 0;
        char32_t const code_point = decode_utf16(wide, at, units);
        if (units == 0) return std::nullopt;
        append_utf8(out, code_point);
        at += units;
    }
    return out;
}

}  // namespace

std::string to_utf8_display(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (size_t at = 0; at < wide.size();) {
        size_t units = 0;
        char32_t const code_point = decode_utf16(wide, at, units);
        append_utf8(out, units == 0 ? char32_t{0xFFFD} : code_point);
        at += units == 0 ? 1 : units;
    }
    return out;
}

std::wstring system_path(std::filesystem::path const& path) {
    std::wstring text = std::filesystem::path(path).make_preferred().native();
    if (text.starts_with(L"\\\\?\\")) return text;
    // A relative name counts with the working directory in front of it, and
    // only a full name can carry the prefix.
    std::filesystem::path full = path;
    if (!path.is_absolute()) {
        std::error_code failure;
        full = std::filesystem::absolute(path, failure);
        if (failure) return text;
    }
    if (full.native().size() < kClassicPathLimit) return text;
    // The prefix turns off the system's own normalisation, so "." and ".."
    // must be gone first.
    text = full.lexically_normal().make_preferred().native();
    if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
    return L"\\\\?\\" + text;
}

std::string system_error_text(unsigned long code) {
    wchar_t* message = nullptr;
    DWORD const length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text(message ? std::wstring_view(message, length) : std::wstring_view());
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "System error " + std::to_string(code);
    return to_utf8_display(text);
}

RefusalCause refusal_cause(unsigned long code, std::filesystem::path const& path) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_USER_MAPPED_FILE)
        return RefusalCause::InUse;
    if (code != ERROR_ACCESS_DENIED) return RefusalCause::Other;
    // Access denied answers a hold too: a file that any program has open or
    // runs cannot be replaced or deleted, and a name still being deleted
    // cannot be made again. It also answers a folder at the name, a
    // read-only file, and a file or folder this user may not change, which
    // no waiting mends.
    std::wstring const name = system_path(path);
    DWORD const attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_ACCESS_DENIED ? RefusalCause::InUse : RefusalCause::Other;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return RefusalCause::Other;
    HANDLE const file =
        CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED ? RefusalCause::Other : RefusalCause::InUse;
    CloseHandle(file);
    return RefusalCause::InUse;
}

}  // namespace win32

namespace {

using win32::system_error_text;
using win32::system_path;

// The system's refusal to change `path` as our error, with its cause.
Error refusal(DWORD code, std::filesystem::path const& path, RefusalCause* cause) {
    if (cause) *cause = win32::refusal_cause(code, path);
    return error(system_error_text(code));
}

HANDLE handle_of(FileHandle file) {
    return reinterpret_cast<HANDLE>(file.value);
}

void close_file(FileHandle& file) {
    if (file.is_open()) CloseHandle(handle_of(std::exchange(file, FileHandle{})));
}

// A command line whose only argument is `program`, quoted so that spaces in
// it do not split it (a file name holds no quote on Windows).
std::wstring quoted_command_line(std::wstring const& program) {
    return L"\"" + program + L"\"";
}

// The stop-request watcher. The system calls the console control handler on
// a thread of its own for each Ctrl+C, Ctrl+Break or close of the console;
// the handler only counts the request and wakes the watcher's thread, which
// calls back. The second request is left to the system's default handling,
// which ends the process as it would have without the watcher.
std::atomic<bool> g_watching{false};
std::atomic<unsigned> g_requests{0};
std::atomic<HANDLE> g_request_event{nullptr};

BOOL WINAPI on_console_control(DWORD control) {
    switch (control) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    if (g_requests.fetch_add(1) >= 1) return FALSE;
    SetEvent(g_request_event.load());
    return TRUE;
}

class Win32StopRequestWatcher final : public StopRequestWatcher {
public:
    Win32StopRequestWatcher(HANDLE request, HANDLE stop, std::function<void()> on_first_request)
        : request_(request), stop_(stop) {
        g_requests.store(0);
        g_request_event.store(request_);
        thread_ = std::thread([this, callback = std::move(on_first_request)] { watch(callback); });
        SetConsoleCtrlHandler(on_console_control, TRUE);
    }

    ~Win32StopRequestWatcher() override {
        SetConsoleCtrlHandler(on_console_control, FALSE);
        SetEvent(stop_);
        thread_.join();
        g_request_event.store(nullptr);
        CloseHandle(request_);
        CloseHandle(stop_);
        g_watching.store(false);
    }

private:
    void watch(std::function<void()> const& on_first_request) {
        HANDLE const events[] = {stop_, request_};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
        try {
            on_first_request();
        } catch (...) {
            // Nothing may escape the watcher's thread; the request is then simply not acted on.
        }
    }

    HANDLE request_;
    HANDLE stop_;
    std::thread thread_;
};

}  // namespace

std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int index = 0; index < argc; ++index) arguments.push_back(win32::to_utf8_display(argv[index]));
    return arguments;
}

std::optional<std::string> path_text(std::filesystem::path const& path) {
    return win32::to_utf8(path.native());
}

std::string path_display_text(std::filesystem::path const& path) {
    return win32::to_utf8_display(path.native());
}

Result<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD const length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return error("Cannot read the path of the running executable: " + system_error_text(GetLastError()));
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);  // cut short: the buffer was too small
    }
}

Result<void> start_detached_process(std::filesystem::path const& program, std::filesystem::path const& working_dir) {
    std::wstring const application = system_path(program);
    std::wstring command_line = quoted_command_line(std::filesystem::path(program).make_preferred().native());
    std::wstring const directory = system_path(working_dir);

    // The system's own message for a missing working directory names no
    // directory; say which one, as on other systems.
    DWORD const attributes = GetFileAttributesW(directory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DWORD const code = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
        return error("Cannot enter the working directory " + path_display_text(working_dir) + ": " +
                     system_error_text(code));
    }

    // A process group and no console of its own: a Ctrl+C in the launcher's
    // console does not reach the game, and the game lives on when the
    // launcher ends. No handle of ours is inherited.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        directory.c_str(), &startup, &process))
        return error(system_error_text(GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

namespace {

// The name the system gives the object behind an open handle, every link on
// the way resolved ("\\?\C:\..." with the case stored on disk).
Result<std::filesystem::path> final_path_of(HANDLE handle) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD const length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return error(system_error_text(GetLastError()));
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(length);  // the length asked for, terminator included
    }
}

// The folder `root` as the system resolves it.
Result<std::filesystem::path> resolved_folder(std::filesystem::path const& root) {
    // Backup semantics: the only way CreateFileW opens a folder.
    HANDLE const folder = CreateFileW(system_path(root).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return error(system_error_text(GetLastError()));
    auto resolved = final_path_of(folder);
    CloseHandle(folder);
    return resolved;
}

// Final paths are spelled alike for one object (same prefix, case as on
// disk), so a component-wise comparison tells containment.
bool lies_within(std::filesystem::path const& inner, std::filesystem::path const& outer) {
    auto const mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return mismatch.first == outer.end();
}

// Opens for reading, sharing everything, as FileReader::open does. Backup
// semantics let a folder open too, so that it is refused by its type like
// every other thing that is not a file.
HANDLE open_shared_for_reading(std::wstring const& name, DWORD extra_flags) {
    return CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS | extra_flags, nullptr);
}

// A handle for reading `path` when it is a regular file inside `root`. The
// first open stops at a final reparse point (a symbolic link or junction)
// instead of following it; such a name is opened again, following it, and
// kept only when the file actually opened lies inside the resolved root.
// Checking the opened handle leaves no gap for the link to change in between.
// Nothing here waits: a named pipe with no free instance fails at once, and
// pipes, consoles and devices are refused by their type.
Result<HANDLE> open_regular_handle(std::filesystem::path const& path, std::filesystem::path const& root) {
    std::wstring const name = system_path(path);
    HANDLE file = open_shared_for_reading(name, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) return error(system_error_text(GetLastError()));
    auto refuse = [&file](std::string text) -> Result<HANDLE> {
        CloseHandle(file);
        return error(std::move(text));
    };
    if (GetFileType(file) != FILE_TYPE_DISK) return refuse("not a regular file");
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) return refuse(system_error_text(GetLastError()));
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        CloseHandle(file);
        file = open_shared_for_reading(name, 0);
        if (file == INVALID_HANDLE_VALUE) return error(system_error_text(GetLastError()));
        auto const target = final_path_of(file);
        if (!target.ok()) return refuse(target.error_text());
        auto const resolved_root = resolved_folder(root);
        if (!resolved_root.ok()) return refuse(resolved_root.error_text());
        if (!lies_within(*target, *resolved_root))
            return refuse("a link that leads outside " + path_display_text(*resolved_root));
        if (GetFileType(file) != FILE_TYPE_DISK) return refuse("not a regular file");
        if (!GetFileInformationByHandle(file, &information)) return refuse(system_error_text(GetLastError()));
    }
    if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return refuse("not a regular file");
    return file;
}

Result<void> write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        // Counted in DWORD: at most 1 GiB per call.
        DWORD const wanted = static_cast<DWORD>(std::min(bytes.size(), size_t{1} << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), wanted, &written, nullptr)) return error(system_error_text(GetLastError()));
        if (written == 0) return error("the file accepted no more bytes");
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace

Result<void> allow_execution(std::filesystem::path const& program, std::filesystem::path const& root) {
    // Windows has no execute bit to give; the file must still be a regular
    // file inside the installation, as on systems that change the bit.
    QL_TRY(HANDLE file, open_regular_handle(program, root));
    CloseHandle(file);
    return {};
}

Result<void> replace_file(std::filesystem::path const& path, std::string_view content) {
    // CREATE_NEW: the temporary name is always a new file of ours, whatever
    // someone placed there before (an existing link is not followed, the
    // creation fails). No write sharing, so nobody writes into it meanwhile.
    std::random_device entropy;
    std::filesystem::path temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t suffix[32];
        std::swprintf(suffix, std::size(suffix), L".%08x%08x.tmp", entropy(), entropy());
        temporary = path.parent_path() / (L"." + path.filename().native() + suffix);
        file = CreateFileW(system_path(temporary).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return error(system_error_text(GetLastError()));
    }
    if (file == INVALID_HANDLE_VALUE) return error(system_error_text(ERROR_FILE_EXISTS));
    auto written = write_all(file, content);
    if (!CloseHandle(file) && written.ok()) written = error(system_error_text(GetLastError()));
    // The rename replaces the name itself: a link standing there is replaced,
    // not followed, and a folder there makes it fail. A file someone holds
    // open without sharing deletion cannot be replaced either.
    if (written.ok() && !MoveFileExW(system_path(temporary).c_str(), system_path(path).c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        written = error(system_error_text(GetLastError()));
    if (!written.ok()) DeleteFileW(system_path(temporary).c_str());
    return written;
}

Result<uint64_t> free_space(std::filesystem::path const& path) {
    // The system asks for a folder (a network share's with a trailing
    // separator); for a file, its folder is asked.
    std::filesystem::path folder = path;
    DWORD const attributes = GetFileAttributesW(system_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return error(system_error_text(GetLastError()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) folder = path.parent_path();
    std::wstring name = system_path(folder.empty() ? std::filesystem::path(L".") : folder);
    if (!name.ends_with(L'\\')) name += L'\\';
    ULARGE_INTEGER available{};  // what this user may still use, quotas included
    if (!GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr))
        return error(system_error_text(GetLastError()));
    return static_cast<uint64_t>(available.QuadPart);
}

namespace {

// FILETIME counts 100-nanosecond steps since 1601; the system clock's epoch
// is 1970, 11644473600 seconds later.
using FileTimeTicks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
constexpr std::chrono::seconds kFrom1601To1970(11'644'473'600);

std::filesystem::file_time_type file_time_of(FILETIME time) {
    auto const since_1601 =
        FileTimeTicks(static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime));
    return std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
        std::chrono::file_clock::from_sys(std::chrono::sys_time<FileTimeTicks>(since_1601 - kFrom1601To1970)));
}

FILETIME filetime_of(std::filesystem::file_time_type time) {
    auto const since_1970 = std::chrono::floor<FileTimeTicks>(std::chrono::file_clock::to_sys(time)).time_since_epoch();
    auto const since_1601 = static_cast<uint64_t>((since_1970 + kFrom1601To1970).count());
    return FILETIME{static_cast<DWORD>(since_1601), static_cast<DWORD>(since_1601 >> 32)};
}

// Symbolic links and junctions are links; other reparse points (a cloud
// placeholder, a deduplicated file) stand for the file or folder they hold.
EntryKind kind_of(DWORD attributes, DWORD reparse_tag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT))
        return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
    return EntryKind::File;
}

FolderEntry entry_of(WIN32_FIND_DATAW const& found) {
    FolderEntry entry;
    entry.name = std::filesystem::path(std::wstring(found.cFileName));
    entry.kind = kind_of(found.dwFileAttributes, found.dwReserved0);
    if (entry.kind == EntryKind::File)
        entry.size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    entry.modified = file_time_of(found.ftLastWriteTime);
    return entry;
}

bool is_missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(std::filesystem::path const& folder) {
    // The pattern is joined to the folder before the conversion, so that a
    // long folder gets its prefix with the pattern already in place.
    WIN32_FIND_DATAW found{};
    HANDLE const search = FindFirstFileExW(system_path(folder / L"*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return error(system_error_text(GetLastError()));
    std::vector<FolderEntry> entries;
    DWORD code = ERROR_SUCCESS;
    for (;;) {
        std::wstring_view const name = found.cFileName;
        if (name != L"." && name != L"..") entries.push_back(entry_of(found));
        if (!FindNextFileW(search, &found)) {
            code = GetLastError();
            break;
        }
    }
    FindClose(search);
    if (code != ERROR_NO_MORE_FILES) return error(system_error_text(code));
    return entries;
}

Result<std::optional<FolderEntry>> entry_at(std::filesystem::path const& path) {
    std::wstring const name = system_path(path);
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &attributes)) {
        DWORD const code = GetLastError();
        if (is_missing(code)) return std::optional<FolderEntry>();
        return error(system_error_text(code));
    }
    // Only a search reports the kind of reparse point.
    DWORD reparse_tag = 0;
    if (attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        WIN32_FIND_DATAW found{};
        HANDLE const search =
            FindFirstFileExW(name.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (search != INVALID_HANDLE_VALUE) {
            reparse_tag = found.dwReserved0;
            FindClose(search);
        }
    }
    FolderEntry entry;
    entry.name = path.filename();
    entry.kind = kind_of(attributes.dwFileAttributes, reparse_tag);
    if (entry.kind == EntryKind::File)
        entry.size = (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    entry.modified = file_time_of(attributes.ftLastWriteTime);
    return std::optional<FolderEntry>(std::move(entry));
}

Result<void> create_folders(std::filesystem::path const& folder) {
    if (CreateDirectoryW(system_path(folder).c_str(), nullptr)) return {};
    DWORD const code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) {
        DWORD const attributes = GetFileAttributesW(system_path(folder).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
        return error(system_error_text(code));
    }
    // The parent is missing: it first, then this folder again.
    auto const parent = folder.parent_path();
    if (code != ERROR_PATH_NOT_FOUND || parent.empty() || parent == folder) return error(system_error_text(code));
    QL_CHECK(create_folders(parent));
    if (CreateDirectoryW(system_path(folder).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return {};
    return error(system_error_text(GetLastError()));
}

Result<void> remove_entry(std::filesystem::path const& path, RefusalCause* cause) {
    if (cause) *cause = RefusalCause::Other;
    std::wstring const name = system_path(path);
    DWORD const attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return refusal(GetLastError(), path, cause);
    // A link to a folder is removed as a folder, which removes the link only.
    bool const removed =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str());
    if (!removed) return refusal(GetLastError(), path, cause);
    return {};
}

Result<void> rename_entry(std::filesystem::path const& from, std::filesystem::path const& to, RefusalCause* cause) {
    if (cause) *cause = RefusalCause::Other;
    if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DWORD const code = GetLastError();
        // A refusal names the file held: the one replaced when it stands,
        // else the one moved.
        DWORD const target = GetFileAttributesW(system_path(to).c_str());
        return refusal(code, target == INVALID_FILE_ATTRIBUTES ? from : to, cause);
    }
    return {};
}

Result<void> check_replaceable(std::filesystem::path const& path, RefusalCause* cause) {
    if (cause) *cause = RefusalCause::Other;
    // What a replacing rename needs of the file: that this user may delete
    // it and nobody has it open. Write access also fails while a program
    // runs from the file, which the delete access alone would not show. No
    // sharing: any other open handle makes the open fail. The final link is
    // not followed: the rename replaces the link itself.
    HANDLE const file = CreateFileW(system_path(path).c_str(), DELETE | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD const code = GetLastError();
        if (is_missing(code)) return {};
        return refusal(code, path, cause);
    }
    CloseHandle(file);
    return {};
}

Result<bool> same_file(std::filesystem::path const& first, std::filesystem::path const& second) {
    // Attributes only, sharing everything: asking disturbs nobody, a running
    // program included.
    auto identity = [](std::filesystem::path const& path) -> Result<std::optional<BY_HANDLE_FILE_INFORMATION>> {
        HANDLE const file = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD const code = GetLastError();
            if (is_missing(code)) return std::optional<BY_HANDLE_FILE_INFORMATION>();
            return error(system_error_text(code));
        }
        BY_HANDLE_FILE_INFORMATION information{};
        bool const known = GetFileInformationByHandle(file, &information);
        DWORD const code = GetLastError();
        CloseHandle(file);
        if (!known) return error(system_error_text(code));
        return std::optional<BY_HANDLE_FILE_INFORMATION>(information);
    };
    QL_TRY(auto first_identity, identity(first));
    QL_TRY(auto second_identity, identity(second));
    if (!first_identity || !second_identity) return false;
    return first_identity->dwVolumeSerialNumber == second_identity->dwVolumeSerialNumber &&
           first_identity->nFileIndexHigh == second_identity->nFileIndexHigh &&
           first_identity->nFileIndexLow == second_identity->nFileIndexLow;
}

Result<void> set_modified(std::filesystem::path const& path, std::filesystem::file_time_type time) {
    HANDLE const file = CreateFileW(system_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return error(system_error_text(GetLastError()));
    FILETIME const stamp = filetime_of(time);
    bool const set = SetFileTime(file, nullptr, nullptr, &stamp);
    DWORD const code = GetLastError();
    CloseHandle(file);
    if (!set) return error(system_error_text(code));
    return {};
}

Result<FileReader> FileReader::open(std::filesystem::path const& path) {
    HANDLE const file =
        CreateFileW(system_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return error(system_error_text(GetLastError()));
    return FileReader(FileHandle{reinterpret_cast<std::intptr_t>(file)});
}

Result<FileReader> FileReader::open_regular(std::filesystem::path const& path, std::filesystem::path const& root) {
    QL_TRY(HANDLE file, open_regular_handle(path, root));
    return FileReader(FileHandle{reinterpret_cast<std::intptr_t>(file)});
}

FileReader::FileReader(FileReader&& other) noexcept : file_(std::exchange(other.file_, FileHandle{})) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
    if (this != &other) {
        close_file(file_);
        file_ = std::exchange(other.file_, FileHandle{});
    }
    return *this;
}

FileReader::~FileReader() {
    close_file(file_);
}

Result<size_t> FileReader::read(char* buffer, size_t size) {
    // One call, counted in DWORD: at most 1 GiB at a time.
    DWORD const wanted = static_cast<DWORD>(size < (size_t{1} << 30) ? size : (size_t{1} << 30));
    DWORD count = 0;
    if (!ReadFile(handle_of(file_), buffer, wanted, &count, nullptr)) return error(system_error_text(GetLastError()));
    return static_cast<size_t>(count);
}

Result<size_t> FileReader::read_at(uint64_t offset, char* buffer, size_t size) {
    DWORD const wanted = static_cast<DWORD>(size < (size_t{1} << 30) ? size : (size_t{1} << 30));
    DWORD count = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    if (!ReadFile(handle_of(file_), buffer, wanted, &count, &at)) {
        DWORD const code = GetLastError();
        if (code == ERROR_HANDLE_EOF) return size_t{0};
        return error(system_error_text(code));
    }
    return static_cast<size_t>(count);
}

Result<std::unique_ptr<StopRequestWatcher>> StopRequestWatcher::start(std::function<void()> on_first_request) {
    if (g_watching.exchange(true)) return error("A stop-request watcher is already running");
    HANDLE const request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE const stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!request || !stop) {
        std::string const text = system_error_text(GetLastError());
        if (request) CloseHandle(request);
        if (stop) CloseHandle(stop);
        g_watching.store(false);
        return error("Cannot watch for stop requests: " + text);
    }
    return std::unique_ptr<StopRequestWatcher>(
        std::make_unique<Win32StopRequestWatcher>(request, stop, std::move(on_first_request)));
}

}  // namespace ql::platform

namespace ql::platform {

// The HTTP stack on Windows trusts the system's own certificate store; there
// is no bundle file to name.
std::string public_roots_file() {
    return {};
}

}  // namespace ql::platform
