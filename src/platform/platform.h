// The few operating-system calls the back end makes, one implementation file
// per system (platform_posix.cpp, platform_win32.cpp).
//
// The seams a second system fills in, and the rules that keep them seams:
// - Paths go to the system only through these functions, which take a
//   std::filesystem::path and convert it inside the implementation file (bytes
//   here, UTF-16 on Windows). Code elsewhere never calls .native(), .c_str()
//   or a C file function on a path; it asks for `path_text` or
//   `path_display_text` when it needs a path as text.
// - An open file is a `FileHandle`: an opaque value that only the
//   implementation files make, use or close (a descriptor here, a HANDLE on
//   Windows).
// - Neutral headers name no system type and include no system header.
// The download run's target file (update/detail) and the envelope's cipher
// (server/detail) are the other per-system files; they follow the same rules.
// The Windows files share platform/win32_text.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ql::platform {

// An open file as the system names it. Both a descriptor and a HANDLE fit an
// intptr_t, and both systems spell "no file" -1 (INVALID_HANDLE_VALUE is
// (HANDLE)-1), so the value is the system's own, never a translation.
struct FileHandle {
    std::intptr_t value = -1;
    bool is_open() const { return value != -1; }
};

// The path as UTF-8 text, or nothing when the system's name for it is no
// valid Unicode (a byte string that is not UTF-8 here).
std::optional<std::string> path_text(std::filesystem::path const& path);

// The path as text for a message: what cannot be shown becomes U+FFFD.
std::string path_display_text(std::filesystem::path const& path);

// Full path of the running executable.
Result<std::filesystem::path> executable_path();

// Starts `program` with no arguments in `working_dir`, inheriting the
// environment and standard handles, without waiting for it. The child is
// detached so that it outlives the caller and never becomes a zombie of it.
// The error is the system's text.
Result<void> start_detached_process(std::filesystem::path const& program, std::filesystem::path const& working_dir);

// Downloaded files carry no permission bits of their own (the file list has
// none to give), so on systems with an execute bit the game's executable is
// given one before it starts: for everyone who may read it. A file that
// someone may already execute is left alone; other systems have nothing to do.
// Only a regular file that lies inside `root` (opened as `FileReader::
// open_regular` opens it) is changed, through the opened file: a link to a
// file elsewhere never makes that file executable.
Result<void> allow_execution(std::filesystem::path const& program, std::filesystem::path const& root);

// Replaces whatever is at `path` (a file, a link, a pipe) with a new regular
// file holding `content`: written under a fresh temporary name beside it,
// then renamed over the name. Nothing is ever written through a link or into
// a special file standing at `path`. The error is the system's text.
Result<void> replace_file(std::filesystem::path const& path, std::string_view content);

// The bytes an unprivileged program may still write on the file system that
// holds `path` (an existing folder or file). The error is the system's text.
Result<uint64_t> free_space(std::filesystem::path const& path);

// What a folder holds, one entry per name ("." and ".." left out), in no
// particular order. A link is reported as a link, never followed; its size
// and time are the link's own. Sizes are those of files (0 for the rest).
// Names of any length work, on Windows too (the standard library's iterator
// there lists some other folder once a path passes 260 characters). The
// error is the system's text.
enum class EntryKind { File, Folder, Link, Other };
struct FolderEntry {
    std::filesystem::path name;  // the entry's own name, without its folder
    EntryKind kind = EntryKind::Other;
    uint64_t size = 0;
    std::filesystem::file_time_type modified{};
};
Result<std::vector<FolderEntry>> list_folder(std::filesystem::path const& folder);

// What stands at `path` itself (a final link not followed), as `list_folder`
// would report it, or nothing when nothing does. The error is the system's
// text for anything but a missing name.
Result<std::optional<FolderEntry>> entry_at(std::filesystem::path const& path);

// Creates `folder` and every missing folder above it; an existing folder is
// fine. The error is the system's text.
Result<void> create_folders(std::filesystem::path const& folder);

// Why the system refused to change a file, where the caller may act on it.
// InUse: another program holds the file. On Windows that is a sharing or
// lock violation, or access denied on a file that is neither a folder nor
// read-only (a running program, the game, a virus scanner that opens every
// new file for a moment); here EBUSY or ETXTBSY. Such a refusal may pass by
// itself, so the download run tries again for a while. Other: the rest.
enum class RefusalCause { InUse, Other };

