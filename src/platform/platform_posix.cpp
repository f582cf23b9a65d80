// The operating-system calls of platform.h for Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "platform/platform.h"

extern char** environ;

namespace ql::platform {
namespace {

std::string system_text(int code) {
    return std::generic_category().message(code);
}

// What a child that could not become the requested program writes into the
// report pipe before it exits. Nothing arrives when exec succeeded: the pipe's
// write end is closed on exec.
struct ChildFailure {
    enum class Step : int { Fork, EnterWorkingDir, Exec } step;
    int code;
};

// Async-signal-safe: runs between fork and exec.
void report_child_failure(int report_fd, ChildFailure::Step step) {
    ChildFailure const failure{step, errno};
    ssize_t ignored = write(report_fd, &failure, sizeof failure);
    (void)ignored;  // the parent reads a short report as "started"; nothing better to do here
}

// Async-signal-safe: marks every descriptor from 3 up as close-on-exec, so
// that the new program inherits only standard input, output and error (and
// nothing that keeps one of our pipes or sockets open for its whole life).
void close_other_descriptors_on_exec(int descriptor_limit) {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    for (int fd = 3; fd < descriptor_limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Async-signal-safe: the new program starts with default signal handling and
// nothing blocked, whatever the launcher had set up for itself.
void reset_signal_state() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        sigaction(signal_number, &default_action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP
    sigset_t nothing;
    sigemptyset(&nothing);
    sigprocmask(SIG_SETMASK, &nothing, nullptr);
}

// Starts argv[0] with `arguments` in `working_dir` as a grandchild in a
// session of its own: the intermediate child exits at once and is reaped
// here, so the program is adopted by init (no zombie of ours, and a Ctrl+C in
// our terminal does not reach it). Failures up to and including exec come
// back through a close-on-exec pipe.
Result<void> spawn_detached(std::vector<std::string> const& arguments, std::filesystem::path const& working_dir) {
    // Everything the children need is prepared before fork: after it, in a
    // process with other threads, only async-signal-safe calls are allowed.
    std::vector<char*> argv;
    for (auto const& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::string const directory = working_dir.native();
    long const open_max = sysconf(_SC_OPEN_MAX);
    int const descriptor_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return error(system_text(errno));

    pid_t const intermediate = fork();
    if (intermediate < 0) {
        int const code = errno;
        close(report[0]);
        close(report[1]);
        return error(system_text(code));
    }
    if (intermediate == 0) {
        close(report[0]);
        setsid();
        pid_t const program = fork();
        if (program < 0) {
            report_child_failure(report[1], ChildFailure::Step::Fork);
            _exit(127);
        }
        if (program > 0) _exit(0);
        reset_signal_state();
        if (chdir(directory.c_str()) != 0) {
            report_child_failure(report[1], ChildFailure::Step::EnterWorkingDir);
            _exit(127);
        }
        close_other_descriptors_on_exec(descriptor_limit);
        execve(argv[0], argv.data(), environ);
        report_child_failure(report[1], ChildFailure::Step::Exec);
        _exit(127);
    }

    close(report[1]);
    int status = 0;
    while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    ChildFailure failure{};
    size_t received = 0;
    while (received < sizeof failure) {
        ssize_t const count = read(report[0], reinterpret_cast<char*>(&failure) + received, sizeof failure - received);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        received += static_cast<size_t>(count);
    }
    close(report[0]);
    if (received < sizeof failure) return {};  // the pipe closed on exec: the program is running
    switch (failure.step) {
        case ChildFailure::Step::EnterWorkingDir:
            return error("Cannot enter the working directory " + directory + ": " + system_text(failure.code));
        case ChildFailure::Step::Fork:
        case ChildFailure::Step::Exec:
            break;
    }
    return error(system_text(failure.code));
}

// The stop-request watcher. SIGINT and SIGTERM are blocked in the thread
// that starts it (and so in every thread that one starts afterwards) and taken
// synchronously by the watcher's thread with sigwait: no work in signal
// context, and no reliance on a handler running in a thread that sits in a
// blocking call (some runtimes, ThreadSanitizer's among them, defer handlers
// until the thread next calls into them). A thread that was already running
// and does not block the signals gets them through a handler that only
// forwards them to the watcher's thread.
std::atomic<bool> g_watching{false};
pthread_t g_watcher_thread;

extern "C" void forward_stop_signal(int signal_number) {
    int const saved_errno = errno;
    pthread_kill(g_watcher_thread, signal_number);
    errno = saved_errno;
}

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

class PosixStopRequestWatcher final : public StopRequestWatcher {
public:
    explicit PosixStopRequestWatcher(std::function<void()> on_first_request) {
        sigset_t const signals = stop_signals();
        pthread_sigmask(SIG_BLOCK, &signals, &previous_mask_);
        thread_ = std::thread([this, callback = std::move(on_first_request)] { watch(callback); });
        g_watcher_thread = thread_.native_handle();
        struct sigaction forward {};
        forward.sa_handler = forward_stop_signal;
        forward.sa_mask = signals;
        forward.sa_flags = SA_RESTART;
        sigaction(SIGINT, &forward, &previous_interrupt_);
        sigaction(SIGTERM, &forward, &previous_terminate_);
    }

    ~PosixStopRequestWatcher() override {
        sigaction(SIGINT, &previous_interrupt_, nullptr);
        sigaction(SIGTERM, &previous_terminate_, nullptr);
        // Wakes the watcher's sigwait; the flag tells it this one is not a request.
        stopping_.store(true);
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
        g_watching.store(false);
    }

private:
    void watch(std::function<void()> const& on_first_request) {
        sigset_t const signals = stop_signals();
        unsigned requests = 0;
        while (true) {
            int signal_number = 0;
            if (sigwait(&signals, &signal_number) != 0) continue;
            if (stopping_.load()) return;
            if (++requests >= 2) end_process_by(signal_number);
            try {
                on_first_request();
            } catch (...) {
                // Nothing may escape the watcher's thread; the request is then simply not acted on.
            }
        }
    }

    // The second request: the process ends the way the signal would have
    // ended it without the watcher.
    [[noreturn]] static void end_process_by(int signal_number) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        sigaction(signal_number, &default_action, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_number);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(signal_number);
        _exit(128 + signal_number);  // not reached: the signal's default action ends the process
    }

    std::atomic<bool> stopping_{false};
    struct sigaction previous_interrupt_ {};
    struct sigaction previous_terminate_ {};
    sigset_t previous_mask_{};
    std::thread thread_;
};

}  // namespace

Result<std::filesystem::path> executable_path() {
    std::error_code failure;
    auto path = std::filesystem::read_symlink("/proc/self/exe", failure);
    if (failure) return error("Cannot read the path of the running executable: " + failure.message());
    return path;
}

Result<void> start_detached_process(std::filesystem::path const& program, std::filesystem::path const& working_dir) {
    return spawn_detached({program.native()}, working_dir);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> path_text(std::filesystem::path const& path) {
    // A path is the system's byte string here; it is text only when UTF-8.
    if (!is_valid_utf8(path.native())) return std::nullopt;
    return path.native();
}

std::string path_display_text(std::filesystem::path const& path) {
    return to_display_text(path.native());
}

namespace {

int descriptor_of(FileHandle file) {
    return static_cast<int>(file.value);
}

void close_file(FileHandle& file) {
    if (file.is_open()) ::close(descriptor_of(std::exchange(file, FileHandle{})));
}

bool lies_within(std::filesystem::path const& inner, std::filesystem::path const& outer) {
    auto const mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return mismatch.first == outer.end();
}

// The path with every link resolved, as the system sees it now.
Result<std::filesystem::path> resolved_path(std::filesystem::path const& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return error(system_text(errno));
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
}

int open_without_waiting(std::filesystem::path const& path) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// A descriptor for reading `path` when it is a regular file inside `root`.
// O_NONBLOCK makes opening a pipe return at once (it is then refused by its
// type); O_NOFOLLOW stops at a final link, which is followed only after its
// target has been resolved and found inside `root`. The descriptor is
// switched back to blocking reads, which regular files ignore anyway.
Result<int> open_regular_descriptor(std::filesystem::path const& path, std::filesystem::path const& root) {
    int descriptor = open_without_waiting(path);
    if (descriptor < 0 && errno == ELOOP) {
        QL_TRY(std::filesystem::path target, resolved_path(path));
        QL_TRY(std::filesystem::path resolved_root, resolved_path(root));
        if (!lies_within(target, resolved_root))
            return error("a link that leads outside " + to_display_text(resolved_root.native()));
        descriptor = open_without_waiting(target);
    }
    if (descriptor < 0) return error(system_text(errno));
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        int const code = errno;
        ::close(descriptor);
        return error(system_text(code));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return error("not a regular file");
    }
    int const flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    return descriptor;
}

Result<void> write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return error(system_text(errno));
        }
        if (written == 0) return error("the file accepted no more bytes");
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

}  // namespace

Result<FileReader> FileReader::open(std::filesystem::path const& path) {
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return error(system_text(errno));
    return FileReader(FileHandle{descriptor});
}

Result<FileReader> FileReader::open_regular(std::filesystem::path const& path, std::filesystem::path const& root) {
    QL_TRY(int descriptor, open_regular_descriptor(path, root));
    return FileReader(FileHandle{descriptor});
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
    ssize_t const count = ::read(descriptor_of(file_), buffer, size);
    if (count < 0) return error(system_text(errno));
    return static_cast<size_t>(count);
}

Result<size_t> FileReader::read_at(uint64_t offset, char* buffer, size_t size) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
    ssize_t const count = ::pread(descriptor_of(file_), buffer, size, static_cast<off_t>(offset));
    if (count < 0) return error(system_text(errno));
    return static_cast<size_t>(count);
}

Result<uint64_t> free_space(std::filesystem::path const& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) return error(std::system_category().message(errno));
    return static_cast<uint64_t>(status.f_bavail) * static_cast<uint64_t>(status.f_frsize);
}

