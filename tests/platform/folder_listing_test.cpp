// The folder listing and the few folder changes of platform.h, on every
// system: what an entry reports, names past Windows' classic 260-character
// limit (where the standard library's iterator lists another folder), and
// the stamps agreeing with the standard library's own clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace ql::platform {
namespace {

namespace fs = std::filesystem;
using ql::testing::TempDir;
using namespace std::chrono_literals;

// Two folders of 100 characters and a file of 90: far past 260 characters
// below any temporary folder.
fs::path long_relative_path() {
    return fs::path(std::string(100, 'f')) / std::string(100, 'g') / (std::string(90, 'n') + ".pak");
}

// A stamp of whole seconds, as the file list records them.
fs::file_time_type stamp(std::chrono::sys_seconds time) {
    return std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(time));
}

std::chrono::sys_seconds seconds_of(fs::file_time_type time) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(time));
}

// The entries sorted by name, so that a listing compares whatever order the
// system gives.
std::vector<FolderEntry> sorted(std::vector<FolderEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](FolderEntry const& a, FolderEntry const& b) { return a.name < b.name; });
    return entries;
}

TEST(FolderListing, ReportsEachEntrysNameKindSizeAndStamp) {
    TempDir dir;
    dir.write("world.pak", "twelve bytes");
    dir.write("empty.cfg", "");
    dir.write("maps/coast.map", "inside a folder, not listed");
    auto const when = std::chrono::sys_days(std::chrono::year(2021) / 3 / 4) + 5h + 6min + 7s;
    ASSERT_TRUE(set_modified(dir.path() / "world.pak", stamp(when)).ok());

    auto listed = list_folder(dir.path());
    ASSERT_TRUE(listed.ok()) << listed.error_text();
    auto const entries = sorted(*listed);
    struct Expected {
        char const* name;
        EntryKind kind;
        uint64_t size;
    } const expected[] = {
        {"empty.cfg", EntryKind::File, 0},
        {"maps", EntryKind::Folder, 0},
        {"world.pak", EntryKind::File, 12},
    };
    ASSERT_EQ(entries.size(), std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(entries[i].name, fs::path(expected[i].name));
        EXPECT_EQ(entries[i].kind, expected[i].kind);
        EXPECT_EQ(entries[i].size, expected[i].size);
        // The stamp on the standard library's clock, as it reads it itself.
        EXPECT_EQ(seconds_of(entries[i].modified), seconds_of(fs::last_write_time(dir.path() / expected[i].name)));
    }
    EXPECT_EQ(seconds_of(entries[2].modified), when);

    auto one = entry_at(dir.path() / "world.pak");
    ASSERT_TRUE(one.ok()) << one.error_text();
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ((*one)->name, fs::path("world.pak"));
    EXPECT_EQ((*one)->kind, EntryKind::File);
    EXPECT_EQ((*one)->size, 12u);
    EXPECT_EQ(seconds_of((*one)->modified), when);
}

TEST(FolderListing, MissingNamesAreNothingOrTheSystemsError) {
    TempDir dir;
    for (fs::path const& missing : {dir.path() / "absent", dir.path() / "absent" / "below"}) {
        SCOPED_TRACE(missing.filename().string());
        auto at = entry_at(missing);
        ASSERT_TRUE(at.ok()) << at.error_text();
        EXPECT_FALSE(at->has_value());
        auto listed = list_folder(missing);
        ASSERT_FALSE(listed.ok());
        EXPECT_FALSE(listed.error_text().empty());
    }
    dir.write("file.txt", "not a folder");
    EXPECT_FALSE(list_folder(dir.path() / "file.txt").ok());
}

// Created, listed, stamped, renamed and removed entirely through the
// platform, each step past the classic limit.
TEST(FolderListing, NamesPastTheClassicLimitAreListedChangedAndRemoved) {
    TempDir dir;
    fs::path const file = dir.path() / long_relative_path();
    fs::path const folder = file.parent_path();
    ASSERT_GT(file.native().size(), 260u);
    ASSERT_TRUE(create_folders(folder).ok());
    ASSERT_TRUE(create_folders(folder).ok()) << "an existing folder is no failure";
    ASSERT_TRUE(replace_file(folder / "first.pak", "far down").ok());
    ASSERT_TRUE(rename_entry(folder / "first.pak", file).ok());
    auto const when = std::chrono::sys_days(std::chrono::year(2020) / 1 / 2) + 3h;
    ASSERT_TRUE(set_modified(file, stamp(when)).ok());

    auto listed = list_folder(folder);
    ASSERT_TRUE(listed.ok()) << listed.error_text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, file.filename());
    EXPECT_EQ(listed->front().kind, EntryKind::File);
    EXPECT_EQ(listed->front().size, 8u);
    EXPECT_EQ(seconds_of(listed->front().modified), when);

    auto above = list_folder(folder.parent_path());
    ASSERT_TRUE(above.ok()) << above.error_text();
    ASSERT_EQ(above->size(), 1u);
    EXPECT_EQ(above->front().name, folder.filename());
    EXPECT_EQ(above->front().kind, EntryKind::Folder);

    // A file where a folder is asked for is no folder.
    EXPECT_FALSE(create_folders(file).ok());
    // Removed from the bottom up; a folder that still holds something stays.
    EXPECT_FALSE(remove_entry(folder).ok());
    for (fs::path const& path : {file, folder, folder.parent_path()}) {
        SCOPED_TRACE(path.native().size());
        ASSERT_TRUE(remove_entry(path).ok());
        auto gone = entry_at(path);
        ASSERT_TRUE(gone.ok()) << gone.error_text();
        EXPECT_FALSE(gone->has_value());
    }
    auto emptied = list_folder(dir.path());
    ASSERT_TRUE(emptied.ok()) << emptied.error_text();
    EXPECT_TRUE(emptied->empty());
}

TEST(FolderListing, RenameReplacesAFileAndFailsWithTheSystemsText) {
    TempDir dir;
    dir.write("new.bin", "new");
    dir.write("old.bin", "old");
    ASSERT_TRUE(rename_entry(dir.path() / "new.bin", dir.path() / "old.bin").ok());
    EXPECT_EQ(dir.read("old.bin"), "new");
    auto listed = list_folder(dir.path());
    ASSERT_TRUE(listed.ok()) << listed.error_text();
    EXPECT_EQ(listed->size(), 1u);

    auto missing = rename_entry(dir.path() / "new.bin", dir.path() / "other.bin");
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error_text().empty());
    EXPECT_FALSE(remove_entry(dir.path() / "new.bin").ok());
    EXPECT_FALSE(
        set_modified(dir.path() / "new.bin", stamp(std::chrono::sys_days(std::chrono::year(2020) / 1 / 1))).ok());
}

}  // namespace
}  // namespace ql::platform
