// Downloads that reuse what the installation holds: the earlier version at a
// file's name, or a download of it kept from an interrupted run, against the
// HTTPS test server answering Range requests. Only the missing parts travel;
// every way the server's answers can go wrong ends in one whole fetch, and a
// wrong file never reaches the name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "delta/block_index.h"
#include "install/install_dir.h"
#include "records/records.h"
#include "signing/sha256.h"
#include "support/nginx_server.h"
#include "support/test_application.h"
#include "support/test_bytes.h"
#include "support/test_envelope.h"
#include "update/detail/download_target_file.h"
#include "update/download.h"
#include "update_check_fixture.h"

namespace ql {
namespace {

using records::DownloadUpdatesArgs;
using records::FileToDownload;
using testing::CheckTest;
using testing::Reply;
using testing::TempDir;
using testing::TestApplication;
using testing::xxh32_text;

constexpr uint64_t kFileSize = 1024 * 1024;
constexpr uint32_t kBlock = delta::kDefaultBlockSize;
constexpr char kFile[] = "data/world.pak";
constexpr char kFileTarget[] = "/launcher-files/game-files/data/world.pak";
constexpr char kIndexTarget[] = "/launcher-files/block-index/game-files/data/world.pak";

using ql::testing::random_bytes;

std::string index_of(std::string_view content) {
    delta::BlockIndexBuilder builder(kBlock);
    builder.update(content);
    return delta::write_block_index(builder.finish());
}

std::vector<std::string> leftovers(std::filesystem::path const& folder) {
    std::vector<std::string> found;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) {
        auto const name = entry.path().filename().string();
        if (name.ends_with(".ql-download") || name.ends_with(".ql-previous")) found.push_back(name);
    }
    return found;
}

class ReuseDownload : public CheckTest {
protected:
    ReuseDownload() {
        publish_version("2.0.0");
        write_version_cache(install_.path(), "1.0.0");
        earlier = random_bytes(kFileSize, 1);
        // The new version: two scattered 4 KiB edits and 100 bytes inserted
        // near the start, so every later block sits at a shifted offset.
        current = earlier;
        current.replace(300 * 1024, 4096, random_bytes(4096, 2));
        current.replace(700 * 1024, 4096, random_bytes(4096, 3));
        current.insert(1000, random_bytes(100, 4));
        current.resize(kFileSize);
        publish(current);
    }

    // Serves `content` with range support and its index, and lists it.
    void publish(std::string content, Reply::Ranges ranges = Reply::Ranges::Honoured) {
        Reply file = Reply::ok(content);
        file.ranges = ranges;
        server_.set(kFileTarget, file);
        index = index_of(content);
        server_.set(kIndexTarget, Reply::ok(index));
        item = FileToDownload{.path = kFile,
                              .source = "game-files",
                              .size = content.size(),
                              .hash = xxh32_text(content),
                              .block_index_sha256 = sha256_hex(index)};
    }

    Result<void> download(bool whole_files = false) {
        DownloadUpdatesArgs args;
        args.files_to_download = {item};
        args.whole_files = whole_files;
        return app_.run(download_updates(app_, std::move(args)));
    }
    uint64_t file_bytes_sent() const { return server_.body_bytes_sent(kFileTarget); }
    std::string held() const { return install_.read(kFile); }

    std::string earlier;
    std::string current;
    std::string index;
    FileToDownload item;
};

TEST_F(ReuseDownload, OnlyTheChangedBlocksTravelAndTheFileIsTheNewOne) {
    install_.write(kFile, earlier);
    auto result = download();
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(held() == current);
    // Three changed regions, each at most a couple of blocks once aligned.
    EXPECT_LE(file_bytes_sent(), 3 * 3 * uint64_t{kBlock}) << "fetched far more than the changes";
    EXPECT_GT(file_bytes_sent(), 0u);
    EXPECT_EQ(server_.requests(kIndexTarget), 1);
    EXPECT_EQ(leftovers(install_.path()), std::vector<std::string>{});
    EXPECT_EQ(read_version_cache(install_.path()), "2.0.0");

    // The bar reaches the whole run's size, but the line speed counts only
    // what came over the network.
    std::optional<records::DownloadProgress> last;
    for (auto const& event : app_.events())
        if (event.name == "download-progress") last = *records::read<records::DownloadProgress>(event.payload);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->total_bytes_downloaded, kFileSize);
    EXPECT_DOUBLE_EQ(last->overall_percent, 100.0);
    EXPECT_EQ(last->current_file_total, kFileSize);
}

