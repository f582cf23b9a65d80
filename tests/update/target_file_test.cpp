// The download run's target file, through the same interface on every
// system: created or truncated, written, synced, readable by others while
// open, with non-ASCII and very long names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "update/detail/download_target_file.h"

namespace ql::detail {
namespace {

using ql::testing::TempDir;

std::string read_all(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TargetFile, WritesSyncsAndReadsBackUnderAnyName) {
    TempDir dir;
    std::string long_folder = "deep";
    while (long_folder.size() < 200) long_folder += "/folder-with-a-long-name";
    struct Case {
        char const* name;
        std::filesystem::path relative;
    } const cases[] = {
        {"plain name", "game.dat"},
        {"spaces and non-ASCII", std::filesystem::path(u8"Spiele Ordner/données ünd 日本.pak")},
        {"past the classic 260-character limit", std::filesystem::path(long_folder) / "data-0001.pak"},
    };
    std::string const content =
        std::string("first chunk\n") + std::string(70000, '\x7f') + std::string(1, '\0') + "end";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = dir.path() / c.relative;
        std::filesystem::create_directories(path.parent_path());
        auto file = TargetFile::create(path);
        ASSERT_TRUE(file.ok()) << file.error_text();
        size_t accepted = 99;
        ASSERT_TRUE(file->write(std::string_view(content).substr(0, 12), &accepted).ok());
        EXPECT_EQ(accepted, 12u);
        ASSERT_TRUE(file->write(std::string_view(content).substr(12), &accepted).ok());
        EXPECT_EQ(accepted, content.size() - 12);
        ASSERT_TRUE(file->sync().ok());
        // Another reader sees the synced bytes while the file is still open.
        EXPECT_EQ(read_all(path), content);
        file->close();
        EXPECT_EQ(read_all(path), content);
        EXPECT_EQ(std::filesystem::file_size(path), content.size());
    }
}

TEST(TargetFile, CreateTruncatesAnEarlierLongerFile) {
    TempDir dir;
    auto const path = dir.write("data.pak", std::string(5000, 'o'));
    auto file = TargetFile::create(path);
    ASSERT_TRUE(file.ok()) << file.error_text();
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    ASSERT_TRUE(file->write("new").ok());
    ASSERT_TRUE(file->sync().ok());
    file->close();
    EXPECT_EQ(read_all(path), "new");
}

TEST(TargetFile, CreateInAMissingFolderFailsWithTheSystemText) {
    TempDir dir;
    auto file = TargetFile::create(dir.path() / "no-such-folder" / "data.pak");
    ASSERT_FALSE(file.ok());
    EXPECT_FALSE(file.error_text().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));
}

TEST(TargetFile, MovingHandsTheOpenFileOnAndClosesTheOneReplaced) {
    TempDir dir;
    auto first = TargetFile::create(dir.path() / "first.pak");
    auto second = TargetFile::create(dir.path() / "second.pak");
    ASSERT_TRUE(first.ok() && second.ok());
    TargetFile moved = std::move(*first);
    ASSERT_TRUE(moved.write("one").ok());
    moved = std::move(*second);  // closes first.pak
    ASSERT_TRUE(moved.write("two").ok());
    ASSERT_TRUE(moved.sync().ok());
    moved.close();
    EXPECT_EQ(read_all(dir.path() / "first.pak"), "one");
    EXPECT_EQ(read_all(dir.path() / "second.pak"), "two");
    // Closed files can be removed on every system (an open one cannot on Windows).
    EXPECT_TRUE(std::filesystem::remove(dir.path() / "first.pak"));
    EXPECT_TRUE(std::filesystem::remove(dir.path() / "second.pak"));
}

}  // namespace
}  // namespace ql::detail
