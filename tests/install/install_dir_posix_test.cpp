// A version cache that cannot be read through POSIX means: this process's
// memory file, permission bits; a name that is bytes, not Unicode; and links
// and pipes standing at the cache's name (links need privileges on Windows,
// which has no FIFOs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_dir.h"
#include "support/pipe_guard.h"
#include "support/temp_dir.h"

namespace ql {
namespace {

using ql::testing::finished_within_guard;
using ql::testing::make_pipe;
using ql::testing::TempDir;

Result<std::filesystem::path> no_resource_dir() {
    return error("no resource directory");
}

// A name here is bytes: one that is not Unicode is still a path.
TEST(ResolveInstallDir, IsTheFolderOfTheExecutableEvenWhenNotUnicode) {
    auto dir = resolve_install_dir(std::filesystem::path("/opt/\xFF\xFE/launcher"), no_resource_dir);
    ASSERT_TRUE(dir.ok()) << dir.error_text();
    EXPECT_EQ(dir->native(), "/opt/\xFF\xFE");
}

TEST(ReadVersionCache, UnreadableFileReadsAsNoVersion) {
    // Ways a cache can fail to read even for root: a folder in its place, and
    // a file whose reads fail (this process's memory file, unmapped at 0).
    struct Case {
        char const* name;
        void (*make_unreadable)(std::filesystem::path const& cache);
    } const cases[] = {
        {"a folder", [](std::filesystem::path const& cache) { std::filesystem::create_directory(cache); }},
        {"failing reads",
         [](std::filesystem::path const& cache) { std::filesystem::create_symlink("/proc/self/mem", cache); }},
        {"no permission",
         [](std::filesystem::path const& cache) {
             std::ofstream(cache) << "1.2.3";
             std::filesystem::permissions(cache, std::filesystem::perms::none);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "no permission" && geteuid() == 0)
            continue;  // root reads files regardless of their permissions
        TempDir dir;
        c.make_unreadable(dir.path() / kVersionCacheFileName);
        EXPECT_EQ(read_version_cache(dir.path()), std::nullopt);
    }
}

// What may stand at the cache's name besides the launcher's own file: a link
// to a file outside the installation, a link to a file inside it, a pipe.
struct CacheStandIn {
    char const* name;
    void (*arrange)(TempDir const& root, std::filesystem::path const& cache);
};

CacheStandIn const kCacheStandIns[] = {
    {"a link out of the installation",
     [](TempDir const& root, std::filesystem::path const& cache) {
         std::filesystem::create_symlink(root.write("outside.txt", "outside content"), cache);
     }},
    {"a link to a file inside the installation",
     [](TempDir const& root, std::filesystem::path const& cache) {
         std::filesystem::create_symlink(root.write("install/kept/cache.txt", "1.2.3"), cache);
     }},
    {"a pipe", [](TempDir const&, std::filesystem::path const& cache) { make_pipe(cache); }},
};

TEST(ReadVersionCache, ReadsOnlyARegularFileInsideTheInstallationAndNeverWaits) {
    std::optional<std::string> const expected[] = {std::nullopt, "1.2.3", std::nullopt};
    for (size_t i = 0; i < std::size(kCacheStandIns); ++i) {
        SCOPED_TRACE(kCacheStandIns[i].name);
        TempDir root;
        auto const install = root.path() / "install";
        std::filesystem::create_directories(install);
        auto const cache = install / kVersionCacheFileName;
        kCacheStandIns[i].arrange(root, cache);
        auto read = finished_within_guard([&] { return read_version_cache(install); }, {cache});
        ASSERT_TRUE(read.has_value()) << "the read did not return";
        EXPECT_EQ(*read, expected[i]);
    }
}

TEST(WriteVersionCache, ReplacesWhatStandsAtTheNameAndWritesThroughNothing) {
    for (auto const& stand_in : kCacheStandIns) {
        SCOPED_TRACE(stand_in.name);
        TempDir root;
        auto const install = root.path() / "install";
        std::filesystem::create_directories(install);
        auto const cache = install / kVersionCacheFileName;
        stand_in.arrange(root, cache);
        auto written = finished_within_guard(
            [&] {
                write_version_cache(install, "2.0.0");
                return true;
            },
            {cache});
        ASSERT_TRUE(written.has_value()) << "the write did not return";
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(cache)));
        EXPECT_EQ(root.read("install/" + std::string(kVersionCacheFileName)), "2.0.0");
        if (std::filesystem::exists(root.path() / "outside.txt")) {
            EXPECT_EQ(root.read("outside.txt"), "outside content");
        }
        if (std::filesystem::exists(install / "kept")) {
            EXPECT_EQ(root.read("install/kept/cache.txt"), "1.2.3");
        }
        // No temporary file is left beside it.
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(install))
            if (entry.path().filename() != "kept") names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{kVersionCacheFileName});
    }
}

}  // namespace
}  // namespace ql