// Removes the file, link or empty folder at `path` (a link itself, never what
// it leads to). The error is the system's text; `cause`, when given,
// receives why it failed.
Result<void> remove_entry(std::filesystem::path const& path, RefusalCause* cause = nullptr);

// Renames `from` to `to`, replacing a file or link at `to`. The error is the
// system's text; `cause`, when given, receives why it failed.
Result<void> rename_entry(std::filesystem::path const& from, std::filesystem::path const& to,
                          RefusalCause* cause = nullptr);

// Whether a rename could replace the file at `path` now, asked the way the
// rename needs it. On Windows, which replaces no file that any program has
// open or runs, the file is opened with delete and write access and no
// sharing, then closed at once: that fails exactly while another program
// holds it (InUse in `cause`). Here a rename replaces a file whatever holds
// it, and nothing is opened. A missing file passes. The error is the
// system's text.
Result<void> check_replaceable(std::filesystem::path const& path, RefusalCause* cause = nullptr);

// Whether `first` and `second` name one and the same file (on Windows its
// volume and file index, here its device and inode), links followed; false
// when either is missing. The error is the system's text.
Result<bool> same_file(std::filesystem::path const& first, std::filesystem::path const& second);

// Gives the file at `path` the modification time `time`. The error is the
// system's text.
Result<void> set_modified(std::filesystem::path const& path, std::filesystem::file_time_type time);

// A file opened for reading only, while other programs may go on reading,
// writing or deleting it. Each read is one system call into the caller's
// buffer: 0 bytes means the end of the file, and every failure, an
// interrupted read included, is reported as it is (nothing is retried).
// Closed when dropped. Errors are the system's text.
class FileReader {
public:
    static Result<FileReader> open(std::filesystem::path const& path);

    // Opens `path` only when it is a regular file inside `root`, and never
    // waits for anything: a pipe, socket or device at `path` is refused
    // rather than opened for a read that would block, and a final link is
    // followed only when what it leads to lies inside `root` (both resolved).
    // Links among the folders above the file are followed as usual: a folder
    // the player moved elsewhere and linked back keeps working.
    static Result<FileReader> open_regular(std::filesystem::path const& path, std::filesystem::path const& root);

    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&& other) noexcept;
    FileReader(FileReader const&) = delete;
    FileReader& operator=(FileReader const&) = delete;
    ~FileReader();

    Result<size_t> read(char* buffer, size_t size);
    // One read at `offset`, whatever the position of `read`: 0 bytes at or
    // past the end. Same rules as `read`.
    Result<size_t> read_at(uint64_t offset, char* buffer, size_t size);

private:
    explicit FileReader(FileHandle file) : file_(file) {}
    FileHandle file_;
};

// The program's arguments as UTF-8 text, its own name first: main's bytes as
// they are here, wmain's UTF-16 converted on Windows (an unpaired surrogate
// becomes U+FFFD).
#ifdef _WIN32
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);
#else
std::vector<std::string> utf8_arguments(int argc, char** argv);
#endif

// Watches for requests to stop the process from outside (a terminal's Ctrl+C,
// a service manager's stop; SIGINT and SIGTERM here). The first request calls
// `on_first_request` on the watcher's own thread; a second one ends the
// process as the request itself would have. While no watcher lives, a request
// ends the process at once as usual. At most one watcher at a time; start and
// destroy it on the same thread, preferably before the program starts its
// other threads (they then leave the requests to the watcher's thread).
class StopRequestWatcher {
public:
    static Result<std::unique_ptr<StopRequestWatcher>> start(std::function<void()> on_first_request);
    virtual ~StopRequestWatcher() = default;

protected:
    StopRequestWatcher() = default;
};

}  // namespace ql::platform

namespace ql::platform {

// The PEM bundle of the public web root authorities that the HTTP client
// trusts when no CA bundle is configured (on Debian, the ca-certificates
// package's copy of the Mozilla list). Empty on Windows, whose HTTP stack
// trusts the system's own certificate store.
std::string public_roots_file();

}  // namespace ql::platform
