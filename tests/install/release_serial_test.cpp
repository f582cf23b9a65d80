// The accepted release serial: absent means none yet, anything else that is
// not a serial is an error (never a silent restart at 0), and a write
// replaces the file whole or not at all.
#include "install/release_serial.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace ql {
namespace {

using ql::testing::TempDir;
namespace fs = std::filesystem;

constexpr char kKeyId[] = "43499886add94715140a9ba6727c2051177ccec612d76566160ef69230ea9f1f";

TEST(ReleaseSerial, NoneAcceptedUntilWrittenThenReadBack) {
    TempDir install;
    auto none = read_accepted_serial(install.path());
    ASSERT_TRUE(none.ok()) << none.error_text();
    EXPECT_EQ(none->serial, 0u);
    EXPECT_EQ(none->key_id, "");
    for (uint64_t serial : {uint64_t{1}, uint64_t{41}, uint64_t{18446744073709551615u}}) {
        SCOPED_TRACE(serial);
        ASSERT_TRUE(write_accepted_serial(install.path(), {serial, kKeyId}).ok());
        auto read = read_accepted_serial(install.path());
        ASSERT_TRUE(read.ok()) << read.error_text();
        EXPECT_EQ(read->serial, serial);
        EXPECT_EQ(read->key_id, kKeyId);
    }
    // Only the file itself stays behind.
    size_t entries = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(install.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(ReleaseSerial, AFileWithoutASerialIsAnError) {
    std::string const contents[] = {"",        "  \n",  "seven", "7",   "7 8x", "-1 ab", "99999999999999999999 ab",
                                    "0x10 ab", "7  ab", "7\tab", "7 AB"};
    for (auto const& content : contents) {
        SCOPED_TRACE(content);
        TempDir install;
        install.write(kReleaseSerialFileName, content);
        auto read = read_accepted_serial(install.path());
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error_text(),
                  "cannot read " + (install.path() / kReleaseSerialFileName).string() + ": it holds no serial");
    }
    TempDir install;
    install.write(kReleaseSerialFileName, " 12 ab\r\n");
    EXPECT_EQ(read_accepted_serial(install.path())->serial, 12u);
    EXPECT_EQ(read_accepted_serial(install.path())->key_id, "ab");
}

TEST(ReleaseSerial, AWriteReplacesTheFileWholeOrFailsWithNothingLeftBehind) {
    TempDir install;
    ASSERT_TRUE(write_accepted_serial(install.path(), {5, kKeyId}).ok());
    ASSERT_TRUE(write_accepted_serial(install.path(), {6, kKeyId}).ok());
    EXPECT_EQ(read_accepted_serial(install.path())->serial, 6u);
    EXPECT_EQ(install.read(kReleaseSerialFileName), "6 " + std::string(kKeyId) + "\n");

    // A folder at the name cannot be replaced by a file: the write fails,
    // the folder and what it holds stay, and no temporary file is left.
    TempDir blocked;
    blocked.write(fs::path(kReleaseSerialFileName) / "kept.txt", "kept");
    auto refused = write_accepted_serial(blocked.path(), {7, kKeyId});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(
        refused.error_text().starts_with("cannot store " + (blocked.path() / kReleaseSerialFileName).string() + ": "))
        << refused.error_text();
    EXPECT_EQ(blocked.read(fs::path(kReleaseSerialFileName) / "kept.txt"), "kept");
    size_t entries = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(blocked.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// A file of kReleaseSerialMaxBytes is read; one byte more is not a serial,
// however it goes on.
TEST(ReleaseSerial, AFileLongerThanTheLimitHoldsNoSerial) {
    std::string const longest = "7 " + std::string(kReleaseSerialMaxBytes - 3, 'a') + "\n";
    ASSERT_EQ(longest.size(), kReleaseSerialMaxBytes);
    TempDir install;
    install.write(kReleaseSerialFileName, longest);
    auto read = read_accepted_serial(install.path());
    ASSERT_TRUE(read.ok()) << read.error_text();
    EXPECT_EQ(read->serial, 7u);

    for (std::string const& longer : {longest + " ", "7 ab\n" + std::string(1 << 20, ' ')}) {
        install.write(kReleaseSerialFileName, longer);
        auto refused = read_accepted_serial(install.path());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error_text(),
                  "cannot read " + (install.path() / kReleaseSerialFileName).string() + ": it holds no serial");
    }
}

}  // namespace
}  // namespace ql