namespace {

std::string errno_text() {
    return std::system_category().message(errno);
}

FolderEntry entry_of(struct stat const& status) {
    FolderEntry entry;
    if (S_ISREG(status.st_mode))
        entry.kind = EntryKind::File;
    else if (S_ISDIR(status.st_mode))
        entry.kind = EntryKind::Folder;
    else if (S_ISLNK(status.st_mode))
        entry.kind = EntryKind::Link;
    if (entry.kind == EntryKind::File) entry.size = static_cast<uint64_t>(status.st_size);
    auto const since_epoch =
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec);
    entry.modified = std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
        std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch)));
    return entry;
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(std::filesystem::path const& folder) {
    DIR* stream = ::opendir(folder.c_str());
    if (stream == nullptr) return error(errno_text());
    std::vector<FolderEntry> entries;
    std::optional<std::string> failure;
    for (;;) {
        errno = 0;
        dirent const* item = ::readdir(stream);
        if (item == nullptr) {
            if (errno != 0) failure = errno_text();
            break;
        }
        std::string_view const name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(::dirfd(stream), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since it was listed
            failure = errno_text();
            break;
        }
        FolderEntry entry = entry_of(status);
        entry.name = std::filesystem::path(std::string(name));
        entries.push_back(std::move(entry));
    }
    ::closedir(stream);
    if (failure) return error(std::move(*failure));
    return entries;
}

