// The few operating-system calls the back end makes, one implementation file
// per system (platform_posix.cpp here; a Windows file later).
#pragma once

#include <filesystem>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace ql::platform {

// Full path of the running executable.
Result<std::filesystem::path> executable_path();

// Starts `program` with no arguments in `working_dir`, inheriting the
// environment and standard handles, without waiting for it. The child is
// detached so that it outlives the caller and never becomes a zombie of it.
// The error is the system's text.
Result<void> start_detached_process(std::filesystem::path const& program,
                                    std::filesystem::path const& working_dir);

// Downloaded files carry no permission bits of their own (the file list has
// none to give), so on systems with an execute bit the game's executable is
// given one before it starts: for everyone who may read it. A file that
// someone may already execute is left alone; other systems have nothing to do.
Result<void> allow_execution(std::filesystem::path const& program);

// A file opened for reading only, while other programs may go on reading,
// writing or deleting it. Each read is one system call into the caller's
// buffer: 0 bytes means the end of the file, and every failure, an
// interrupted read included, is reported as it is (nothing is retried).
// Closed when dropped. Errors are the system's text.
class FileReader {
public:
    static Result<FileReader> open(std::filesystem::path const& path);

    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&& other) noexcept;
    FileReader(FileReader const&) = delete;
    FileReader& operator=(FileReader const&) = delete;
    ~FileReader();

    Result<size_t> read(char* buffer, size_t size);

private:
    explicit FileReader(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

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
