// The Windows implementation of platform.h: UTF-16 names at every call, long
// names, share modes, the detached start through CreateProcessW.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace ql::platform {
namespace {

using ql::testing::TempDir;
using namespace std::chrono_literals;

// Waits for a file that a detached process renames into place when complete;
// nothing after a generous guard.
std::optional<std::string> wait_for_file(std::filesystem::path const& path) {
    // Bounds the wait at 30 seconds of the steady clock, checking every 10 ms.
    for (auto const deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if (std::filesystem::exists(path)) {
            // Binary mode keeps the bytes as the program wrote them, without the translation of
            // line ends that text mode does on Windows.
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The key ends at the first '=', so a command line that itself contains '=' stays whole. Looking
// up a key that was not reported gives an empty string, which then fails the comparison.
std::map<std::string, std::string> read_report(std::string const& text) {
    std::map<std::string, std::string> report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (auto const equals = line.find('='); equals != std::string::npos)
            report[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return report;
}

// The child is looked for beside the test program, whatever the current directory is. If the own
// path cannot be found, the bare name is left, relative to the current directory.
std::filesystem::path child_program() {
    auto const self = executable_path();
    return self.ok() ? self->parent_path() / QL_TEST_CHILD : std::filesystem::path(QL_TEST_CHILD);
}

// A folder name far past the classic 260-character limit.
std::filesystem::path long_relative_folder() {
    std::filesystem::path folder = "long";
    // Twelve parts of 28 characters, each with a separator, plus "long" make 12 * 29 + 4 = 352
    // characters. Each part alone stays well below the 255 a single name may have.
    for (int i = 0; i < 12; ++i) folder /= "a-folder-name-of-some-length";
    return folder;
}

TEST(PathText, UnicodeOnlyForThePageReplacementForMessages) {
    // Windows names are sequences of 16-bit units, so half of a surrogate pair can stand alone in
    // one; it has no UTF-8 form, hence no text, and is displayed as U+FFFD. A proper pair becomes
    // one four-byte sequence. The literals are split before a "b" because it would otherwise count
    // as another hex digit of the escape.
    struct Case {
        char const* name;
        std::wstring native;
        std::optional<std::string> text;
        std::string display;
    } const cases[] = {
        {"ASCII", L"C:\\Games\\Emberfall", "C:\\Games\\Emberfall", "C:\\Games\\Emberfall"},
        {"non-ASCII and a pair of surrogates", L"C:\\Spiele\\\u00fcber\\\U0001F525.pak",
         "C:\\Spiele\\\xC3\xBC"
         "ber\\\xF0\x9F\x94\xA5.pak",
         "C:\\Spiele\\\xC3\xBC"
         "ber\\\xF0\x9F\x94\xA5.pak"},
        {"unpaired high surrogate", std::wstring(L"C:\\a") + wchar_t(0xD800) + L"b", std::nullopt,
         "C:\\a\xEF\xBF\xBD"
         "b"},
        {"unpaired low surrogate at the end", std::wstring(L"x") + wchar_t(0xDC00), std::nullopt, "x\xEF\xBF\xBD"},
    };
    for (auto const& c : cases) {
        // Traced by a plain name, since the native strings are wide and may not be valid text.
        SCOPED_TRACE(c.name);
        std::filesystem::path const path(c.native);
        EXPECT_EQ(path_text(path), c.text);
        EXPECT_EQ(path_display_text(path), c.display);
    }
}

TEST(ExecutablePath, IsThisTestProgram) {
    auto const path = executable_path();
    ASSERT_TRUE(path.ok()) << path.error_text();
    EXPECT_EQ(path->filename(), "platform_test.exe");
    EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

TEST(StartDetachedProcess, StartsTheProgramInTheWorkingDirectoryWithOurEnvironment) {
    TempDir dir;
    struct Case {
        char const* name;
        std::filesystem::path folder;
    } const cases[] = {
        {"plain folder", "game"},
        {"spaces and non-ASCII", std::filesystem::path(L"Mes Jeux/\u00c9mberfall \u65e5\u672c")},
    };
    // Set in this process, so the program sees it only if the start passes our environment on.
    SetEnvironmentVariableW(L"QL_PLATFORM_TEST_MARKER", L"from the launcher");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const folder = dir.path() / c.folder;
        std::filesystem::create_directories(folder / "system");
        auto const program = folder / "system" / "the game.exe";
        // Each case has a folder of its own, so the copy never meets an existing file, which
        // copy_file would refuse.
        std::filesystem::copy_file(child_program(), program);

        auto const started = start_detached_process(program, folder);
        ASSERT_TRUE(started.ok()) << started.error_text();
        // The start returns without waiting for the program, so the report has to be polled for.
        // With no hold.txt in the folder, the program writes it right away.
        auto const report_text = wait_for_file(folder / "report.txt");
        ASSERT_TRUE(report_text) << "the program wrote no report";
        auto report = read_report(*report_text);
        // The report is UTF-8. Going through u8string makes the path decode it as such; a plain
        // char string would be read in the system's code page. The expected side needs
        // make_preferred because the case spells its folder with a forward slash, while Windows
        // reports backslashes.
        EXPECT_EQ(std::filesystem::path(std::u8string(report["cwd"].begin(), report["cwd"].end())),
                  std::filesystem::path(folder).make_preferred());
        EXPECT_EQ(report["marker"], "from the launcher");
        // The program's path, quoted as one argument despite its spaces.
        std::string const quoted = "\"" + *path_text(std::filesystem::path(program).make_preferred()) + "\"";
        // Only the start of the command line is compared; whatever follows the quoted path is left
        // open.
        EXPECT_EQ(report["command_line"].substr(0, quoted.size()), quoted);
    }
    // A null value removes the variable, so later tests do not see it.
    SetEnvironmentVariableW(L"QL_PLATFORM_TEST_MARKER", nullptr);
}

// The game goes on after the launcher that started it has ended: the stand-in
// launcher starts it and exits; only then is the game let go to write its report.
TEST(StartDetachedProcess, TheProgramOutlivesItsStarter) {
    TempDir dir;
    auto const folder = dir.path() / std::filesystem::path(L"Jeux \u00e0 part");
    std::filesystem::create_directories(folder / "system");
    auto const game = folder / "system" / "ef.exe";
    std::filesystem::copy_file(child_program(), game);
    // Must exist before the starter runs: a game that finds no hold.txt reports at once, and the
    // test could not show that it outlived anything.
    auto const hold = dir.write(folder / "hold.txt", "");

    // The child acts as the launcher only when its command line splits into exactly four
    // arguments: itself, start, PROGRAM and DIR. The quotes keep paths with spaces in one piece.
    std::wstring command_line = L"\"" + child_program().wstring() + L"\" start \"" +
                                std::filesystem::path(game).make_preferred().wstring() + L"\" \"" +
                                std::filesystem::path(folder).make_preferred().wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION starter{};
    // CreateProcessW may write into the command line, so it gets the buffer of a non-const string.
    // With no application name given, the quoted first argument names the program to run.
    ASSERT_TRUE(
        CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &starter));
    // Closing this handle does not affect the running thread; only the process handle is needed,
    // for the wait and the exit status.
    CloseHandle(starter.hThread);
    ASSERT_EQ(WaitForSingleObject(starter.hProcess, 60000), WAIT_OBJECT_0) << "the starter did not end";
    // The child never returns 99, so a status that could not be read does not pass for success.
    DWORD starter_status = 99;
    GetExitCodeProcess(starter.hProcess, &starter_status);
    CloseHandle(starter.hProcess);
    ASSERT_EQ(starter_status, 0u) << "the starter could not start the game";

    // Checked after the starter has ended and before the hold is lifted, so a report found later
    // was written by a game without its starter. The game gives up on the hold by itself after 60
    // seconds.
    EXPECT_FALSE(std::filesystem::exists(folder / "report.txt")) << "the game did not wait for its hold";
    std::filesystem::remove(hold);
    auto const report_text = wait_for_file(folder / "report.txt");
    ASSERT_TRUE(report_text) << "the game did not outlive its starter";
    auto report = read_report(*report_text);
    EXPECT_EQ(std::filesystem::path(std::u8string(report["cwd"].begin(), report["cwd"].end())),
              std::filesystem::path(folder).make_preferred());
}

TEST(StartDetachedProcess, ReportsWhyTheProgramCannotStart) {
    TempDir dir;
    std::filesystem::copy_file(child_program(), dir.path() / "game.exe");
    dir.write("not a program.exe", "plain text, no executable");

    auto const missing_program = start_detached_process(dir.path() / "absent.exe", dir.path());
    ASSERT_FALSE(missing_program.ok());
    // The system's wording depends on the Windows language, so only the presence of a text is
    // checked.
    EXPECT_FALSE(missing_program.error_text().empty());

    auto const not_a_program = start_detached_process(dir.path() / "not a program.exe", dir.path());
    ASSERT_FALSE(not_a_program.ok());
    EXPECT_FALSE(not_a_program.error_text().empty());

    auto const missing_folder = dir.path() / "no such folder";
    auto const no_directory = start_detached_process(dir.path() / "game.exe", missing_folder);
    ASSERT_FALSE(no_directory.ok());
    // The words up to the colon are the platform layer's own and fixed; the size check below makes
    // sure that a reason follows them.
    std::string const prefix = "Cannot enter the working directory " + path_display_text(missing_folder) + ": ";
    EXPECT_EQ(no_directory.error_text().substr(0, prefix.size()), prefix);
    EXPECT_GT(no_directory.error_text().size(), prefix.size());
}

TEST(AllowExecution, NothingToDoForAFileThatExistsAnErrorForOneThatDoesNot) {
    TempDir dir;
    // Windows has no execute permission bit to set, so an existing file succeeds whatever it
    // contains.
    EXPECT_TRUE(allow_execution(dir.write("ef.exe", "MZ")).ok());
    auto const missing = allow_execution(dir.path() / "absent.exe");
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error_text().empty());
}

// Reads the whole file through a FileReader, in small reads.
std::optional<std::string> read_through(FileReader& reader) {
    std::string content;
    // Smaller than the contents used here, so that reads have to continue where the last one
    // stopped: "published bytes" has 15 bytes and needs at least three reads, then one returning 0
    // for the end.
    char buffer[7];
    for (;;) {
        auto const count = reader.read(buffer, sizeof buffer);
        // A failed read discards what was gathered; nullopt cannot be confused with an empty file,
        // which gives "".
        if (!count.ok()) return std::nullopt;
        if (*count == 0) return content;
        content.append(buffer, *count);
    }
}

TEST(FileReader, ReadsWhileOthersWriteAndMayDeleteTheFile) {
    TempDir dir;
    auto const path = dir.write(std::filesystem::path(L"donn\u00e9es.pak"), "published bytes");
    // Another program holds the file open for writing, sharing only reading
    // and writing, as a game patcher might.
    HANDLE const writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // Windows checks sharing both ways: the reader has to tolerate the writer's write access, and
    // may not ask for delete access, which the writer does not share.
    auto reader = FileReader::open(path);
    ASSERT_TRUE(reader.ok()) << reader.error_text();
    EXPECT_EQ(read_through(*reader), "published bytes");
    // The writer does not share deletion, so while it is open the rename below would fail because
    // of it and say nothing about the reader.
    CloseHandle(writer);

    // While the reader is open, the file can still be renamed and deleted.
    auto second = FileReader::open(path);
    ASSERT_TRUE(second.ok()) << second.error_text();
    std::error_code failure;
    // Renaming and deleting need every open handle to share deletion, and both readers are still
    // open here. The error_code overloads report a refusal as a failed expectation instead of
    // throwing.
    std::filesystem::rename(path, dir.path() / "renamed.pak", failure);
    EXPECT_FALSE(failure) << failure.message();
    std::filesystem::remove(dir.path() / "renamed.pak", failure);
    EXPECT_FALSE(failure) << failure.message();
}

TEST(FileReader, OpensNamesPastTheClassicLimitAndFailsWithTheSystemText) {
    TempDir dir;
    auto const folder = dir.path() / long_relative_folder();
    // Makes sure the path really is past the limit, should the folder helper ever be shortened.
    ASSERT_GT(folder.native().size(), 260u);
    std::filesystem::create_directories(folder);
    auto const path = folder / "data.pak";
    {
        // The enclosing block closes the stream, and so flushes it, before the reader opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        out << "far down";
    }
    auto reader = FileReader::open(path);
    ASSERT_TRUE(reader.ok()) << reader.error_text();
    EXPECT_EQ(read_through(*reader), "far down");

    struct Case {
        char const* name;
        std::filesystem::path path;
    } const cases[] = {
        {"missing file", dir.path() / "absent.pak"},
        {"a folder", dir.path()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder has to fail at the open already, not at the first read.
        auto const failed = FileReader::open(c.path);
        ASSERT_FALSE(failed.ok());
        EXPECT_FALSE(failed.error_text().empty());
    }
}

TEST(FileReader, FileHeldWithoutSharingCannotBeOpened) {
    TempDir dir;
    auto const path = dir.write("locked.pak", "locked");
    HANDLE const holder =
        CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    auto const reader = FileReader::open(path);
    // Closed before the assertions, so that a failing one does not leave the file locked when the
    // temporary directory is removed.
    CloseHandle(holder);
    ASSERT_FALSE(reader.ok());
    EXPECT_FALSE(reader.error_text().empty());
    // The same open works once the holder is gone, which shows that the lock alone caused the
    // refusal.
    EXPECT_TRUE(FileReader::open(path).ok());
}

// Ctrl+C pressed twice on the console of a program with a watcher: the first
// press calls back, the second ends the program as Ctrl+C does. The program
// gets a console of its own, so the presses reach nobody else.
TEST(StopRequestWatcher, FirstCtrlCCallsBackSecondEndsTheProcess) {
    TempDir dir;
    std::wstring command_line = L"\"" + child_program().wstring() + L"\" watch";
    // The program runs in this directory and writes first-request.txt there, which is how its
    // callback becomes visible from outside.
    std::wstring const directory = dir.path().wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION watcher{};
    ASSERT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                               directory.c_str(), &startup, &watcher));
    CloseHandle(watcher.hThread);
    ASSERT_EQ(WaitForSingleObject(watcher.hProcess, 60000), WAIT_OBJECT_0) << "the program did not end";
    DWORD status = 0;
    GetExitCodeProcess(watcher.hProcess, &status);
    CloseHandle(watcher.hProcess);
    // Status 0 is accepted below, so the exit status alone would not show that the first press
    // reached the callback.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "first-request.txt")) << "the first request was not seen";
    // The program itself only ever returns 2, 3 or 4. Windows' default
    // handling ends it with STATUS_CONTROL_C_EXIT; Wine's ends it with 0.
    EXPECT_TRUE(status == static_cast<DWORD>(STATUS_CONTROL_C_EXIT) || status == 0)
        << "exit status " << status << " (3: the second request did not end it; 4: the first was not seen)";
}

TEST(StopRequestWatcher, OneAtATime) {
    auto first = StopRequestWatcher::start([] {});
    ASSERT_TRUE(first.ok()) << first.error_text();
    auto second = StopRequestWatcher::start([] {});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error_text(), "A stop-request watcher is already running");
    // Destroys the first watcher while its result object stays in scope; after that the place is
    // free and a new start must succeed.
    first->reset();
    auto again = StopRequestWatcher::start([] {});
    EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace ql::platform
