// The game launch on Windows, through the platform's CreateProcessW start:
// the executable's existence, the system's reason when it cannot start, and
// a real program started in an installation directory whose name has spaces
// and non-ASCII letters. (Elsewhere the launch is tested through its command.)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "install/game_launch.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace ql {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// Turns the asynchronous launch into a plain call: the completion callback moves the result into
// the promise while this thread waits on its future. A launch that hangs becomes an error after 60
// seconds. The tests that expect a failure still notice it, because they compare the error text as
// well.
Result<void> run_launch(std::filesystem::path const& install_dir) {
    Runtime runtime(1, 1);
    std::promise<Result<void>> outcome;
    auto launched = outcome.get_future();
    runtime.spawn<void>(launch_game(install_dir), [&](Result<void> result) { outcome.set_value(std::move(result)); });
    if (launched.wait_for(60s) != std::future_status::ready) return error("the launch did not finish");
    return launched.get();
}

// The stand-in game (tests/platform's helper program, copied beside this test).
std::filesystem::path stand_in_game() {
    // If the test's own path is unknown this gives an empty path, which does not exist, so the
    // existence assertion in the test that copies the program stops it there.
    auto const self = platform::executable_path();
    return self.ok() ? self->parent_path() / "platform_test_child.exe" : std::filesystem::path();
}

// The started program runs on its own and writes its file in its own time, so the file is polled
// for up to 30 seconds. An empty optional means that it never appeared. Reading in binary mode
// keeps the line ends as they were written.
std::optional<std::string> wait_for_file(std::filesystem::path const& path) {
    for (auto const deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if (std::filesystem::exists(path)) {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

TEST(LaunchGame, NamesTheMissingExecutable) {
    TempDir install;
    auto const launched = run_launch(install.path());
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error_text(), "ef.exe not found at " +
                                         platform::path_display_text(install.path() / "system" / "ef.exe") +
                                         ". Make sure the Emberfall client files have been downloaded.");
}

// In both cases something exists at the executable's path, so the launch gets past the "not found"
// error and fails at the start itself. The two errors are told apart by their prefix.
TEST(LaunchGame, WhatCannotStartFailsWithTheSystemsReason) {
    struct Case {
        char const* name;
        void (*make)(std::filesystem::path const& executable);
    } const cases[] = {
        {"a folder named like the game",
         [](std::filesystem::path const& executable) { std::filesystem::create_directories(executable); }},
        {"a file that is no program",
         [](std::filesystem::path const& executable) {
             // Opening a stream for writing creates no folders, so "system" has to be there first.
             std::filesystem::create_directories(executable.parent_path());
             // The temporary stream closes at the end of this statement, before the launch tries
             // to start the file.
             std::ofstream(executable, std::ios::binary) << "not a program";
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir install;
        c.make(install.path() / "system" / "ef.exe");
        auto const launched = run_launch(install.path());
        ASSERT_FALSE(launched.ok());
        std::string const prefix = "Failed to launch ef.exe: ";
        EXPECT_EQ(launched.error_text().substr(0, prefix.size()), prefix);
        // The reason is the system's own wording, so only its presence is checked. The prefix
        // comparison alone would accept an error that ends right after the colon.
        EXPECT_GT(launched.error_text().size(), prefix.size()) << "the system's reason is missing";
    }
}

TEST(LaunchGame, StartsTheGameInTheInstallationDirectory) {
    TempDir dir;
    // The u8 literal keeps the é independent of the compiler's execution character set. The space
    // tests that the path is not split on its way to the new process.
    auto const install = dir.path() / std::filesystem::path(u8"Program Files/Emberfall \u00e9dition");
    std::filesystem::create_directories(install / "system");
    ASSERT_TRUE(std::filesystem::exists(stand_in_game()));
    std::filesystem::copy_file(stand_in_game(), install / "system" / "ef.exe");

    auto const launched = run_launch(install);
    ASSERT_TRUE(launched.ok()) << launched.error_text();
    auto const report = wait_for_file(install / "report.txt");
    ASSERT_TRUE(report) << "the game wrote no report";
    // The forward slash in the folder literal becomes a backslash here, as the running program
    // reports its directory in the native form. make_preferred changes its object, hence the copy
    // of the const path. Only the first line of the report is compared, so whatever follows it is
    // free to change.
    auto const cwd_line = "cwd=" + *platform::path_text(std::filesystem::path(install).make_preferred()) + "\n";
    EXPECT_EQ(report->substr(0, cwd_line.size()), cwd_line);
}

}  // namespace
}  // namespace ql
