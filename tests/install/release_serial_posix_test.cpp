// The accepted release serial against what POSIX lets stand at its names: a
// reader that still has the old file open, links and pipes at the file's
// name and at the temporary name the store once used, and a write that the
// system refuses. Windows has no FIFOs, its links need a privilege the tests
// do not have, and it refuses to replace a file while anybody holds it open.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "install/release_serial.h"
#include "support/pipe_guard.h"
#include "support/temp_dir.h"

namespace ql {
namespace {

using ql::testing::finished_within_guard;
using ql::testing::make_pipe;
using ql::testing::TempDir;
namespace fs = std::filesystem;

constexpr char kKeyId[] = "43499886add94715140a9ba6727c2051177ccec612d76566160ef69230ea9f1f";

std::vector<std::string> names_in(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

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

// What may stand at the serial's name, or at the fixed temporary name the
// store used to write through, besides the launcher's own file.
struct StandIn {
    char const* name;
    char const* at;  // the name it stands at, in the installation folder
    enum class Kind { LinkOut, LinkIn, Pipe } kind;
};

StandIn const kStandIns[] = {
    {"a link out of the installation at the name", kReleaseSerialFileName, StandIn::Kind::LinkOut},
    {"a link inside the installation at the name", kReleaseSerialFileName, StandIn::Kind::LinkIn},
    {"a pipe at the name", kReleaseSerialFileName, StandIn::Kind::Pipe},
    {"a link out of the installation at the old temporary name", ".release-serial.txt.tmp", StandIn::Kind::LinkOut},
    {"a pipe at the old temporary name", ".release-serial.txt.tmp", StandIn::Kind::Pipe},
};

// root/outside.txt and root/install/kept/serial.txt both hold a well-formed
// serial, so that a read through a link would be seen as accepting it.
void arrange(StandIn const& stand_in, TempDir const& root, fs::path const& name) {
    switch (stand_in.kind) {
        case StandIn::Kind::LinkOut:
            fs::create_symlink(root.write("outside.txt", "99 ab\n"), name);
            break;
        case StandIn::Kind::LinkIn:
            fs::create_symlink(root.write("install/kept/serial.txt", "12 ab\n"), name);
            break;
        case StandIn::Kind::Pipe:
            make_pipe(name);
            break;
    }
}

TEST(ReleaseSerial, ReadsOnlyARegularFileInsideTheInstallationAndNeverWaits) {
    for (auto const& stand_in : kStandIns) {
        if (std::string_view(stand_in.at) != kReleaseSerialFileName) continue;
        SCOPED_TRACE(stand_in.name);
        TempDir root;
        auto const install = root.path() / "install";
        fs::create_directories(install);
        auto const name = install / kReleaseSerialFileName;
        arrange(stand_in, root, name);
        auto read = finished_within_guard([&] { return read_accepted_serial(install); }, {name});
        ASSERT_TRUE(read.has_value()) << "the read did not return";
        if (stand_in.kind == StandIn::Kind::LinkIn) {
            // A link that stays inside is followed, as for the version cache.
            ASSERT_TRUE(read->ok()) << read->error_text();
            EXPECT_EQ((*read)->serial, 12u);
            continue;
        }
        // Neither 0 (which would accept any replay) nor the outside file's 99.
        ASSERT_FALSE(read->ok());
        EXPECT_TRUE(read->error_text().starts_with("cannot read " + name.string() + ": ")) << read->error_text();
        if (stand_in.kind == StandIn::Kind::Pipe) {
            EXPECT_EQ(read->error_text(), "cannot read " + name.string() + ": not a regular file");
        }
    }
}

TEST(ReleaseSerial, AWriteReplacesWhatStandsAtItsNamesAndWritesThroughNothing) {
    for (auto const& stand_in : kStandIns) {
        SCOPED_TRACE(stand_in.name);
        TempDir root;
        auto const install = root.path() / "install";
        fs::create_directories(install);
        auto const name = install / stand_in.at;
        arrange(stand_in, root, name);
        auto written = finished_within_guard([&] { return write_accepted_serial(install, {7, kKeyId}); }, {name});
        ASSERT_TRUE(written.has_value()) << "the write did not return";
        ASSERT_TRUE(written->ok()) << written->error_text();

        auto const serial_file = install / kReleaseSerialFileName;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(serial_file)));
        EXPECT_EQ(root.read(fs::path("install") / kReleaseSerialFileName), "7 " + std::string(kKeyId) + "\n");
        EXPECT_EQ(read_accepted_serial(install)->serial, 7u);
        // What the links led to is as it was.
        if (fs::exists(root.path() / "outside.txt")) {
            EXPECT_EQ(root.read("outside.txt"), "99 ab\n");
        }
        if (fs::exists(install / "kept")) {
            EXPECT_EQ(root.read("install/kept/serial.txt"), "12 ab\n");
        }
        // No temporary file of the store's is left beside it; a stand-in at
        // the old temporary name is no business of the store's.
        std::vector<std::string> expected{kReleaseSerialFileName};
        if (std::string_view(stand_in.at) != kReleaseSerialFileName) expected.push_back(stand_in.at);
        if (stand_in.kind == StandIn::Kind::LinkIn) expected.push_back("kept");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(install), expected);
    }
}

// A write the system refuses (here: no file may grow past 0 bytes, which
// even root is held to) leaves the accepted serial as it was, and no
// temporary file behind.
TEST(ReleaseSerial, AWriteThatFailsLeavesTheStoredSerial) {
    TempDir install;
    ASSERT_TRUE(write_accepted_serial(install.path(), {6, kKeyId}).ok());

    rlimit const earlier = [] {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        return limit;
    }();
    // Past the limit a write fails with EFBIG instead of ending the process.
    auto const earlier_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit no_growth = earlier;
    no_growth.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &no_growth), 0);
    auto refused = write_accepted_serial(install.path(), {7, kKeyId});
    setrlimit(RLIMIT_FSIZE, &earlier);
    std::signal(SIGXFSZ, earlier_handler);

    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(
        refused.error_text().starts_with("cannot store " + (install.path() / kReleaseSerialFileName).string() + ": "))
        << refused.error_text();
    EXPECT_EQ(read_accepted_serial(install.path())->serial, 6u);
    EXPECT_EQ(names_in(install.path()), std::vector<std::string>{kReleaseSerialFileName});
}

}  // namespace
}  // namespace ql
