// What the publisher's tests share: the content key, reference hashes, a
// small release to publish and a key pair. Included by publish_test.cpp (the
// tests both systems run) and publish_posix_test.cpp (links, named pipes,
// modes, a killed child process, byte names).
#pragma once

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/records.h"
#include "server/envelope.h"
#include "signing/sha256.h"
#include "support/temp_dir.h"
#include "tools/publish/publish.h"
#include "tools/publish/signing_keys.h"

namespace ql::publish {

namespace fs = std::filesystem;
using ql::testing::TempDir;

inline constexpr char kKey[] = "HollowCrestPatchCipherSeed0A9B8C";

// A path from UTF-8 text on both systems: a plain char string would be read
// in the code page on Windows.
inline fs::path u8_path(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// A path as the tests compare it: UTF-8 with forward slashes, whatever the
// system's separator.
inline std::string generic_text(fs::path const& path) {
    auto text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

inline std::string reference_hash(std::string_view bytes) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", XXH32(bytes.data(), bytes.size(), 0));
    return text;
}

// The signing library's one-call digest, which its own tests hold to the
// standard's test vectors on both systems; the publisher hashes files in
// slices as it copies them.
inline std::string reference_sha256(std::string_view bytes) {
    return sha256_hex(bytes);
}

inline std::string pseudo_random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

inline std::string read_all(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline records::ListDistributionResult open_list(fs::path const& output) {
    auto plaintext = decrypt_envelope(read_all(output / kListDocument), kKey);
    EXPECT_TRUE(plaintext.ok()) << plaintext.error_text();
    auto list = records::read_list_distribution(*plaintext);
    EXPECT_TRUE(list.ok()) << list.error_text();
    return *list;
}

inline std::string open_version(fs::path const& output) {
    auto plaintext = decrypt_envelope(read_all(output / kVersionDocument), kKey);
    EXPECT_TRUE(plaintext.ok()) << plaintext.error_text();
    auto version = records::read_version_file(*plaintext);
    EXPECT_TRUE(version.ok()) << version.error_text();
    return version->version;
}

// A small release: sub-folders, an empty file, one file larger than the
// hashing buffer, a name with a blank, and an update replacing a game file.
struct Release {
    TempDir root;
    fs::path input = root.path() / "release";
    fs::path output = root.path() / "www" / "launcher-files";
    std::vector<std::pair<std::string, std::string>> files = {
        {"game-files/system/ef.exe", "#!/bin/sh\necho ok\n"},
        {"game-files/data/world.pak", pseudo_random_bytes(300 * 1024 + 7, 1)},
        {"game-files/data/maps/Ashen Coast.map", pseudo_random_bytes(4096, 2)},
        {"game-files/empty.cfg", ""},
        {"game-files/README", "read me"},
        {"updates/data/world.pak", pseudo_random_bytes(1000, 3)},
        {"updates/patch/notes.TXT", "patch notes"},
    };

    Release() {
        for (auto const& [path, bytes] : files) root.write(fs::path("release") / u8_path(path), bytes);
    }

    PublishOptions options(std::string version = "1.4.0") const {
        PublishOptions o;
        o.release_dir = input;
        o.output_dir = output;
        o.version = std::move(version);
        o.content_key = kKey;
        return o;
    }
};

// A refusal of the publisher: how the release or the options are spoilt, and
// a part of the error text.
struct RefusalCase {
    char const* name;
    std::function<void(Release&, PublishOptions&)> arrange;
    char const* expected;
};

// Everything below `folder` as it lies: each entry's path, and what it is (a
// file's bytes and time, a link's target). Empty when there is no folder.
inline std::map<std::string, std::string> folder_snapshot(fs::path const& folder) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return entries;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        auto const status = entry.symlink_status();
        std::string what;
        if (fs::is_symlink(status))
            what = "link to " + generic_text(fs::read_symlink(entry.path()));
        else if (fs::is_directory(status))
            what = "folder";
        else
            what = "file modified " + std::to_string(entry.last_write_time().time_since_epoch().count()) + ": " +
                   read_all(entry.path());
        entries.emplace(generic_text(fs::relative(entry.path(), folder)), std::move(what));
    }
    return entries;
}

// Each case on a fresh release: publishing fails with the text and leaves
// the output byte for byte as the case arranged it (no folder where there
// was none, an earlier publish unchanged).
inline void expect_refusals_before_touching_the_output(std::vector<RefusalCase> const& cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Release release;
        auto options = release.options();
        c.arrange(release, options);
        if (::testing::Test::HasFatalFailure()) return;
        bool output_existed = fs::exists(release.output);
        auto const before = folder_snapshot(options.output_dir);
        auto summary = publish_release(options, nullptr);
        // On to the output's check either way: it shows what a wrong publish did.
        if (summary.ok())
            ADD_FAILURE() << "published";
        else
            EXPECT_NE(summary.error_text().find(c.expected), std::string::npos) << summary.error_text();
        if (!output_existed) {
            EXPECT_FALSE(fs::exists(release.output));
        }
        EXPECT_EQ(fs::exists(options.output_dir / kListDocument), before.contains(kListDocument));
        auto const after = folder_snapshot(options.output_dir);
        EXPECT_EQ(after.size(), before.size());
        for (auto const& [path, what] : before) {
            auto found = after.find(path);
            if (found == after.end())
                ADD_FAILURE() << path << " is gone";
            else if (found->second != what)
                ADD_FAILURE() << path << " changed";
        }
        for (auto const& [path, what] : after)
            if (!before.contains(path)) ADD_FAILURE() << path << " is new";
    }
}

struct SigningKeys {
    TempDir dir;
    fs::path private_pem = dir.path() / "release-private.pem";
    fs::path public_pem = dir.path() / "release-public.pem";
    SigningKeys() { EXPECT_TRUE(generate_key_files(private_pem, public_pem).ok()); }
};

}  // namespace ql::publish
