/*
 * Runs the platform layer against the real system: files in temporary directories, shell scripts
 * started as detached programs, signals sent to the process itself. A detached program cannot be
 * waited for, so it reports through a key=value file, which is polled for and parsed into a map.
 * Signal handling, environment and descriptors belong to the whole process, so what a test changes
 * there is put back before the next one runs. The checks that waitpid finds no child hold only
 * while nothing else has left a child of this process behind.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pipe_guard.h"
#include "support/temp_dir.h"

namespace ql::platform {
namespace {

using ql::testing::TempDir;
using namespace std::chrono_literals;

// The interpreter line goes in front of the body, so the kernel can execute the file directly. The
// permissions are replaced, not added to: the owner gets read, write and execute, everyone else
// nothing.
std::filesystem::path write_script(TempDir const& dir, std::filesystem::path const& relative, std::string_view body) {
    auto const path = dir.write(relative, "#!/bin/sh\n" + std::string(body));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// Waits for a file that a detached process writes (it renames it into place
// when complete), or gives up after a few seconds.
std::optional<std::string> wait_for_file(std::filesystem::path const& path) {
    // The steady clock keeps a change of the system time from cutting the wait short or stretching
    // it.
    for (auto const deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (std::filesystem::exists(path)) {
            // Read once, at first sight, with no check for completeness: this is right only
            // because the writer fills another name and renames it.
            std::ifstream in(path);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// "key=value" lines into a map.
std::map<std::string, std::string> read_report(std::string const& text) {
    std::map<std::string, std::string> report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". A line without '=' is
        // dropped, and a repeated key keeps its last value.
        if (auto const equals = line.find('='); equals != std::string::npos)
            report[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return report;
}

// A path's text for the page and for messages: the page takes only Unicode,
// a message shows what it cannot as U+FFFD.
TEST(PathText, UnicodeOnlyForThePageReplacementForMessages) {
    struct Case {
        std::string bytes;
        std::optional<std::string> text;
        std::string display;
    };
    // 0xF6 cannot occur in UTF-8, so that path has no text, and for display the one bad byte
    // becomes one U+FFFD (EF BF BD). The empty path does have a text, the empty string, which
    // differs from nullopt.
    Case const cases[] = {
        {"/opt/emberfall", "/opt/emberfall", "/opt/emberfall"},
        {"/home/j\xc3\xb6rg/Spiele", "/home/j\xc3\xb6rg/Spiele", "/home/j\xc3\xb6rg/Spiele"},
        {"/home/j\xf6rg", std::nullopt, "/home/j\xef\xbf\xbdrg"},
        {"", "", ""},
    };
    for (auto const& c : cases) {
        std::filesystem::path const path(c.bytes);
        EXPECT_EQ(platform::path_text(path), c.text) << c.bytes;
        EXPECT_EQ(platform::path_display_text(path), c.display) << c.bytes;
    }
}

TEST(ExecutablePath, IsThisTestProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path.ok()) << path.error_text();
    EXPECT_TRUE(path->is_absolute());
    // Tied to the name the test binary is built under; renaming the target means changing this
    // too.
    EXPECT_EQ(path->filename(), "platform_test");
    EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

// The game must start as it would from a desktop: in the installation
// directory, with no arguments, our environment, a clean signal state, no
// descriptor of ours, and as nobody's child of ours.
TEST(StartDetachedProcess, StartsTheProgramDetachedInTheWorkingDirectory) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "work");
    // The argument count is saved first because "set --" then replaces the positional parameters
    // with the fields of /proc/PID/stat, where the 4th is the parent and the 6th the session.
    // Splitting at blanks works because the program's name, "game", has none. The last pipeline
    // turns a status line such as "SigBlk:", a tab and digits into "SigBlk=digits", the form
    // read_report takes.
    auto const program = write_script(dir, "system/game", R"sh(
given=$#
read -r stat < /proc/$$/stat
set -- $stat
{
  echo "cwd=$(pwd -P)"
  echo "args=$given"
  echo "marker=$QL_PLATFORM_TEST_MARKER"
  echo "ppid=$4"
  echo "sid=$6"
  if [ -e /proc/$$/fd/47 ]; then echo "leaked=yes"; else echo "leaked=no"; fi
  grep -E '^Sig(Blk|Ign):' /proc/$$/status | tr -d ' \t' | sed 's/:/=/'
} > report.tmp && mv report.tmp report.txt
)sh");

    setenv("QL_PLATFORM_TEST_MARKER", "from the launcher", 1);
    // A descriptor without close-on-exec, as a library might leave one.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The copy made by dup2 never has close-on-exec set, and the fixed number 47 lets the script
    // look for it under /proc.
    ASSERT_EQ(dup2(pipe_fds[1], 47), 47);
    // Signal state the launcher may have set up for itself.
    sigset_t blocked, previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // Blocked and ignored signals both survive an exec, unlike handlers, so the program would
    // inherit them unless the start resets them.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
    auto const previous_hup = signal(SIGHUP, SIG_IGN);

    auto started = start_detached_process(program, dir.path() / "work");

    // Everything is restored before the first assertion on the result, since a failing ASSERT
    // leaves the function and would carry the changed state into later tests.
    signal(SIGHUP, previous_hup);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    close(47);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    unsetenv("QL_PLATFORM_TEST_MARKER");
    ASSERT_TRUE(started.ok()) << started.error_text();

    // Nothing is left for us to reap: the intermediate child is gone already.
    errno = 0;
    // A child still running would give 0 and an unreaped one its pid; only having no child at all
    // gives -1 with ECHILD.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    auto const text = wait_for_file(dir.path() / "work" / "report.txt");
    ASSERT_TRUE(text) << "the program did not run";
    auto report = read_report(*text);
    // The script's "pwd -P" resolves links, so the expected path must be canonical too, in case
    // the temporary directory is reached through a link.
    EXPECT_EQ(report["cwd"], std::filesystem::canonical(dir.path() / "work").string());
    EXPECT_EQ(report["args"], "0");
    EXPECT_EQ(report["marker"], "from the launcher");
    EXPECT_NE(report["ppid"], std::to_string(getpid()));
    EXPECT_NE(report["sid"], std::to_string(getsid(0)));
    EXPECT_EQ(report["leaked"], "no");
    // Both are hexadecimal masks with signal n at bit n-1. An inherited ignored SIGHUP (1) would
    // show as a final 1 in SigIgn.
    EXPECT_EQ(report["SigBlk"], "0000000000000000");
    EXPECT_EQ(report["SigIgn"], "0000000000000000");
}

TEST(StartDetachedProcess, ReportsWhyTheProgramCannotStart) {
    TempDir dir;
    dir.write("system/not-executable", "#!/bin/sh\n");
    // The literal is split so that the E is not taken as a further digit of the \x7f escape; 15 is
    // its full length.
    auto const garbage = dir.write("system/garbage", std::string("\x7f"
                                                                 "ELF?not really",
                                                                 15));
    // Without the execute bit this case would end in "Permission denied" and never reach the check
    // of the file's format.
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir.path() / "system" / "a-folder");
    // A program that can run, so that in its case the working directory is the only thing that can
    // fail.
    auto const script = write_script(dir, "system/fine", "exit 0\n");

    struct Case {
        std::filesystem::path program;
        std::filesystem::path working_dir;
        std::string expected;
    } const cases[] = {
        {dir.path() / "system" / "missing", dir.path(), "No such file or directory"},
        {dir.path() / "system" / "a-folder", dir.path(), "Permission denied"},
        {dir.path() / "system" / "not-executable", dir.path(), "Permission denied"},
        {garbage, dir.path(), "Exec format error"},
        {script, dir.path() / "gone",
         "Cannot enter the working directory " + (dir.path() / "gone").string() + ": No such file or directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.program.string());
        auto started = start_detached_process(c.program, c.working_dir);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error_text(), c.expected);
    }
    // Failed starts must not leave a child to reap either; one check after the loop covers all the
    // cases.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// What a read of one of the launcher's files meets at a name, and what comes
// of it: only a regular file inside the root opens, and nothing waits.
TEST(OpenRegular, OpensOnlyRegularFilesInsideTheRootWithoutWaiting) {
    TempDir dir;
    auto const root = dir.path() / "install";
    dir.write("outside.txt", "outside");
    dir.write("install/store/file.txt", "inside");
    // The root exists only since the write of store/file.txt above, so the links have to come
    // after it.
    std::filesystem::create_symlink(dir.path() / "outside.txt", root / "out.txt");
    std::filesystem::create_symlink(root / "store" / "file.txt", root / "in.txt");
    std::filesystem::create_directory_symlink(root / "store", root / "linked");
    std::filesystem::create_symlink(root / "nowhere", root / "dangling.txt");
    // Opening a pipe for reading normally blocks until a writer appears, which is what the guard
    // below is there to catch.
    ql::testing::make_pipe(root / "pipe");
    struct Case {
        char const* name;
        std::optional<std::string> content;  // nothing: refused with `refusal` leading the error
        char const* refusal;
    } const cases[] = {
        {"store/file.txt", "inside", ""},
        {"in.txt", "inside", ""},
        {"linked/file.txt", "inside", ""},
        {"out.txt", std::nullopt, "a link that leads outside "},
        {"dangling.txt", std::nullopt, "No such file or directory"},
        {"pipe", std::nullopt, "not a regular file"},
        {"store", std::nullopt, "not a regular file"},
        {"absent.txt", std::nullopt, "No such file or directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = ql::testing::finished_within_guard(
            [&] { return ql::platform::FileReader::open_regular(root / c.name, root); }, {root / "pipe"});
        ASSERT_TRUE(opened.has_value()) << "the open did not return";
        ASSERT_EQ(opened->ok(), c.content.has_value()) << (opened->ok() ? "opened" : opened->error_text());
        if (!c.content) {
            // rfind from position 0 is a prefix test, as what follows the fixed words is not
            // compared.
            EXPECT_EQ(opened->error_text().rfind(c.refusal, 0), 0u) << opened->error_text();
            continue;
        }
        char buffer[64];
        auto count = (*opened)->read(buffer, sizeof buffer);
        ASSERT_TRUE(count.ok()) << count.error_text();
        // The buffer is not null-terminated, so the count read sets the length.
        EXPECT_EQ(std::string(buffer, *count), *c.content);
    }
}

TEST(ReplaceFile, ReplacesTheNameAndLeavesNoTemporaryWhenItCannot) {
    TempDir dir;
    dir.write("outside.txt", "outside");
    std::filesystem::create_directories(dir.path() / "install" / "folder.txt");
    std::filesystem::create_symlink(dir.path() / "outside.txt", dir.path() / "install" / "link.txt");

    ASSERT_TRUE(ql::platform::replace_file(dir.path() / "install" / "link.txt", "mine").ok());
    // The link itself has to give way to a regular file; writing through it would have changed
    // outside.txt.
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "install" / "link.txt"));
    EXPECT_EQ(dir.read("install/link.txt"), "mine");
    EXPECT_EQ(dir.read("outside.txt"), "outside");

    auto onto_folder = ql::platform::replace_file(dir.path() / "install" / "folder.txt", "mine");
    EXPECT_FALSE(onto_folder.ok());
    auto into_nothing = ql::platform::replace_file(dir.path() / "absent" / "file.txt", "mine");
    EXPECT_FALSE(into_nothing.ok());
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir.path() / "install"))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order. A leftover temporary would show up as an extra
    // name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder.txt", "link.txt"}));
}

TEST(StopRequestWatcher, FirstRequestCallsBackAndPreviousHandlingReturnsAfterwards) {
    // Ignoring SIGINT first gives the watcher something other than the default to restore, so the
    // check at the end can tell the two apart.
    auto const previous = signal(SIGINT, SIG_IGN);
    // Declared outside the block because the callback uses all three and they must outlive the
    // watcher.
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    {
        auto watcher = StopRequestWatcher::start([&] {
            std::lock_guard lock(mutex);
            ++calls;
            called.notify_all();
        });
        ASSERT_TRUE(watcher.ok()) << watcher.error_text();
        EXPECT_FALSE(StopRequestWatcher::start([] {}).ok()) << "only one watcher at a time";

        // Sent to the process, as a terminal or a service manager does.
        kill(getpid(), SIGTERM);
        // A callback that ran before this lock is not missed, since the wait tests the count
        // first. Being declared after the watcher, the lock is released before the watcher is
        // destroyed, so a callback waiting for the mutex can still finish.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(called.wait_for(lock, 10s, [&] { return calls == 1; }));
    }
    EXPECT_EQ(calls, 1);
    // With a null new action, sigaction only reports the current one.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    signal(SIGINT, previous);
}

TEST(StopRequestWatcher, SecondRequestEndsTheProcessAsTheSignalWould) {
    // The second signal is meant to kill, so it is aimed at a forked child. That child leaves only
    // through _exit, which skips the exit handlers and buffers copied from the test program.
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static std::atomic<bool> first_seen{false};
        auto watcher = StopRequestWatcher::start([] { first_seen = true; });
        if (!watcher.ok()) _exit(3);
        // Two requests of one kind sent at the same moment would merge into
        // one pending signal: the second follows the first's callback.
        kill(getpid(), SIGINT);
        // At most 500 waits of 10 ms, about 5 seconds; exit status 5 then tells a lost first
        // request from a lost second one (4).
        for (int i = 0; i < 500 && !first_seen; ++i) std::this_thread::sleep_for(10ms);
        if (!first_seen) _exit(5);
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(5s);
        _exit(4);  // still alive: the second request was lost
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A process that catches the signal and exits with a status of its own does not pass: the
    // parent must see a death by signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
}  // namespace ql::platform
