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
#include "delta/block_index.h"
#include "install/install_dir.h"
#include "install/release_serial.h"
#include "records/records.h"
#include "signing/release_signature.h"
#include "signing/sha256.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "support/test_bytes.h"
#include "support/test_envelope.h"
#include "support/test_server.h"
#include "update/download.h"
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

// One count across keys: a serial accepted from one key (the file may name
// any signer) holds for every other key the launcher trusts.
TEST(SignedRelease, OneSerialCountsAcrossKeys) {
    Stand stand;
    ReleaseKey old_key = fresh_key();
    ASSERT_TRUE(write_accepted_serial(stand.install.path(), {1000000, old_key.id()}).ok());
    stand.sign(1);
    auto refused = stand.check();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), std::string(kPrefix) + "serial rolled back from 1000000 to 1");

    stand.sign(1000001);
    auto checked = stand.check();
    ASSERT_TRUE(checked.ok()) << checked.error_text();
    EXPECT_EQ(read_accepted_serial(stand.install.path())->serial, 1000001u);
    EXPECT_EQ(read_accepted_serial(stand.install.path())->key_id, stand.key.id());
}

// ------------------------------------------------------------ key rotation

// What a signed publish puts on the server, kept so that it can be served
// again later, as a replay would.
struct PublishedRelease {
    std::string version_bytes;
    std::string list_bytes;
    std::string signature;
};

// A player's installation against the stand's server, with the key file a
// launcher build ships; a launcher update rewrites the file in place, the
// accepted serial stays.
struct Launcher {
    explicit Launcher(TestServer& server) : app(install.path(), server.settings()) {
        app.mutable_settings().release_public_key_file = (install.path() / kPublicKeyName).string();
    }
    void ship(std::initializer_list<ReleaseKey const*> keys) {
        std::string pem;
        for (ReleaseKey const* key : keys) pem += *key->public_pem();
        install.write(kPublicKeyName, pem);
    }
    Result<records::UpdateCheckResult> check() { return app.run(check_for_updates(app)); }
    uint64_t accepted() const { return read_accepted_serial(install.path())->serial; }

    TempDir install;
    TestApplication app;
};