// Every way the reuse can meet the unexpected ends in one whole fetch; the
// file is right in the end and nothing is left beside it.
TEST_F(ReuseDownload, EachUnexpectedAnswerFallsBackToOneWholeFetch) {
    struct Case {
        char const* name;
        std::function<void()> arrange;
    };
    Case const cases[] = {
        {"no index published", [this] { server_.set(kIndexTarget, Reply::with_status(404)); }},
        {"an index other than the listed one", [this] { server_.set(kIndexTarget, Reply::ok(index_of(earlier))); }},
        {"a broken index",
         [this] {
             std::string broken = index;
             broken[0] = 'X';
             server_.set(kIndexTarget, Reply::ok(broken));
             item.block_index_sha256 = sha256_hex(broken);
         }},
        {"a listed index of other content",
         [this] {
             // The list vouches for an index that does not describe the file:
             // the assembled file fails its check and is never placed.
             std::string const other = index_of(earlier);
             server_.set(kIndexTarget, Reply::ok(other));
             item.block_index_sha256 = sha256_hex(other);
         }},
        {"a server that ignores Range", [this] { publish(current, Reply::Ranges::Ignored); }},
        {"an answer with another part", [this] { publish(current, Reply::Ranges::WrongPart); }},
        {"a multipart answer", [this] { publish(current, Reply::Ranges::MultiPart); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        publish(current);
        install_.write(kFile, earlier);
        c.arrange();
        int const whole_before = server_.whole_requests(kFileTarget);
        auto result = download();
        ASSERT_TRUE(result.ok()) << result.error_text();
        EXPECT_TRUE(held() == current);
        EXPECT_EQ(leftovers(install_.path()), std::vector<std::string>{});
        // Range requests sent ahead may reach the server after the whole
        // fetch on another connection: what counts is one whole fetch.
        EXPECT_EQ(server_.whole_requests(kFileTarget), whole_before + 1);
    }
}

// A download cut short keeps what arrived beside the file; the next run
// fetches only the rest, and leaves nothing behind.
TEST_F(ReuseDownload, AnInterruptedDownloadResumesWhereItStopped) {
    Reply cut = Reply::ok(current);
    cut.fault = Reply::Fault::DropMidBody;
    cut.fault_offset = kFileSize * 7 / 10;
    server_.set(kFileTarget, cut);
    auto first = download();
    ASSERT_FALSE(first.ok());
    EXPECT_FALSE(std::filesystem::exists(install_.path() / kFile));
    EXPECT_EQ(leftovers(install_.path()), std::vector<std::string>{".world.pak.ql-download"});

    publish(current);
    uint64_t const sent_before = file_bytes_sent();
    auto second = download();
    ASSERT_TRUE(second.ok()) << second.error_text();
    EXPECT_TRUE(held() == current);
    uint64_t const resumed = file_bytes_sent() - sent_before;
    EXPECT_LE(resumed, kFileSize * 3 / 10 + 2 * kBlock) << "the second run fetched what the first had";
    EXPECT_EQ(leftovers(install_.path()), std::vector<std::string>{});
}

// A damaged copy is repaired by fetching the damaged blocks only.
TEST_F(ReuseDownload, ARepairFetchesOnlyTheDamagedBlocks) {
    publish(earlier);
    std::string damaged = earlier;
    for (size_t at : {size_t{5000}, size_t{400000}, size_t{900000}}) damaged[at] = static_cast<char>(~damaged[at]);
    install_.write(kFile, damaged);
    auto result = download();
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(held() == earlier);
    EXPECT_LE(file_bytes_sent(), 3 * 2 * uint64_t{kBlock});
}

// The next reused file's index is asked for while the one before arrives, and
// its parts while the one before is assembled (so that on a far line they
// cost no round trip of their own): here the first index is answered only
// once the second was asked for, and the first file's parts only once the
// second file's were.
TEST_F(ReuseDownload, TheNextFilesIndexAndPartsAreAskedForAhead) {
    constexpr char kSecond[] = "data/other.pak";
    constexpr char kSecondTarget[] = "/launcher-files/game-files/data/other.pak";
    constexpr char kSecondIndexTarget[] = "/launcher-files/block-index/game-files/data/other.pak";
    std::string const second_earlier = random_bytes(kFileSize, 7);
    std::string second = second_earlier;
    second.replace(500 * 1024, 4096, random_bytes(4096, 8));
    std::string const second_index = index_of(second);
    Reply second_file = Reply::ok(second);
    second_file.ranges = Reply::Ranges::Honoured;
    server_.set(kSecondTarget, second_file);
    server_.set(kSecondIndexTarget, Reply::ok(second_index));
    Reply first_index = Reply::ok(index);
    first_index.after_request_of = kSecondIndexTarget;
    server_.set(kIndexTarget, first_index);
    Reply first_file = Reply::ok(current);
    first_file.ranges = Reply::Ranges::Honoured;
    first_file.after_request_of = kSecondTarget;
    server_.set(kFileTarget, first_file);
    install_.write(kFile, earlier);
    install_.write(kSecond, second_earlier);

    DownloadUpdatesArgs args;
    args.files_to_download = {item, FileToDownload{.path = kSecond,
                                                   .source = "game-files",
                                                   .size = second.size(),
                                                   .hash = xxh32_text(second),
                                                   .block_index_sha256 = sha256_hex(second_index)}};
    auto result = app_.run(download_updates(app_, std::move(args)));
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(held() == current);
    EXPECT_TRUE(install_.read(kSecond) == second);
    // Had the first index waited for its stall, the run would have fetched
    // the first file whole; had the first file's parts waited, the run
    // would have failed on them.
    EXPECT_LE(file_bytes_sent(), 3 * 3 * uint64_t{kBlock});
    EXPECT_LE(server_.body_bytes_sent(kSecondTarget), 2 * uint64_t{kBlock});
    EXPECT_EQ(server_.requests(kSecondIndexTarget), 1);
    EXPECT_EQ(server_.whole_requests(kSecondTarget), 0);
    EXPECT_EQ(leftovers(install_.path()), std::vector<std::string>{});
}

// A file renamed or moved between releases: its earlier copy under the old
// name serves the new name, and stays where it is. A copy of another name
// and size is no donor, so the file then travels whole.
TEST_F(ReuseDownload, ARenamedOrMovedFileIsBuiltFromItsEarlierCopy) {
    struct Case {
        char const* name;
        char const* earlier_path;
        bool same_size;
        bool reused;
    };
    Case const cases[] = {
        {"renamed in its folder, same size", "data/world-old.pak", true, true},
        {"moved to another folder, same name", "archive/world.pak", false, true},
        {"another name and size", "data/other.pak", false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(install_.path() / "data");
        std::filesystem::remove_all(install_.path() / "archive");
        std::string const old_copy = c.same_size ? earlier : earlier.substr(0, kFileSize - 5000);
        install_.write(c.earlier_path, old_copy);
        uint64_t const sent_before = file_bytes_sent();
        int const index_requests_before = server_.requests(kIndexTarget);

        auto result = download();
        ASSERT_TRUE(result.ok()) << result.error_text();
        EXPECT_TRUE(held() == current);
        EXPECT_TRUE(install_.read(c.earlier_path) == old_copy) << "the earlier copy is read, never changed";
        uint64_t const sent = file_bytes_sent() - sent_before;
        if (c.reused) {
            EXPECT_LE(sent, 4 * 3 * uint64_t{kBlock}) << "fetched far more than the changes";
            EXPECT_EQ(server_.requests(kIndexTarget), index_requests_before + 1);
        } else {
            EXPECT_EQ(sent, kFileSize);
            EXPECT_EQ(server_.requests(kIndexTarget), index_requests_before) << "no index is fetched without a donor";
        }
        EXPECT_EQ(leftovers(install_.path()), std::vector<std::string>{});
    }
}

#ifndef _WIN32  // links are made by tests on the test machine itself
// A donor is read inside the installation only: a link under an old name,
// to a copy outside it, is passed over.
TEST_F(ReuseDownload, ALinkedCopyOutsideTheInstallationIsNoDonor) {
    TempDir outside;
    auto const target = outside.write("world.pak", earlier);
    std::filesystem::create_directories(install_.path() / "archive");
    std::filesystem::create_symlink(target, install_.path() / "archive" / "world.pak");
    auto result = download();
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(held() == current);
    EXPECT_EQ(file_bytes_sent(), kFileSize);
    EXPECT_EQ(server_.requests(kIndexTarget), 0);
}
#endif

#ifndef _WIN32  // nginx runs only on the test machine itself
// A plain nginx, as operators run it, over HTTP/2 and over HTTP/1.1 only:
// its own Range answers serve an edited file and a renamed one, every part
// is a 206, and no file travels whole.
TEST_F(ReuseDownload, NginxServesTheMissingPartsOverEitherProtocol) {
    using testing::NginxServer;
    for (auto protocols : {NginxServer::Protocols::Http2AndHttp1, NginxServer::Protocols::Http1Only}) {
        NginxServer nginx(protocols);
        if (!nginx.running()) GTEST_SKIP() << nginx.failure();
        SCOPED_TRACE(protocols == NginxServer::Protocols::Http1Only ? "HTTP/1.1 only" : "HTTP/2");
        std::string const renamed = random_bytes(kFileSize / 2, 11);
        std::string const renamed_index = index_of(renamed);
        nginx.write("launcher-files/version.xq",
                    testing::seal_envelope(records::write(records::VersionFile{"2.0.0"}), testing::kTestContentKey));
        nginx.write("launcher-files/game-files/data/world.pak", current);
        nginx.write("launcher-files/block-index/game-files/data/world.pak", index);
        nginx.write("launcher-files/game-files/data/renamed.pak", renamed);
        nginx.write("launcher-files/block-index/game-files/data/renamed.pak", renamed_index);

        TempDir install;
        install.write(kFile, earlier);
        install.write("data/before-the-rename.pak", renamed);
        TestApplication app(install.path(), nginx.settings());
        DownloadUpdatesArgs args;
        args.files_to_download = {item, FileToDownload{.path = "data/renamed.pak",
                                                       .source = "game-files",
                                                       .size = renamed.size(),
                                                       .hash = xxh32_text(renamed),
                                                       .block_index_sha256 = sha256_hex(renamed_index)}};
        auto result = app.run(download_updates(app, std::move(args)));
        ASSERT_TRUE(result.ok()) << result.error_text();
        EXPECT_TRUE(install.read(kFile) == current);
        EXPECT_TRUE(install.read("data/renamed.pak") == renamed);

        uint64_t file_bytes = 0;
        int parts = 0;
        for (auto const& logged : nginx.requests()) {
            if (!logged.uri.starts_with("/launcher-files/game-files/")) continue;
            SCOPED_TRACE(logged.uri);
            EXPECT_EQ(logged.status, 206) << "a file fetched whole";
            file_bytes += logged.body_bytes;
            ++parts;
        }
        EXPECT_GT(parts, 0);
        EXPECT_LE(file_bytes, 3 * 3 * uint64_t{kBlock}) << "fetched far more than the changes";
        EXPECT_EQ(leftovers(install.path()), std::vector<std::string>{});
    }
}
#endif

// Partial downloads no run will reuse are removed when a run starts: the
// partial of a file the release dropped, the one of a file the installation
// has whole, a link at such a name (never what it leads to). The partial of
// the file being fetched is reused, then goes too.
TEST_F(ReuseDownload, APartialNoRunWillReuseIsRemovedWhenARunStarts) {
    install_.write("data/.world.pak.ql-download", current.substr(0, kFileSize * 7 / 10));
    install_.write("data/.dropped.pak.ql-download", random_bytes(300000, 9));
    install_.write("archive/.whole.pak.ql-previous", random_bytes(300000, 10));
    install_.write("archive/whole.pak", random_bytes(300000, 10));
#ifndef _WIN32
    TempDir outside;
    auto const target = outside.write(".elsewhere.ql-download", "not ours");
    std::filesystem::create_symlink(target, install_.path() / "data" / ".linked.pak.ql-download");
#endif
    auto result = download();
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(held() == current);
    EXPECT_LE(file_bytes_sent(), kFileSize * 3 / 10 + 2 * kBlock) << "the kept partial was not reused";
    EXPECT_EQ(leftovers(install_.path()), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(install_.path() / "archive" / "whole.pak"));
#ifndef _WIN32
    EXPECT_EQ(outside.read(".elsewhere.ql-download"), "not ours");
#endif

    // Where the run may not reuse, even its own file's partial goes.
    install_.write("data/.world.pak.ql-previous", current.substr(0, 1000));
    app_.mutable_settings().delta_updates = false;
    ASSERT_TRUE(download().ok());
    EXPECT_EQ(leftovers(install_.path()), std::vector<std::string>{});
}

// "deltaUpdates": false and a full repair's run fetch every file whole.
TEST_F(ReuseDownload, TheSettingAndTheFullRepairFetchWhole) {
    for (bool setting_off : {true, false}) {
        SCOPED_TRACE(setting_off ? "deltaUpdates false" : "wholeFiles");
        install_.write(kFile, earlier);
        app_.mutable_settings().delta_updates = !setting_off;
        uint64_t const sent_before = file_bytes_sent();
        auto result = download(/*whole_files=*/!setting_off);
        ASSERT_TRUE(result.ok()) << result.error_text();
        EXPECT_TRUE(held() == current);
        EXPECT_EQ(file_bytes_sent() - sent_before, kFileSize);
        EXPECT_EQ(server_.requests(kIndexTarget), 0);
    }
}

}  // namespace
}  // namespace ql