Result<std::optional<FolderEntry>> entry_at(std::filesystem::path const& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<FolderEntry>();
        return error(errno_text());
    }
    FolderEntry entry = entry_of(status);
    entry.name = path.filename();
    return std::optional<FolderEntry>(std::move(entry));
}

Result<void> create_folders(std::filesystem::path const& folder) {
    std::error_code failure;
    std::filesystem::create_directories(folder, failure);
    if (failure) return error(failure.message());
    return {};
}

// Another program holds the name: a mount point (EBUSY) or, for a call
// that would write into a running program, ETXTBSY.
RefusalCause refusal_cause(int code) {
    return code == EBUSY || code == ETXTBSY ? RefusalCause::InUse : RefusalCause::Other;
}

Result<void> remove_entry(std::filesystem::path const& path, RefusalCause* cause) {
    if (cause) *cause = RefusalCause::Other;
    // unlink for a file or link, rmdir for a folder; a missing name fails.
    if (std::remove(path.c_str()) != 0) {
        int const code = errno;
        if (cause) *cause = refusal_cause(code);
        return error(system_text(code));
    }
    return {};
}

Result<void> rename_entry(std::filesystem::path const& from, std::filesystem::path const& to, RefusalCause* cause) {
    if (cause) *cause = RefusalCause::Other;
    // rename replaces a file that another program has open, or runs: that
    // program keeps reading the file it opened, and the name leads to the
    // new one.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        int const code = errno;
        if (cause) *cause = refusal_cause(code);
        return error(std::system_category().message(code));
    }
    return {};
}

