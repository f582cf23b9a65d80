// The update engine in a hostile world: a disk that fills up, a file that
// cannot be written, the headless runner killed in the middle of a file, a
// server that drops, overruns, loops or shows a certificate it should not.
// Every run ends with a clear text and keeps what was complete, and the next
// update check lists exactly what is still damaged or missing, so a download
// of that list mends the installation. Disks are small tmpfs mounts over the
// test's installation directory (the tests run as root).
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delta/block_index.h"
#include "install/install_dir.h"
#include "records/records.h"
#include "signing/sha256.h"
#include "support/test_bytes.h"
#include "update/detail/download_target_file.h"
#include "update/download.h"
#include "update/repair_check.h"
#include "update/update_check.h"
#include "update_check_fixture.h"

extern char** environ;

namespace ql {
namespace {

using namespace std::chrono_literals;
using records::FileEntry;
using records::FileToDownload;
using records::UpdateCheckResult;
using testing::CertificateName;
using testing::CheckTest;
using testing::file_entry;
using ::testing::HasSubstr;
using testing::kListPath;
using testing::pattern;
using testing::Reply;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestApplication;
using testing::TestServer;
using testing::xxh32_text;

constexpr char kOldVersion[] = "1.0.0";
constexpr char kNewVersion[] = "2.0.0";

std::string game_file_target(std::string const& path) {
    return "/launcher-files/game-files/" + path;
}

// Polls `condition` until it holds or a generous deadline passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds deadline = 60s) {
    auto const until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

uint64_t size_or_zero(std::filesystem::path const& path) {
    std::error_code ignored;
    auto size = std::filesystem::file_size(path, ignored);
    return ignored ? 0 : size;
}

// A tmpfs of a fixed size mounted over a directory, so that the disk fills
// up or turns read-only on cue. Unmounted when it goes, whatever the test did;
// detached lazily if something still holds a file open on it.
class TmpfsMount {
public:
    TmpfsMount() = default;
    TmpfsMount(TmpfsMount const&) = delete;
    TmpfsMount& operator=(TmpfsMount const&) = delete;
    ~TmpfsMount() { unmount(); }

    // 0, or the errno of the refusal.
    int mount(std::filesystem::path const& where, uint64_t bytes) {
        if (::mount("ql-fault-test", where.c_str(), "tmpfs", 0, options(bytes).c_str()) != 0) return errno;
        where_ = where;
        return 0;
    }
    int resize(uint64_t bytes) { return remount(0, bytes); }
    int make_read_only(uint64_t bytes) { return remount(MS_RDONLY, bytes); }

