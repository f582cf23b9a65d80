// Signed releases as a player's launcher meets them: a real HTTPS server on
// loopback serves the sealed documents and release.sig, and the update
// commands with a configured public key accept only what that key signed,
// unexpired and no older than what the installation accepted before.
// Without a key they behave as they always did.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/task_commands.h"
#include "install/install_dir.h"
#include "install/release_serial.h"
#include "records/records.h"
#include "signing/release_signature.h"
#include "signing/sha256.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "support/test_envelope.h"
#include "support/test_server.h"
#include "update/update_check.h"
#include "update_check_fixture.h"

namespace ql {
namespace {

using records::FileEntry;
using records::FileToDownload;
using testing::kListPath;
using testing::kTestContentKey;
using testing::kVersionPath;
using testing::Reply;
using testing::TempDir;
using testing::TestApplication;
using testing::TestServer;

constexpr char kSignaturePath[] = "/launcher-files/release.sig";
constexpr char kPublicKeyName[] = "release-public.pem";
constexpr char kPrefix[] = "Release signature check failed: ";

UtcSeconds days_from_now(int days) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::days(days);
}

ReleaseKey fresh_key() {
    auto key = ReleaseKey::generate();
    EXPECT_TRUE(key.ok()) << key.error_text();
    return std::move(key).value();
}

// One launcher installation and its file server: the release 2.0 lists one
// file that the installation lacks, so a check that passes lists it.
struct Stand {
    enum class Key { Configured, None };

    explicit Stand(Key key_setting = Key::Configured) : app(install.path(), server.settings()) {
        content = "the new map";
        entry = testing::file_entry("data/map.pak", testing::xxh32_text(content), content.size());
        entry.sha256 = sha256_hex(content);
        publish("2.0", {entry});
        if (key_setting == Key::Configured) {
            install.write(kPublicKeyName, *key.public_pem());
            app.mutable_settings().release_public_key_file = (install.path() / kPublicKeyName).string();
        }
    }

    void publish(std::string const& version, std::vector<FileEntry> game_files) {
        version_bytes = testing::seal_envelope(records::write(records::VersionFile{version}), kTestContentKey);
        list_bytes = testing::seal_envelope(records::write(records::ListDistributionResult{std::move(game_files), {}}),
                                            kTestContentKey);
        server.set(kVersionPath, Reply::ok(version_bytes));
        server.set(kListPath, Reply::ok(list_bytes));
    }

    ReleaseStatement statement(uint64_t serial, UtcSeconds expires = days_from_now(30)) const {
        return {.serial = serial,
                .expires = expires,
                .version_sha256 = sha256_hex(version_bytes),
                .list_sha256 = sha256_hex(list_bytes)};
    }
    std::string signature(ReleaseStatement const& what, ReleaseKey const& by) const {
        auto document = sign_release(what, by);
        EXPECT_TRUE(document.ok()) << document.error_text();
        return *document;
    }
    void sign(uint64_t serial, UtcSeconds expires = days_from_now(30)) {
        server.set(kSignaturePath, Reply::ok(signature(statement(serial, expires), key)));
    }

    Result<records::UpdateCheckResult> check() { return app.run(check_for_updates(app)); }
    Result<records::UpdateCheckResult> repair() { return app.run(repair_check(app, {.mode = "quick"})); }

    std::optional<std::string> version_cache() const { return read_version_cache(install.path()); }
    bool has(std::string const& name) const { return std::filesystem::exists(install.path() / name); }

    TestServer server;
    TempDir install;
    TestApplication app;
    ReleaseKey key = fresh_key();
    std::string content;
    FileEntry entry;
    std::string version_bytes;
    std::string list_bytes;
};

std::vector<FileToDownload> expected_download(Stand const& stand) {
    return {{.path = "data/map.pak",
             .source = "game-files",
             .size = stand.content.size(),
             .hash = stand.entry.hash,
             .sha256 = stand.entry.sha256}};
}

void expect_files(std::vector<FileToDownload> const& actual, std::vector<FileToDownload> const& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(records::write(actual[i]), records::write(expected[i]));
    }
}

// ------------------------------------------------------------ accepted

TEST(SignedRelease, AGoodSignaturePassesAndItsSerialIsStored) {
    Stand stand;
    stand.sign(3);
    auto checked = stand.check();
    ASSERT_TRUE(checked.ok()) << checked.error_text();
    EXPECT_FALSE(checked->up_to_date);
    expect_files(checked->files_to_download, expected_download(stand));
    EXPECT_EQ(stand.server.requests(kSignaturePath), 1);
    auto accepted = read_accepted_serial(stand.install.path());
    ASSERT_TRUE(accepted.ok()) << accepted.error_text();
    EXPECT_EQ(accepted->serial, 3u);
    EXPECT_EQ(accepted->key_id, stand.key.id());

    auto repaired = stand.repair();
    ASSERT_TRUE(repaired.ok()) << repaired.error_text();
    expect_files(repaired->files_to_download, expected_download(stand));
    EXPECT_EQ(stand.server.requests(kSignaturePath), 2);
}