// The rotation procedure of docs/publishing.md, step by step, with the
// launchers players hold at each step: none refuses a good release, none
// takes an older one, whichever key signed it.
TEST(SignedRelease, AKeyRotationKeepsEveryLauncherWorkingAndNoneRollsBack) {
    Stand stand(Stand::Key::None);
    ReleaseKey old_key = fresh_key();
    ReleaseKey new_key = fresh_key();
    auto publish = [&](std::string const& version, uint64_t serial, ReleaseKey const& by) {
        stand.publish(version, {stand.entry});
        PublishedRelease release{stand.version_bytes, stand.list_bytes, stand.signature(stand.statement(serial), by)};
        stand.server.set(kSignaturePath, Reply::ok(release.signature));
        return release;
    };
    auto serve = [&](PublishedRelease const& release) {
        stand.server.set(kVersionPath, Reply::ok(release.version_bytes));
        stand.server.set(kListPath, Reply::ok(release.list_bytes));
        stand.server.set(kSignaturePath, Reply::ok(release.signature));
    };
    auto expect_taken = [](Launcher& launcher, uint64_t serial) {
        auto checked = launcher.check();
        ASSERT_TRUE(checked.ok()) << checked.error_text();
        EXPECT_FALSE(checked->files_to_download.empty());
        EXPECT_EQ(launcher.accepted(), serial);
    };
    auto expect_refused = [](Launcher& launcher, std::string const& why) {
        uint64_t const before = launcher.accepted();
        auto checked = launcher.check();
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error_text(), kPrefix + why);
        EXPECT_EQ(launcher.accepted(), before);
    };

    // Before: launchers carry the old key, releases are signed with it.
    Launcher early(stand.server);   // updated at every step
    Launcher late(stand.server);    // updated only when the next key signs
    Launcher joined(stand.server);  // installed at step 2
    Launcher newest(stand.server);  // installed at step 4
    early.ship({&old_key});
    late.ship({&old_key});
    PublishedRelease const first = publish("2.0", 1, old_key);
    expect_taken(early, 1);
    expect_taken(late, 1);

    // 1) The new pair is made (above). 2) Launchers that carry both public
    // keys ship, while releases are still signed with the old key.
    early.ship({&old_key, &new_key});
    joined.ship({&old_key, &new_key});
    PublishedRelease const second = publish("2.1", 2, old_key);
    {
        SCOPED_TRACE("2) both keys shipped, the old one signs");
        expect_taken(early, 2);
        expect_taken(joined, 2);
        expect_taken(late, 2);  // not updated yet: the old key still signs
        serve(first);
        expect_refused(early, "serial rolled back from 2 to 1");
        expect_refused(late, "serial rolled back from 2 to 1");
    }

    // 3) The new key signs; the serial goes on from the old key's.
    late.ship({&old_key, &new_key});
    PublishedRelease const third = publish("2.2", 3, new_key);
    {
        SCOPED_TRACE("3) the new key signs");
        expect_taken(early, 3);
        expect_taken(joined, 3);
        expect_taken(late, 3);
        // The old key is still trusted, but what it signed is older.
        serve(second);
        expect_refused(early, "serial rolled back from 3 to 2");
        expect_refused(joined, "serial rolled back from 3 to 2");
        expect_refused(late, "serial rolled back from 3 to 2");
        serve(first);
        expect_refused(early, "serial rolled back from 3 to 1");
    }

    // 4) Later, launchers carry the new key only.
    early.ship({&new_key});
    newest.ship({&new_key});
    PublishedRelease const fourth = publish("2.3", 4, new_key);
    {
        SCOPED_TRACE("4) the new key only");
        expect_taken(early, 4);
        expect_taken(newest, 4);
        expect_taken(late, 4);  // launchers of step 2 keep working
        expect_taken(joined, 4);
        serve(third);
        for (Launcher* launcher : {&early, &newest, &late, &joined})
            expect_refused(*launcher, "serial rolled back from 4 to 3");
        serve(second);
        expect_refused(early, "wrong key");
        expect_refused(newest, "wrong key");
        expect_refused(late, "serial rolled back from 4 to 2");
        serve(fourth);
        expect_taken(newest, 4);  // the same release again passes
    }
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
// A block index is used only when the signed list vouches for it: a forged
// one served in its place is never used (no part is asked for), and a list
// rewritten to name the forged index fails the signature.
TEST(SignedRelease, ABlockIndexTheSignedListDoesNotVouchForIsNeverUsed) {
    auto index_of = [](std::string_view content) {
        delta::BlockIndexBuilder builder;
        builder.update(content);
        return delta::write_block_index(builder.finish());
    };
    constexpr char kFileTarget[] = "/launcher-files/game-files/data/map.pak";
    constexpr char kIndexTarget[] = "/launcher-files/block-index/game-files/data/map.pak";
    std::string const earlier = testing::random_bytes(512 * 1024, 1);
    std::string current = earlier;
    current.replace(200 * 1024, 4096, testing::random_bytes(4096, 2));
    std::string const genuine = index_of(current);
    // An index of a third file that shares most blocks with the installed
    // one: used, it would have ranges fetched before the final check failed.
    std::string third = earlier;
    third.replace(300 * 1024, 4096, testing::random_bytes(4096, 3));
    std::string const forged = index_of(third);

    Stand stand;
    stand.content = current;
    stand.entry = testing::file_entry("data/map.pak", testing::xxh32_text(current), current.size());
    stand.entry.sha256 = sha256_hex(current);
    stand.entry.block_index_sha256 = sha256_hex(genuine);
    stand.publish("2.0", {stand.entry});
    stand.sign(1);
    Reply file = Reply::ok(current);
    file.ranges = Reply::Ranges::Honoured;
    stand.server.set(kFileTarget, file);
    stand.server.set(kIndexTarget, Reply::ok(forged));
    stand.install.write("data/map.pak", earlier);

    auto checked = stand.check();
    ASSERT_TRUE(checked.ok()) << checked.error_text();
    ASSERT_EQ(checked->files_to_download.size(), 1u);
    EXPECT_EQ(checked->files_to_download[0].block_index_sha256, sha256_hex(genuine));
    records::DownloadUpdatesArgs args;
    args.files_to_download = checked->files_to_download;
    auto outcome = stand.app.run(download_updates(stand.app, args));
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    EXPECT_TRUE(stand.install.read("data/map.pak") == current);
    EXPECT_EQ(stand.server.requests(kIndexTarget), 1);
    EXPECT_EQ(stand.server.requests(kFileTarget), 1) << "the forged index was used";
    EXPECT_EQ(stand.server.whole_requests(kFileTarget), 1);

    // The list rewritten to vouch for the forged index, signature unchanged.
    FileEntry rewritten = stand.entry;
    rewritten.block_index_sha256 = sha256_hex(forged);
    stand.publish("2.0", {rewritten});
    auto refused = stand.check();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text().substr(0, std::string_view(kPrefix).size()), kPrefix);
}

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
