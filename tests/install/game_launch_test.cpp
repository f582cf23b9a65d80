#include "install/game_launch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_application.h"

namespace ql {
namespace {

using testing::TempDir;
using testing::TestApplication;

// Every open descriptor with what it leads to. Other threads (the runtime's
// workers, the sanitizers' own reads of /proc) open descriptors for a moment,
// so a bare count taken at one instant is not a fair comparison.
std::set<std::pair<std::string, std::string>> open_descriptors() {
    std::set<std::pair<std::string, std::string>> descriptors;
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        auto const target = std::filesystem::read_symlink(entry.path(), ignored);
        descriptors.emplace(entry.path().filename().string(), ignored ? std::string() : target.string());
    }
    return descriptors;
}

// The descriptors open now that were not open in `before`, once no passing
// one is left (given a few seconds to close).
std::vector<std::pair<std::string, std::string>> descriptors_added_since(
    std::set<std::pair<std::string, std::string>> const& before) {
    std::vector<std::pair<std::string, std::string>> added;
    for (int attempt = 0; attempt < 200; ++attempt) {
        added.clear();
        auto const now = open_descriptors();
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
        // The directory listing's own descriptor is in every snapshot taken.
        std::erase_if(added, [](auto const& entry) {
            return entry.second.starts_with("/proc/") && entry.second.ends_with("/fd");
        });
        if (added.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return added;
}

// Waits until `path` holds `lines` lines (the stand-in game appends one per
// start) or a few seconds have passed.
std::vector<std::string> wait_for_lines(TempDir const& dir, std::filesystem::path const& relative, size_t lines) {
    std::vector<std::string> seen;
    for (int attempt = 0; attempt < 200; ++attempt) {
        seen.clear();
        std::istringstream text(dir.read(relative));
        for (std::string line; std::getline(text, line);) seen.push_back(line);
        if (seen.size() >= lines) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
}

TEST(LaunchGame, NamesTheMissingExecutable) {
    TempDir install;  // no "system" folder at all
    TestApplication app(install.path(), Settings{});
    auto launched = app.run(launch_game(app));
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error_text(), "ef.exe not found at " + (install.path() / "system" / "ef.exe").string() +
                                         ". Make sure the Emberfall client files have been downloaded.");
}

TEST(LaunchGame, PassesTheInstallationDirectoryFailureOn) {
    TempDir install;
    TestApplication app(install.path(), Settings{});
    app.fail_install_dir("Failed to resolve launcher directory: no executable path");
    auto launched = app.run(launch_game(app));
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error_text(), "Failed to resolve launcher directory: no executable path");
}

TEST(LaunchGame, ADirectoryNamedLikeTheGamePassesTheExistenceTestButDoesNotStart) {
    TempDir install;
    std::filesystem::create_directories(install.path() / "system" / "ef.exe");
    TestApplication app(install.path(), Settings{});
    auto launched = app.run(launch_game(app));
    ASSERT_FALSE(launched.ok());
    std::string const prefix = "Failed to launch ef.exe: ";
    EXPECT_EQ(launched.error_text().substr(0, prefix.size()), prefix);
    EXPECT_GT(launched.error_text().size(), prefix.size()) << "the system's reason is missing";
}

TEST(LaunchGame, StartsTheGameInTheInstallationDirectoryWithoutArgumentsAndLetsItGo) {
    TempDir install;
    // A stand-in for the game: it notes where it runs, how many arguments it
    // got and its parent, then stays alive for a while like a game would.
    auto const game = install.write("system/ef.exe",
                                    "#!/bin/sh\n"
                                    "echo \"$(pwd) $# $PPID\" >> started.txt\n"
                                    "sleep 2\n");
    std::filesystem::permissions(game, std::filesystem::perms::owner_all);
    TestApplication app(install.path(), Settings{});
    auto const descriptors_before = open_descriptors();

    ASSERT_TRUE(app.run(launch_game(app)).ok());
    ASSERT_TRUE(app.run(launch_game(app)).ok());

    auto const lines = wait_for_lines(install, "started.txt", 2);
    ASSERT_EQ(lines.size(), 2u) << "two calls start two games";
    for (auto const& line : lines) {
        SCOPED_TRACE(line);
        std::istringstream fields(line);
        std::string directory;
        int arguments = -1;
        pid_t parent = 0;
        fields >> directory >> arguments >> parent;
        EXPECT_EQ(std::filesystem::path(directory), install.path());
        EXPECT_EQ(arguments, 0);
        EXPECT_NE(parent, getpid()) << "the game must not be our child";
    }
    // Nothing of the games stays with us: no child to reap (so no zombie can
    // appear when they end), no descriptor left open.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    for (auto const& [descriptor, target] : descriptors_added_since(descriptors_before))
        ADD_FAILURE() << "descriptor " << descriptor << " to " << target << " stayed open";
}

TEST(LaunchGame, StartsADownloadedGameThatCarriesNoExecuteBit) {
    TempDir install;
    // As the download run leaves it: readable and writable, executable by nobody.
    auto const game = install.write("system/ef.exe", "#!/bin/sh\necho started >> started.txt\n");
    std::filesystem::permissions(game, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    TestApplication app(install.path(), Settings{});

    auto launched = app.run(launch_game(app));
    ASSERT_TRUE(launched.ok()) << launched.error_text();
    EXPECT_EQ(wait_for_lines(install, "started.txt", 1).size(), 1u);
    auto const perms = std::filesystem::status(game).permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    EXPECT_NE(perms & std::filesystem::perms::group_exec, std::filesystem::perms::none);
    EXPECT_EQ(perms & std::filesystem::perms::others_exec, std::filesystem::perms::none)
        << "only those who may read it may run it";
}

TEST(LaunchGame, MakesNoFileOutsideTheInstallationExecutable) {
    TempDir root;
    // A link in the game's place leading to someone's script that nobody may run.
    auto const outside = root.write("elsewhere/script.sh", "#!/bin/sh\necho ran >> ran.txt\n");
    std::filesystem::permissions(outside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                              std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    auto const install = root.path() / "install";
    std::filesystem::create_directories(install / "system");
    std::filesystem::create_symlink(outside, install / "system" / "ef.exe");
    TestApplication app(install, Settings{});

    auto launched = app.run(launch_game(app));
    EXPECT_FALSE(launched.ok()) << "a file nobody may run does not start";
    if (!launched.ok()) {
        EXPECT_EQ(launched.error_text().rfind("Failed to launch ef.exe: ", 0), 0u) << launched.error_text();
    }
    EXPECT_EQ(std::filesystem::status(outside).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST(LaunchGame, StartsAGameLinkedFromAFolderInsideTheInstallation) {
    TempDir install;
    // The client's system folder moved aside inside the installation and linked back.
    auto const game = install.write("store/system/ef.exe", "#!/bin/sh\necho started >> started.txt\n");
    std::filesystem::permissions(game, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_directory_symlink(install.path() / "store" / "system", install.path() / "system");
    TestApplication app(install.path(), Settings{});

    auto launched = app.run(launch_game(app));
    ASSERT_TRUE(launched.ok()) << launched.error_text();
    EXPECT_EQ(wait_for_lines(install, "started.txt", 1).size(), 1u);
    EXPECT_NE(std::filesystem::status(game).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
}

}  // namespace
}  // namespace ql
