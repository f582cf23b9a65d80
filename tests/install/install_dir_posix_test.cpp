// A version cache that cannot be read through POSIX means: this process's
// memory file, permission bits; and a name that is bytes, not Unicode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

#include "install/install_dir.h"
#include "support/temp_dir.h"

namespace ql {
namespace {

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

}  // namespace
}  // namespace ql