    void unmount() {
        if (where_.empty()) return;
        if (::umount2(where_.c_str(), 0) != 0) ::umount2(where_.c_str(), MNT_DETACH);
        where_.clear();
    }

private:
    static std::string options(uint64_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0755"; }
    int remount(unsigned long flags, uint64_t bytes) {
        if (::mount("ql-fault-test", where_.c_str(), "tmpfs", MS_REMOUNT | flags, options(bytes).c_str()) != 0)
            return errno;
        return 0;
    }

    std::filesystem::path where_;
};

uint64_t free_bytes(std::filesystem::path const& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::vector<FileToDownload> listed(UpdateCheckResult const& result) {
    return result.files_to_download;
}

// The update engine's commands on one installation and one server, with
// helpers to publish client files the way the release tool does.
class FaultSurvival : public CheckTest {
protected:
    Result<UpdateCheckResult> check() { return app_.run(check_for_updates(app_)); }
    Result<UpdateCheckResult> quick_repair_check() {
        return app_.run(repair_check(app_, records::RepairCheckArgs{"quick"}));
    }
    Result<void> download(std::vector<FileToDownload> items) {
        records::DownloadUpdatesArgs args;
        args.files_to_download = std::move(items);
        return app_.run(download_updates(app_, std::move(args)));
    }

    // Serves `content` as the game file `path` (with `reply`'s faults) and
    // returns the list entry that describes it.
    FileEntry publish_file(std::string const& path, std::string const& content, Reply reply = {}) {
        reply.body = content;
        server_.set(game_file_target(path), std::move(reply));
        return file_entry(path, xxh32_text(content), content.size());
    }

    std::filesystem::path local(std::string const& relative) const { return install_.path() / relative; }

#ifdef QL_LAUNCHER_CLI
    // Starts launcher-cli downloading `items` into the installation, its
    // settings and output ("output.txt") in `runner_files`; -1 when it could
    // not be started.
    pid_t start_runner(std::vector<FileToDownload> const& items, TempDir& runner_files) {
        Settings const settings = server_.settings();
        std::filesystem::path const settings_file = runner_files.write(
            "launcher-settings.json", "{\"fileServerBaseUrl\":" + records::write_string(settings.file_server_base_url) +
                                          ",\"contentKey\":" + records::write_string(settings.content_key) +
                                          ",\"caFile\":" + records::write_string(settings.ca_file) + "}");
        std::string listed;
        for (auto const& item : items) listed += (listed.empty() ? "" : ",") + records::write(item);
        std::vector<std::string> arguments = {QL_LAUNCHER_CLI,
                                              "--install-dir",
                                              install_.path().string(),
                                              "--settings",
                                              settings_file.string(),
                                              "download_updates",
                                              "{\"args\":{\"filesToDownload\":[" + listed + "]}}"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::filesystem::path const output_file = runner_files.path() / "output.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t runner = -1;
        int spawned = posix_spawn(&runner, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << std::strerror(spawned);
        return spawned == 0 ? runner : -1;
    }
#endif
    bool holds(std::string const& relative, std::string const& content) const {
        return std::filesystem::is_regular_file(local(relative)) && install_.read(relative) == content;
    }
    std::string cached_version() const {
        return read_version_cache(install_.path()).value_or("<none>");
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (auto const& event : app_.events()) names.push_back(event.name);
        return names;
    }
};

// The installation directory on its own small disk.
class SmallDisk : public FaultSurvival {
protected:
    static constexpr uint64_t kDiskBytes = 512 * 1024;

    void SetUp() override {
        int refused = disk_.mount(install_.path(), kDiskBytes);
        if (refused == EPERM || refused == EACCES)
            GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN): " << std::strerror(refused);
        ASSERT_EQ(refused, 0) << "mount tmpfs: " << std::strerror(refused);
    }

    TmpfsMount disk_;  // goes before the installation directory is removed
};

// ---------------------------------------------------------------------------
// Disk full.

TEST_F(SmallDisk, ARunOutOfSpaceKeepsEveryEarlierFileAndTheNextCheckListsOnlyTheRest) {
    std::string const kept = pattern(20000, 'k'), a = pattern(100000, 'a'), big = pattern(1 << 20, 'b'),
                      c = pattern(30000, 'c');
    FileEntry kept_entry = install_file("kept.dat", kept);
    install_.write(kVersionCacheFileName, kOldVersion);
    publish_version(kNewVersion);
    publish_list({kept_entry, publish_file("a.dat", a), publish_file("data/big.dat", big), publish_file("c.dat", c)});

    // The page's start: a check, then a download of what it listed.
    auto first_check = check();
    ASSERT_TRUE(first_check.ok()) << first_check.error_text();
    ASSERT_EQ(listed(*first_check), testing::files({{"a.dat", "game-files", a.size()},
                                                    {"data/big.dat", "game-files", big.size()},
                                                    {"c.dat", "game-files", c.size()}}));
    ASSERT_LT(free_bytes(install_.path()), a.size() + big.size()) << "the disk must fill up during data/big.dat";

    // A run that plainly cannot fit is refused before its first request...
    Result<void> refused = download(first_check->files_to_download);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error_text(), ::testing::StartsWith("Not enough free space: "));
    EXPECT_FALSE(std::filesystem::exists(local("a.dat")));

    // ...so the disk that fills during the run is one whose room the run
    // could not foresee: here data/big.dat comes as an older caller lists it
    // (no hash, no size), as if another program took the room meanwhile.
    std::vector<FileToDownload> unforeseen = first_check->files_to_download;
    unforeseen[1].size = 0;
    unforeseen[1].hash.reset();
    Result<void> outcome = download(unforeseen);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text(), "Failed to write " + local("data/big.dat").string() + ": No space left on device");
    EXPECT_TRUE(holds("kept.dat", kept));
    EXPECT_TRUE(holds("a.dat", a));
    EXPECT_LT(size_or_zero(local("data/big.dat")), big.size());
    EXPECT_FALSE(std::filesystem::exists(local("c.dat")));
    EXPECT_EQ(cached_version(), kOldVersion);
    EXPECT_THAT(event_names(), ::testing::Not(::testing::Contains("download-complete")));

    // On the still full disk (no room for the verification log) the next
    // check names exactly the damaged file and the missing one.
    auto after_failure = check();
    ASSERT_TRUE(after_failure.ok()) << after_failure.error_text();
    EXPECT_FALSE(after_failure->up_to_date);
    EXPECT_EQ(after_failure->files_needing_update, 2u);
    EXPECT_EQ(listed(*after_failure),
              testing::files({{"data/big.dat", "game-files", big.size()}, {"c.dat", "game-files", c.size()}}));
    EXPECT_EQ(cached_version(), kOldVersion);

    // Room again: downloading that list mends the installation.
    ASSERT_EQ(disk_.resize(8 << 20), 0);
    Result<void> mended = download(after_failure->files_to_download);
    ASSERT_TRUE(mended.ok()) << mended.error_text();
    EXPECT_TRUE(holds("kept.dat", kept));
    EXPECT_TRUE(holds("a.dat", a));
    EXPECT_TRUE(holds("data/big.dat", big));
    EXPECT_TRUE(holds("c.dat", c));
    EXPECT_EQ(cached_version(), kNewVersion);
    auto verified = quick_repair_check();
    ASSERT_TRUE(verified.ok()) << verified.error_text();
    EXPECT_TRUE(verified->up_to_date);
}

TEST_F(SmallDisk, ADiskThatFillsWhileTheServerPausesFailsAtOnceNotWhenTheServerGoesOn) {
    // The body fills the disk and overflows it by one byte, then the server
    // pauses for longer than the test waits. The failed write must end the
    // run; waiting for the server's next bytes first would hang it.
    install_.write(kVersionCacheFileName, kOldVersion);
    uint64_t const room = free_bytes(install_.path());
    ASSERT_GT(room, 0u);
    Reply pausing;
    pausing.fault = Reply::Fault::StallMidBody;
    pausing.fault_offset = room + 1;
    std::string const body = pattern(room + 4096);
    publish_file("big.dat", body, pausing);

    // Listed without a size, as an older caller may: the run cannot foresee
    // that the body overflows the disk.
    Result<void> outcome = download({{"big.dat", "game-files", 0}});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text(), "Failed to write " + local("big.dat").string() + ": No space left on device");
    EXPECT_EQ(cached_version(), kOldVersion);
}

// ---------------------------------------------------------------------------
// A file that cannot be written.

TEST_F(SmallDisk, ATargetThatCannotBeWrittenFailsCreationAndKeepsItsContent) {
    std::string const old_content = "old content of the file", new_content = pattern(5000);
    struct Case {
        char const* name;
        char const* system_text;
        bool read_only_disk;  // else the file is made immutable
    } const cases[] = {
        {"read-only disk", "Read-only file system", true},
        {"immutable file", "Operation not permitted", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(disk_.resize(kDiskBytes), 0);  // writable again
        std::filesystem::remove_all(local("data"));
        install_.write("data/locked.dat", old_content);
        install_.write(kVersionCacheFileName, kOldVersion);
        publish_version(kNewVersion);
        publish_file("data/locked.dat", new_content);

        int locked = -1;
        if (c.read_only_disk) {
            ASSERT_EQ(disk_.make_read_only(kDiskBytes), 0);
        } else {
            locked = ::open(local("data/locked.dat").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(locked, 0);
            int flags = FS_IMMUTABLE_FL;
            ASSERT_EQ(::ioctl(locked, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
        }

        Result<void> outcome = download({{"data/locked.dat", "game-files", new_content.size()}});
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error_text(),
                  "Failed to create file " + local("data/locked.dat").string() + ": " + c.system_text);
        EXPECT_TRUE(holds("data/locked.dat", old_content));
        EXPECT_EQ(cached_version(), kOldVersion);

        if (locked >= 0) {
            int flags = 0;
            EXPECT_EQ(::ioctl(locked, FS_IOC_SETFLAGS, &flags), 0);
            ::close(locked);
        }
    }
}

// ---------------------------------------------------------------------------
// The headless runner killed in the middle of a file.

#ifdef QL_LAUNCHER_CLI
TEST_F(FaultSurvival, ARunnerKilledMidFileLeavesTheCacheAloneAndTheNextCheckListsWhatIsLeft) {
    // Five files; the third pauses after kPartial bytes, long enough for the
    // kill to land while it is being written.
    constexpr size_t kSize = 80000, kPartial = 30000;
    std::vector<FileEntry> entries;
    std::vector<std::string> contents;
    for (int n = 1; n <= 5; ++n) {
        Reply reply;
        if (n == 3) {
            reply.fault = Reply::Fault::StallMidBody;
            reply.fault_offset = kPartial;
        }
        contents.push_back(pattern(kSize, static_cast<char>('a' + n)));
        entries.push_back(publish_file("f" + std::to_string(n) + ".dat", contents.back(), reply));
    }
    publish_version(kNewVersion);
    publish_list(entries);
    install_.write(kVersionCacheFileName, kOldVersion);

    TempDir runner_files;
    std::vector<FileToDownload> items;
    for (auto const& entry : entries) items.push_back(FileToDownload{entry.path, "game-files", entry.size});
    pid_t const runner = start_runner(items, runner_files);
    ASSERT_GT(runner, 0);

    auto const third_assembled = detail::download_temporary_path(local("f3.dat"));
    bool const mid_file = eventually([&] { return size_or_zero(third_assembled) == kPartial; });
    ::kill(runner, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    ASSERT_TRUE(mid_file) << "the runner never reached the third file; its output:\n"
                          << runner_files.read("output.txt");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the runner ended before the kill";

    // The kill left two whole files and three missing ones (the third one's
    // part only beside its name, where no check looks); the version cache
    // still names the old version.
    EXPECT_TRUE(holds("f1.dat", contents[0]));
    EXPECT_TRUE(holds("f2.dat", contents[1]));
    EXPECT_FALSE(std::filesystem::exists(local("f3.dat")));
    EXPECT_EQ(size_or_zero(third_assembled), kPartial);
    EXPECT_FALSE(std::filesystem::exists(local("f4.dat")));
    EXPECT_EQ(cached_version(), kOldVersion);

    auto after_kill = check();
    ASSERT_TRUE(after_kill.ok()) << after_kill.error_text();
    EXPECT_EQ(after_kill->files_needing_update, 3u);
    EXPECT_EQ(listed(*after_kill),
              testing::files(
                  {{"f3.dat", "game-files", kSize}, {"f4.dat", "game-files", kSize}, {"f5.dat", "game-files", kSize}}));
    EXPECT_EQ(cached_version(), kOldVersion);

    // The server is well again; downloading the list mends everything.
    publish_file("f3.dat", contents[2]);
    Result<void> mended = download(after_kill->files_to_download);
    ASSERT_TRUE(mended.ok()) << mended.error_text();
    for (int n = 1; n <= 5; ++n) EXPECT_TRUE(holds("f" + std::to_string(n) + ".dat", contents[n - 1])) << n;
    EXPECT_FALSE(std::filesystem::exists(third_assembled)) << "the killed run's part was left for good";
    EXPECT_EQ(cached_version(), kNewVersion);
    auto verified = quick_repair_check();
    ASSERT_TRUE(verified.ok()) << verified.error_text();
    EXPECT_TRUE(verified->up_to_date);
}

// A large file with a block index: what the killed runner had received stays
// beside the file, and the next run fetches only the rest.
TEST_F(FaultSurvival, ARunnerKilledMidFileResumesWhereItStopped) {
    constexpr size_t kSize = 1024 * 1024, kReceived = kSize * 7 / 10;
    std::string content = pattern(kSize, 'r');
    for (size_t at = 0; at < content.size(); at += 4093) content[at] = static_cast<char>(at / 4093);
    delta::BlockIndexBuilder builder;
    builder.update(content);
    std::string const index = delta::write_block_index(builder.finish());
    server_.set("/launcher-files/block-index/game-files/big.pak", Reply::ok(index));
    Reply stalled;
    stalled.fault = Reply::Fault::StallMidBody;
    stalled.fault_offset = kReceived;
    publish_file("big.pak", content, stalled);
    FileToDownload const item{.path = "big.pak",
                              .source = "game-files",
                              .size = kSize,
                              .hash = xxh32_text(content),
                              .block_index_sha256 = sha256_hex(index)};

    TempDir runner_files;
    pid_t const runner = start_runner({item}, runner_files);
    ASSERT_GT(runner, 0);
    auto const assembled = detail::download_temporary_path(local("big.pak"));
    bool const received = eventually([&] { return size_or_zero(assembled) == kReceived; });
    ::kill(runner, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    ASSERT_TRUE(received) << "the runner never received the part; its output:\n" << runner_files.read("output.txt");
    EXPECT_FALSE(std::filesystem::exists(local("big.pak")));

    Reply whole;
    whole.ranges = Reply::Ranges::Honoured;
    publish_file("big.pak", content, whole);
    uint64_t const sent_before = server_.body_bytes_sent(game_file_target("big.pak"));
    Result<void> resumed = download({item});
    ASSERT_TRUE(resumed.ok()) << resumed.error_text();
    EXPECT_TRUE(holds("big.pak", content));
    EXPECT_LE(server_.body_bytes_sent(game_file_target("big.pak")) - sent_before,
              kSize - kReceived + 2 * delta::kDefaultBlockSize)
        << "the second run fetched again what the killed one had received";
    EXPECT_FALSE(std::filesystem::exists(assembled));
}
#endif

// ---------------------------------------------------------------------------
// A hostile server, at the level of the commands.

// How the server misbehaves, for a download and for an update check.
struct HostileCase {
    char const* name;
    CertificateName certificate = CertificateName::Loopback;
    bool trust_another_authority = false;
    // For a whole-server fault (TLS) these stay plain: nothing gets through.
    Reply file_reply{};  // the second file of the run
    Reply list_reply{};  // the file list of the check
    // Expected: how the run ends (a prefix, then a phrase inside), what the
    // first file holds afterwards, and how the check ends.
    std::string download_prefix;  // "{url}" is the second file's URL, "{url1}" the first's
    char const* download_reason;
    bool first_file_fetched;
    std::string check_prefix;
    char const* check_reason;
};

std::vector<HostileCase> hostile_cases(std::string const& second_body, std::string const& list_body) {
    std::vector<HostileCase> cases;

    Reply dropped_file = Reply::ok(second_body), dropped_list = Reply::ok(list_body);
    for (Reply* reply : {&dropped_file, &dropped_list}) {
        reply->fault = Reply::Fault::DropMidBody;
        reply->fault_offset = reply->body.size() / 2;
    }
    cases.push_back({.name = "server gone mid-body",
                     .file_reply = dropped_file,
                     .list_reply = dropped_list,
                     .download_prefix = "Stream error: ",
                     .download_reason = "transfer closed with",
                     .first_file_fetched = true,
                     .check_prefix = "Failed to read response: ",
                     .check_reason = "transfer closed with"});

    cases.push_back({.name = "redirect loop",
                     .file_reply = Reply::redirect(game_file_target("second.dat"), 302),
                     .list_reply = Reply::redirect(kListPath, 302),
                     .download_prefix = "Failed to request {url}: ",
                     .download_reason = "Maximum (10) redirects followed",
                     .first_file_fetched = true,
                     .check_prefix = "Failed to fetch listfile: ",
                     .check_reason = "Maximum (10) redirects followed"});

    cases.push_back({.name = "certificate for another name",
                     .certificate = CertificateName::OtherName,
                     .download_prefix = "Failed to request {url1}: ",
                     .download_reason = "no alternative certificate subject name matches target host name",
                     .first_file_fetched = false,
                     .check_prefix = "Failed to fetch listfile: ",
                     .check_reason = "no alternative certificate subject name matches target host name"});

    cases.push_back({.name = "certificate from an unknown authority",
                     .trust_another_authority = true,
                     .download_prefix = "Failed to request {url1}: ",
                     .download_reason = "SSL certificate problem: unable to get local issuer certificate",
                     .first_file_fetched = false,
                     .check_prefix = "Failed to fetch listfile: ",
                     .check_reason = "SSL certificate problem: unable to get local issuer certificate"});
    return cases;
}

std::string filled(std::string text, std::string const& url1, std::string const& url) {
    if (auto at = text.find("{url1}"); at != std::string::npos) text.replace(at, 6, url1);
    if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, url);
    return text;
}

TEST(HostileServer, EachFaultEndsTheRunAndTheCheckWithItsTextAndNothingIsLost) {
    std::string const first = pattern(50000, 'f'), second = pattern(200000, 's'), old_second = "the old second file";
    std::string const sealed_list = testing::seal_envelope(
        records::write(records::ListDistributionResult{{file_entry("first.dat", xxh32_text(first), first.size()),
                                                        file_entry("second.dat", xxh32_text(second), second.size())},
                                                       {}}),
        testing::kTestContentKey);
    std::string const sealed_version =
        testing::seal_envelope(records::write(records::VersionFile{kNewVersion}), testing::kTestContentKey);
    TestServer other_authority;  // only its certificate authority is used

    for (HostileCase const& c : hostile_cases(second, sealed_list)) {
        SCOPED_TRACE(c.name);
        TestServer server(c.certificate);
        server.set("/launcher-files/version.xq", Reply::ok(sealed_version));
        server.set(game_file_target("first.dat"), Reply::ok(first));
        Reply file_reply = c.file_reply, list_reply = c.list_reply;
        if (file_reply.status == 200 && file_reply.body.empty()) file_reply.body = second;
        if (list_reply.status == 200 && list_reply.body.empty()) list_reply.body = sealed_list;
        server.set(game_file_target("second.dat"), file_reply);
        server.set(kListPath, list_reply);
        Settings settings = server.settings();
        if (c.trust_another_authority) settings.ca_file = other_authority.ca_file().string();

        TempDir install;
        install.write("second.dat", old_second);
        install.write(kVersionCacheFileName, kOldVersion);
        TestApplication app(install.path(), settings);

        records::DownloadUpdatesArgs args;
        args.files_to_download = {{"first.dat", "game-files", first.size()},
                                  {"second.dat", "game-files", second.size()}};
        Result<void> run = app.run(download_updates(app, args));
        ASSERT_FALSE(run.ok());
        std::string const url1 = server.url(game_file_target("first.dat"));
        std::string const url = server.url(game_file_target("second.dat"));
        EXPECT_THAT(run.error_text(), StartsWith(filled(c.download_prefix, url1, url)));
        EXPECT_THAT(run.error_text(), HasSubstr(c.download_reason));
        for (auto const& event : app.events())
            EXPECT_NE(event.name, "download-complete") << "a failure without a status sends no completion";

        // Nothing lost: the first file is whole or was never created, the
        // old second file is untouched unless a good response had begun to
        // replace it, and the cache still names the old version.
        if (c.first_file_fetched) {
            EXPECT_TRUE(install.read("first.dat") == first);
        } else {
            EXPECT_FALSE(std::filesystem::exists(install.path() / "first.dat"));
        }
        if (c.file_reply.fault == Reply::Fault::None) {
            EXPECT_EQ(install.read("second.dat"), old_second);
        }
        EXPECT_EQ(read_version_cache(install.path()).value_or("<none>"), kOldVersion);

        Result<UpdateCheckResult> checked = app.run(check_for_updates(app));
        ASSERT_FALSE(checked.ok());
        EXPECT_THAT(checked.error_text(), StartsWith(c.check_prefix));
        EXPECT_THAT(checked.error_text(), HasSubstr(c.check_reason));
        EXPECT_EQ(read_version_cache(install.path()).value_or("<none>"), kOldVersion);
        if (!c.first_file_fetched) {
            EXPECT_EQ(server.total_requests(), 0) << "no request passes a failed handshake";
        }
    }
}

// A reply whose body runs past its Content-Length, the excess shaped as a
// second response. The declared body is the response (as HTTP frames it); the
// excess must never be taken for the answer to the next request on that
// connection, neither a file of the run nor the check's file list.
TEST(HostileServer, BytesPastTheDeclaredLengthNeverAnswerTheNextRequest) {
    auto overrun = [](std::string declared, std::string const& smuggled_body) {
        Reply reply =
            Reply::ok(declared + "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(smuggled_body.size()) +
                      "\r\n\r\n" + smuggled_body);
        reply.declared_length = declared.size();
        return reply;
    };
    std::string const first = pattern(50000, 'f'), second = pattern(20000, 's');
    std::string const fake_list = testing::seal_envelope(
        records::write(records::ListDistributionResult{{file_entry("first.dat", "00000000", 1)}, {}}),
        testing::kTestContentKey);
    TestServer server;
    server.set(game_file_target("first.dat"), overrun(first, "not the second file"));
    server.set(game_file_target("second.dat"), Reply::ok(second));
    server.set(
        "/launcher-files/version.xq",
        overrun(testing::seal_envelope(records::write(records::VersionFile{kNewVersion}), testing::kTestContentKey),
                fake_list));
    server.set(kListPath,
               Reply::ok(testing::seal_envelope(records::write(records::ListDistributionResult{
                                                    {file_entry("first.dat", xxh32_text(first), first.size()),
                                                     file_entry("second.dat", xxh32_text(second), second.size())},
                                                    {}}),
                                                testing::kTestContentKey)));
    TempDir install;
    TestApplication app(install.path(), server.settings());

    records::DownloadUpdatesArgs args;
    args.files_to_download = {{"first.dat", "game-files", first.size()}, {"second.dat", "game-files", second.size()}};
    Result<void> run = app.run(download_updates(app, args));
    ASSERT_TRUE(run.ok()) << run.error_text();
    EXPECT_TRUE(install.read("first.dat") == first) << "only the declared bytes";
    EXPECT_TRUE(install.read("second.dat") == second) << install.read("second.dat");
    EXPECT_EQ(server.requests(game_file_target("second.dat")), 1) << "the second file was asked for";

    // The check, after a version document with a forged file list behind it:
    // the list it verifies against is the one the server sends when asked.
    std::filesystem::remove(install.path() / kVersionCacheFileName);
    Result<UpdateCheckResult> checked = app.run(check_for_updates(app));
    ASSERT_TRUE(checked.ok()) << checked.error_text();
    EXPECT_EQ(server.requests(kListPath), 1) << "the file list was asked for";
    EXPECT_TRUE(checked->up_to_date) << records::write(*checked);
}

}  // namespace
}  // namespace ql
