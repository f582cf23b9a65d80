// The accepted release serial under a reader that still has the old file
// open. Here the rename replaces the name and the reader keeps the old file;
// Windows refuses to replace a file while anybody holds it open.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "install/release_serial.h"
#include "support/temp_dir.h"

namespace ql {
namespace {

using ql::testing::TempDir;

constexpr char kKeyId[] = "43499886add94715140a9ba6727c2051177ccec612d76566160ef69230ea9f1f";

TEST(ReleaseSerial, AReaderOfTheOldFileKeepsReadingTheOldSerial) {
    TempDir install;
    ASSERT_TRUE(write_accepted_serial(install.path(), {5, kKeyId}).ok());
    // The new serial arrives as another file renamed into place, not written
    // over the old one.
    std::ifstream earlier_reader(install.path() / kReleaseSerialFileName);
    ASSERT_TRUE(write_accepted_serial(install.path(), {6, kKeyId}).ok());
    std::string seen;
    earlier_reader >> seen;
    EXPECT_EQ(seen, "5");
    EXPECT_EQ(read_accepted_serial(install.path())->serial, 6u);
}

}  // namespace
}  // namespace ql
