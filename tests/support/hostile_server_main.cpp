// A file server that misbehaves in one chosen way, for trying the launcher's
// limits by hand. It serves a small published release (version 2.0, one file
// data/world.pak of 1 MiB, one article) on a loopback HTTPS port with the
// test certificate authority, with one fault active, writes the settings
// file a launcher-cli run needs and prints the commands to try. It runs
// until interrupted and then removes its folder.
//
//   ql_hostile_server MODE
//
// Modes (documents: version.xq, listfile.qx, articles.qx; the file:
// game-files/data/world.pak):
//   gzip-bomb         every document with "Transfer-Encoding: gzip", 1 GiB inflated
//   endless-body      every document a body that never ends
//   stall-body        the file's head and first 64 KiB, then nothing
//   stall-head        the file's request answered with nothing at all
//   redirect-to-http  the file redirected to the same path over plain http
//   wrong-bytes       the file's listed size, other bytes
//   over-long         the file's bytes followed by 1 MiB more
#include <signal.h>
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "support/gzip_bomb.h"
#include "support/temp_dir.h"
#include "support/test_envelope.h"
#include "support/test_server.h"

namespace {

using ql::testing::Reply;

constexpr char kBase[] = "/launcher-files";
constexpr char kFilePath[] = "data/world.pak";

struct Mode {
    char const* name;
    char const* fault;
};
constexpr Mode kModes[] = {
    {"gzip-bomb", "every document with \"Transfer-Encoding: gzip\", 1 GiB inflated"},
    {"endless-body", "every document a body that never ends"},
    {"stall-body", "the file's head and first 64 KiB, then nothing"},
    {"stall-head", "the file's request answered with nothing at all"},
    {"redirect-to-http", "the file redirected to the same path over plain http"},
    {"wrong-bytes", "the file's listed size, other bytes"},
    {"over-long", "the file's bytes followed by 1 MiB more"},
    {"drop-body", "the file's full length declared, the connection closed after 64 KiB"},
};

std::string xxh32_text(std::string_view bytes) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", XXH32(bytes.data(), bytes.size(), 0));
    return text;
}

int usage() {
    std::fprintf(stderr, "usage: ql_hostile_server MODE\nmodes:\n");
    for (auto const& mode : kModes) std::fprintf(stderr, "  %-17s %s\n", mode.name, mode.fault);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return usage();
    std::string_view const mode = argv[1];
    Mode const* chosen = nullptr;
    for (auto const& candidate : kModes)
        if (mode == candidate.name) chosen = &candidate;
    if (!chosen) return usage();

    // Interrupts are taken by sigwait below, not by a handler: blocked before
    // the server starts its threads, which inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::string const file(1 << 20, 'w');
    std::string const file_url_path = std::string(kBase) + "/game-files/" + kFilePath;
    ql::records::ListDistributionResult list;
    list.game_files.push_back({"world.pak", kFilePath, file.size(), "2026-12-01T10:00:00Z", xxh32_text(file), "file"});
    ql::records::ArticlesFile articles{{{"UPDATE", "Patch 2.0", "", 1, "A hostile server."}}};

    ql::testing::TestServer server;
    std::string const documents[][2] = {
        {"/version.xq",
         ql::testing::seal_envelope(ql::records::write(ql::records::VersionFile{"2.0"}), ql::testing::kTestContentKey)},
        {"/listfile.qx", ql::testing::seal_envelope(ql::records::write(list), ql::testing::kTestContentKey)},
        {"/articles.qx", ql::records::write(articles)},
    };
    for (auto const& [path, body] : documents) server.set(kBase + path, Reply::ok(body));
    server.set(file_url_path, Reply::ok(file));

    if (mode == "gzip-bomb" || mode == "endless-body") {
        Reply hostile;
        hostile.length = Reply::Length::Omitted;
        if (mode == "gzip-bomb") {
            hostile.body = ql::testing::gzip_of_zeros(uint64_t{1} << 30).value_or("");
            hostile.headers = {{"Transfer-Encoding", "gzip"}};
        } else {
            hostile.endless_filler = true;
        }
        for (auto const& [path, body] : documents) server.set(kBase + path, hostile);
    } else {
        Reply hostile = Reply::ok(file);
        if (mode == "stall-body") {
            hostile.fault = Reply::Fault::StallMidBody;
            hostile.fault_offset = 64 * 1024;
        } else if (mode == "stall-head") {
            hostile.fault = Reply::Fault::StallBeforeHeaders;
        } else if (mode == "redirect-to-http") {
            hostile = Reply::redirect(server.plain_url(file_url_path));
        } else if (mode == "wrong-bytes") {
            hostile.body = std::string(file.size(), 'X');
        } else if (mode == "over-long") {
            hostile.body = file + std::string(1 << 20, 'w');
        } else if (mode == "drop-body") {
            hostile.fault = Reply::Fault::DropMidBody;
            hostile.fault_offset = 64 * 1024;
        }
        server.set(file_url_path, hostile);
    }

    ql::testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "install");
    auto const settings = dir.write(
        "settings.json", "{\"fileServerBaseUrl\":" + ql::records::write_string(server.url(kBase)) +
                             ",\"caFile\":" + ql::records::write_string(server.ca_file().string()) +
                             ",\"contentKey\":" + ql::records::write_string(ql::testing::kTestContentKey) + "}\n");
    // What a check answers for the empty installation: the one file, with its
    // listed hash, as the page would pass it to a download.
    ql::records::DownloadUpdatesArgs download;
    download.files_to_download.push_back({kFilePath, "game-files", file.size(), xxh32_text(file)});

    std::printf("mode:     %s (%s)\n", chosen->name, chosen->fault);
    std::printf("base URL: %s\n", server.url(kBase).c_str());
    std::printf("settings: %s\n", settings.c_str());
    std::printf("install:  %s\n", (dir.path() / "install").c_str());
    std::printf("download: {\"args\":%s}\n", ql::records::write(download).c_str());
    std::printf("Ctrl-C ends the server and removes %s\n", dir.path().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