// The cheap path answers "up to date" only for a version document the key
// signed.
TEST(SignedRelease, TheCheapPathChecksTheVersionDocument) {
    Stand stand;
    stand.install.write(kVersionCacheFileName, "2.0");
    stand.sign(1);
    auto checked = stand.check();
    ASSERT_TRUE(checked.ok()) << checked.error_text();
    EXPECT_TRUE(checked->up_to_date);
    EXPECT_EQ(stand.server.requests(kListPath), 0);

    // The same version text, sealed afresh: not the bytes that were signed.
    stand.server.set(kVersionPath,
                     Reply::ok(testing::seal_envelope(records::write(records::VersionFile{"2.0"}), kTestContentKey)));
    auto refused = stand.check();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), std::string(kPrefix) + "version.xq does not match the signature");
    EXPECT_EQ(stand.server.requests(kListPath), 0);
}

// ------------------------------------------------------------ refused

struct Refusal {
    char const* name;
    std::function<void(Stand&)> arrange;
    std::string expected;  // after the prefix
};

std::vector<Refusal> refusals() {
    return {
        {"a changed list byte",
         [](Stand& stand) {
             stand.sign(1);
             std::string changed = stand.list_bytes;
             changed[20] = static_cast<char>(changed[20] ^ 0x01);
             stand.server.set(kListPath, Reply::ok(changed));
         },
         "listfile.qx does not match the signature"},
        {"a signature by another key",
         [](Stand& stand) {
             stand.server.set(kSignaturePath, Reply::ok(stand.signature(stand.statement(1), fresh_key())));
         },
         "wrong key"},
        {"a signature that does not cover its statement",
         [](Stand& stand) {
             std::string document = stand.signature(stand.statement(1), stand.key);
             document.replace(document.find("serial 1\n"), 9, "serial 9\n");
             stand.server.set(kSignaturePath, Reply::ok(document));
         },
         "bad signature"},
        {"a replayed older release",
         [](Stand& stand) {
             ASSERT_TRUE(write_accepted_serial(stand.install.path(), {7, stand.key.id()}).ok());
             stand.sign(6);
         },
         "serial rolled back from 7 to 6"},
        {"an expired release", [](Stand& stand) { stand.sign(1, *parse_utc_text("2025-06-01T00:00:00Z")); },
         "expired on 2025-06-01T00:00:00Z"},
        {"a missing signature", [](Stand&) {}, "missing signature"},
        {"a signature document without end",
         [](Stand& stand) {
             Reply endless;
             endless.filler_bytes = 64u << 20;
             stand.server.set(kSignaturePath, endless);
         },
         "cannot read release.sig: Response body larger than 4096 bytes"},
        {"a signed list entry without its SHA-256",
         [](Stand& stand) {
             // Without it the file would be taken on its XXH32 alone.
             stand.publish("2.0", {stand.entry, testing::file_entry("system/ef.exe", "01234567", 84)});
             stand.sign(1);
         },
         "listfile.qx entry system/ef.exe has no sha256"},
    };
}

TEST(SignedRelease, TheUpdateCheckRefusesWhatTheKeyDidNotVouchFor) {
    for (auto const& refusal : refusals()) {
        SCOPED_TRACE(refusal.name);
        Stand stand;
        refusal.arrange(stand);
        auto checked = stand.check();
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error_text(), kPrefix + refusal.expected);
        // Nothing was hashed, logged or recorded, and nothing is to be fetched.
        EXPECT_FALSE(stand.has(kVerificationLogName));
        EXPECT_FALSE(stand.version_cache().has_value());
        EXPECT_EQ(stand.server.requests("/launcher-files/game-files/data/map.pak"), 0);
    }
}

TEST(SignedRelease, TheRepairCheckRefusesWhatTheKeyDidNotVouchFor) {
    for (auto const& refusal : refusals()) {
        SCOPED_TRACE(refusal.name);
        Stand stand;
        refusal.arrange(stand);
        auto repaired = stand.repair();
        ASSERT_FALSE(repaired.ok());
        EXPECT_EQ(repaired.error_text(), kPrefix + refusal.expected);
        EXPECT_EQ(stand.server.requests(kVersionPath), 0);
    }
}

// The accepted serial outlives the process: a launcher started again still
// refuses the older release.
TEST(SignedRelease, TheAcceptedSerialSurvivesARestart) {
    Stand stand;
    stand.sign(5);
    ASSERT_TRUE(stand.check().ok());

    stand.sign(4);
    TestApplication restarted(stand.install.path(), stand.app.mutable_settings());
    auto refused = restarted.run(check_for_updates(restarted));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), std::string(kPrefix) + "serial rolled back from 5 to 4");

    // The same release again, and a newer one, pass; the newer is remembered.
    stand.sign(5);
    EXPECT_TRUE(restarted.run(check_for_updates(restarted)).ok());
    stand.sign(6);
    EXPECT_TRUE(restarted.run(check_for_updates(restarted)).ok());
    EXPECT_EQ(read_accepted_serial(stand.install.path())->serial, 6u);
}