Result<void> check_replaceable(std::filesystem::path const&, RefusalCause* cause) {
    // A rename replaces a file whatever holds it here: nothing to ask.
    if (cause) *cause = RefusalCause::Other;
    return {};
}

Result<bool> same_file(std::filesystem::path const& first, std::filesystem::path const& second) {
    struct stat first_status {};
    struct stat second_status {};
    for (auto [path, status] : {std::pair{&first, &first_status}, std::pair{&second, &second_status}}) {
        if (::stat(path->c_str(), status) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return false;
            return error(errno_text());
        }
    }
    return first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino;
}

Result<void> set_modified(std::filesystem::path const& path, std::filesystem::file_time_type time) {
    std::error_code failure;
    std::filesystem::last_write_time(path, time, failure);
    if (failure) return error(failure.message());
    return {};
}

Result<void> allow_execution(std::filesystem::path const& program, std::filesystem::path const& root) {
    // The mode is read and changed through the opened file, so a name swapped
    // for a link in between changes nothing outside `root`.
    QL_TRY(int descriptor, open_regular_descriptor(program, root));
    FileHandle file{descriptor};
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        int const code = errno;
        close_file(file);
        return error(system_text(code));
    }
    if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
        close_file(file);
        return {};
    }
    // Read permission bits shifted onto the execute bits of the same class.
    mode_t const executable = status.st_mode | ((status.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
    int const changed = fchmod(descriptor, executable & 07777);
    int const code = errno;
    close_file(file);
    if (changed != 0) return error(system_text(code));
    return {};
}

Result<void> replace_file(std::filesystem::path const& path, std::string_view content) {
    // O_EXCL | O_NOFOLLOW: the temporary name is always a new file of ours,
    // whatever someone placed there before.
    std::random_device entropy;
    std::filesystem::path temporary;
    int descriptor = -1;
    for (int attempt = 0; attempt < 16 && descriptor < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", entropy(), entropy());
        temporary = path.parent_path() / ("." + path.filename().native() + suffix);
        descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno != EEXIST && errno != EINTR) return error(system_text(errno));
    }
    if (descriptor < 0) return error(system_text(EEXIST));
    auto written = write_all(descriptor, content);
    int const closed = ::close(descriptor);
    if (written.ok() && closed != 0) written = error(system_text(errno));
    if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) written = error(system_text(errno));
    if (!written.ok()) ::unlink(temporary.c_str());
    return written;
}

Result<std::unique_ptr<StopRequestWatcher>> StopRequestWatcher::start(std::function<void()> on_first_request) {
    if (g_watching.exchange(true)) return error("A stop-request watcher is already running");
    return std::unique_ptr<StopRequestWatcher>(std::make_unique<PosixStopRequestWatcher>(std::move(on_first_request)));
}

}  // namespace ql::platform

namespace ql::platform {

std::string public_roots_file() {
    return QL_PUBLIC_ROOTS_FILE;
}

}  // namespace ql::platform
