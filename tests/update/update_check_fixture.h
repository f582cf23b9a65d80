// What the update and repair check tests share: a real HTTPS file server on
// loopback publishing a sealed version document and file list, a temporary
// installation directory, and a command host pointed at both.
#pragma once

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "support/test_envelope.h"
#include "support/test_server.h"

namespace ql::testing {

inline constexpr char kVersionPath[] = "/launcher-files/version.xq";
inline constexpr char kListPath[] = "/launcher-files/listfile.qx";

inline std::string xxh32_text(std::string_view content) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", XXH32(content.data(), content.size(), 0));
    return text;
}

// Something at `at` that is no file of the installation and counts as
// missing: a link to a file outside it whose reads would fail (this
// process's memory file). Windows' links need a privilege the tests do not
// have; there a folder stands at the name instead.
inline void make_unreadable_entry(std::filesystem::path const& at) {
#ifdef _WIN32
    std::filesystem::create_directories(at);
#else
    std::filesystem::create_symlink("/proc/self/mem", at);
#endif
}

inline records::FileEntry file_entry(std::string path, std::string hash, uint64_t size = 0) {
    records::FileEntry entry;
    entry.name = path.substr(path.find_last_of("/\\") + 1);
    entry.path = std::move(path);
    entry.size = size;
    entry.modified = "2026-01-01T00:00:00Z";
    entry.hash = std::move(hash);
    entry.file_type = "file";
    return entry;
}

class CheckTest : public ::testing::Test {
protected:
    CheckTest() : app_(install_.path(), server_.settings()) {}

    void publish_version(std::string_view version) {
        server_.set(kVersionPath, Reply::ok(seal_envelope(records::write(records::VersionFile{std::string(version)}),
                                                          kTestContentKey)));
    }
    void publish_list(std::vector<records::FileEntry> game_files, std::vector<records::FileEntry> updates = {}) {
        records::ListDistributionResult list{std::move(game_files), std::move(updates)};
        server_.set(kListPath, Reply::ok(seal_envelope(records::write(list), kTestContentKey)));
    }
    // A file of the installation and the entry that lists it correctly.
    records::FileEntry install_file(std::string const& path, std::string_view content) {
        install_.write(path, content);
        return file_entry(path, xxh32_text(content), content.size());
    }

    std::optional<std::string> read_if_present(std::string const& name) const {
        if (!std::filesystem::exists(install_.path() / name)) return std::nullopt;
        return install_.read(name);
    }

    TestServer server_;
    TempDir install_;
    TestApplication app_;
};

inline std::vector<records::FileToDownload> files(std::initializer_list<records::FileToDownload> items) {
    return items;
}

}  // namespace ql::testing

namespace ql::records {
inline bool operator==(FileToDownload const& a, FileToDownload const& b) {
    return a.path == b.path && a.source == b.source && a.size == b.size;
}
inline void PrintTo(FileToDownload const& item, std::ostream* out) {
    *out << write(item);
}
}  // namespace ql::records