// Serials count per key: a launcher given a new key (after the old one
// leaked) accepts the new key's first release whatever the old key reached.
TEST(SignedRelease, ANewKeyStartsItsOwnSerials) {
    Stand stand;
    ReleaseKey old_key = fresh_key();
    ASSERT_TRUE(write_accepted_serial(stand.install.path(), {1000000, old_key.id()}).ok());
    stand.sign(1);
    auto checked = stand.check();
    ASSERT_TRUE(checked.ok()) << checked.error_text();
    EXPECT_EQ(read_accepted_serial(stand.install.path())->serial, 1u);
    EXPECT_EQ(read_accepted_serial(stand.install.path())->key_id, stand.key.id());
}

// Without a key nothing changes: release.sig is never asked for, whatever
// the server holds there.
TEST(SignedRelease, WithoutAKeyNoSignatureIsAskedFor) {
    Stand stand(Stand::Key::None);
    stand.server.set(kSignaturePath, Reply::ok("not a signature"));
    auto checked = stand.check();
    ASSERT_TRUE(checked.ok()) << checked.error_text();
    expect_files(checked->files_to_download, expected_download(stand));
    auto repaired = stand.repair();
    ASSERT_TRUE(repaired.ok()) << repaired.error_text();
    EXPECT_EQ(stand.server.requests(kSignaturePath), 0);
    EXPECT_FALSE(stand.has(kReleaseSerialFileName));
}

// ------------------------------------------------------------ download run

std::string completion_of(TestApplication const& app) {
    std::string last;
    for (auto const& event : app.events())
        if (event.name == "download-complete") last = event.payload;
    return last;
}

// A file is checked against the SHA-256 the signed list gave its item; a
// mismatch ends the run like a bad status and leaves the version cache alone.
TEST(SignedRelease, ADownloadedFileMustMatchItsSha256) {
    std::string const served = "the new map";
    struct Case {
        char const* name;
        std::optional<std::string> sha256;
        std::string expected_error;  // empty: the run succeeds
    } const cases[] = {
        {"matching", sha256_hex(served), ""},
        {"no digest given", std::nullopt, ""},
        {"another digest", sha256_hex("the old map"),
         "Downloaded file does not match the list: data/map.pak (expected " + sha256_hex("the old map") + ", got " +
             sha256_hex(served) + ")"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Stand stand(Stand::Key::None);
        stand.server.set("/launcher-files/game-files/data/map.pak", Reply::ok(served));
        records::DownloadUpdatesArgs args;
        args.files_to_download = {
            {.path = "data/map.pak", .source = "game-files", .size = served.size(), .sha256 = c.sha256}};
        auto outcome = stand.app.run(download_updates(stand.app, args));
        if (c.expected_error.empty()) {
            ASSERT_TRUE(outcome.ok()) << outcome.error_text();
            EXPECT_EQ(stand.install.read("data/map.pak"), served);
            EXPECT_EQ(stand.version_cache(), "2.0");
            EXPECT_EQ(completion_of(stand.app), R"({"success":true})");
        } else {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error_text(), c.expected_error);
            records::DownloadComplete failed{.success = false, .error = c.expected_error};
            EXPECT_EQ(completion_of(stand.app), records::write(failed));
            // A file the list does not vouch for is not left to pass a later
            // XXH32 check.
            EXPECT_FALSE(stand.has("data/map.pak"));
            EXPECT_FALSE(stand.version_cache().has_value());
            EXPECT_EQ(stand.server.requests(kVersionPath), 0);
        }
    }
}

// The run's version refresh records only a version the key signed.
TEST(SignedRelease, TheDownloadRecordsOnlyASignedVersion) {
    struct Case {
        char const* name;
        bool signed_release;
        std::optional<std::string> expected_cache;
    } const cases[] = {
        {"signed", true, "2.0"},
        {"unsigned", false, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Stand stand;
        if (c.signed_release) stand.sign(2);
        stand.server.set("/launcher-files/game-files/data/map.pak", Reply::ok(stand.content));
        records::DownloadUpdatesArgs args;
        args.files_to_download = expected_download(stand);
        auto outcome = stand.app.run(download_updates(stand.app, args));
        ASSERT_TRUE(outcome.ok()) << outcome.error_text();
        EXPECT_EQ(stand.install.read("data/map.pak"), stand.content);
        EXPECT_EQ(stand.version_cache(), c.expected_cache);
        EXPECT_EQ(stand.server.requests(kSignaturePath), 1);
    }
}

}  // namespace
}  // namespace ql
