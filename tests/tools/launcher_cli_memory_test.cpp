// launcher-cli's memory against documents that never end: the runner is
// started as a child against the loopback HTTPS test server, one document at
// a time answered with a gigabyte, an endless body or a gzip transfer coding
// that would inflate to a gigabyte, and the child's peak resident memory is
// read from wait4 when it ends. Each command must give its usual answer for a
// failed document and stay far below what holding such a body would take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/records.h"
#include "support/gzip_bomb.h"
#include "support/temp_dir.h"
#include "support/test_envelope.h"
#include "support/test_server.h"

extern char** environ;

namespace ql {
namespace {

using namespace std::chrono_literals;
using ql::testing::Reply;
using ql::testing::TempDir;
using ql::testing::TestServer;

std::filesystem::path const kCli = QL_LAUNCHER_CLI;

// Generous ceilings, far below the gigabytes an unbounded read would hold:
// the file list's cap (256 MiB) plus the program, and for the small documents
// (caps of 64 KiB and 16 MiB) a fraction of that, so a cap raised by mistake
// shows too.
constexpr long kListCeilingMib = 400;
constexpr long kSmallDocumentCeilingMib = 128;
constexpr uint64_t kGigabyte = uint64_t{1} << 30;

// A finished run of launcher-cli: its output and its peak resident memory.
struct FinishedRun {
    std::optional<int> exit_code;  // nothing when it ended otherwise, or had to be killed
    std::string out, err;
    long peak_rss_kib = -1;
};

FinishedRun run_cli(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kCli.string());
    int output[2], errors[2];
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errors, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    close(errors[1]);

    FinishedRun run;
    std::mutex mutex;
    auto drain = [&mutex](int fd, std::string& into) {
        char buffer[4096];
        for (;;) {
            ssize_t const count = read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            std::lock_guard lock(mutex);
            into.append(buffer, static_cast<size_t>(count));
        }
        close(fd);
    };
    std::thread out_reader(drain, output[0], std::ref(run.out));
    std::thread err_reader(drain, errors[0], std::ref(run.err));

    // The command ends on its own; the guard only keeps a broken build from
    // hanging the suite.
    int status = 0;
    rusage usage{};
    bool ended = false;
    for (auto const guard = std::chrono::steady_clock::now() + 240s; pid > 0;) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid) {
            ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() > guard) {
            ADD_FAILURE() << "launcher-cli did not end";
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    out_reader.join();
    err_reader.join();
    if (ended && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    // KiB on Linux. The kernel carries the spawning process's high-water
    // mark across exec into this figure, so it is an upper bound of the
    // child's own peak: the ceiling check errs on the safe side.
    run.peak_rss_kib = usage.ru_maxrss;
    return run;
}

enum class Body { Gigabyte, Endless, GzipBomb };

char const* body_name(Body body) {
    switch (body) {
        case Body::Gigabyte:
            return "a 1 GiB body";
        case Body::Endless:
            return "an endless body";
        case Body::GzipBomb:
            return "a gzip transfer coding inflating to 1 GiB";
    }
    return "";
}

Reply hostile_reply(Body body) {
    Reply reply;
    switch (body) {
        case Body::Gigabyte:
            reply.filler_bytes = kGigabyte;
            break;
        case Body::Endless:
            reply.length = Reply::Length::Omitted;
            reply.endless_filler = true;
            break;
        case Body::GzipBomb: {
            static std::optional<std::string> const bomb = ql::testing::gzip_of_zeros(kGigabyte);
            EXPECT_TRUE(bomb.has_value()) << "zlib could not make the gzip body";
            reply.body = bomb.value_or("");
            reply.length = Reply::Length::Omitted;
            reply.headers = {{"Transfer-Encoding", "gzip"}};
            break;
        }
    }
    return reply;
}

std::string ok_line(std::string_view reply_json) {
    return "{\"ok\":" + std::string(reply_json) + "}\n";
}
std::string error_line(std::string_view text) {
    return "{\"error\":" + records::write_string(text) + "}\n";
}

// What the player sees when a document fails: no version means the list is
// verified (here an empty one: nothing to fetch), a failed list is the
// command's error, failed news an empty list. A transfer coding is refused
// with the head, before any body byte is read.
std::string const kNothingToFetch = ok_line(records::write(records::UpdateCheckResult{true, 0, {}}));
std::string const kListPastItsCap = error_line("Failed to read response: Response body larger than 268435456 bytes");
std::string const kListWithTransferCoding = error_line("Failed to fetch listfile: Unrequested transfer coding: gzip");

struct Case {
    char const* document;
    Body body;
    std::vector<std::string> command;
    int exit_code;
    std::string last_line;
    long ceiling_mib;
};

std::string last_line(std::string const& out) {
    size_t const end = out.empty() ? 0 : out.size() - 1;
    size_t const start = out.rfind('\n', end == 0 ? 0 : end - 1);
    return out.substr(start == std::string::npos ? 0 : start + 1);
}

TEST(LauncherCliMemory, HostileDocumentsAreCutOffAndMemoryStaysBounded) {
    std::vector<std::string> const kQuickRepair = {"repair_check", R"({"args":{"mode":"quick"}})"};
    std::vector<std::string> const kFullRepair = {"repair_check", R"({"args":{"mode":"full"}})"};
    std::vector<Case> const cases = {
        {"version.xq", Body::Gigabyte, {"check_for_updates"}, 0, kNothingToFetch, kSmallDocumentCeilingMib},
        {"version.xq", Body::Endless, {"check_for_updates"}, 0, kNothingToFetch, kSmallDocumentCeilingMib},
        {"version.xq", Body::GzipBomb, {"check_for_updates"}, 0, kNothingToFetch, kSmallDocumentCeilingMib},
        {"listfile.qx", Body::Gigabyte, {"check_for_updates"}, 1, kListPastItsCap, kListCeilingMib},
        {"listfile.qx", Body::Endless, kQuickRepair, 1, kListPastItsCap, kListCeilingMib},
        {"listfile.qx", Body::GzipBomb, {"check_for_updates"}, 1, kListWithTransferCoding, kListCeilingMib},
        {"listfile.qx", Body::GzipBomb, kFullRepair, 1, kListWithTransferCoding, kListCeilingMib},
        {"articles.qx", Body::Gigabyte, {"fetch_articles"}, 0, ok_line("[]"), kSmallDocumentCeilingMib},
        {"articles.qx", Body::Endless, {"fetch_articles"}, 0, ok_line("[]"), kSmallDocumentCeilingMib},
        {"articles.qx", Body::GzipBomb, {"fetch_articles"}, 0, ok_line("[]"), kSmallDocumentCeilingMib},
    };
    std::string const version =
        testing::seal_envelope(records::write(records::VersionFile{"2.0"}), testing::kTestContentKey);
    std::string const list =
        testing::seal_envelope(records::write(records::ListDistributionResult{}), testing::kTestContentKey);
    for (auto const& test : cases) {
        SCOPED_TRACE(std::string(test.document) + " with " + body_name(test.body) + ", " + test.command.front());
        TestServer server;
        server.set("/launcher-files/version.xq", Reply::ok(version));
        server.set("/launcher-files/listfile.qx", Reply::ok(list));
        server.set("/launcher-files/articles.qx", Reply::ok(R"({"articles":[]})"));
        std::string const hostile_path = std::string("/launcher-files/") + test.document;
        server.set(hostile_path, hostile_reply(test.body));

        TempDir dir;
        std::filesystem::create_directory(dir.path() / "install");
        auto const settings = dir.write(
            "settings.json", "{\"fileServerBaseUrl\":" + records::write_string(server.url("/launcher-files")) +
                                 ",\"caFile\":" + records::write_string(server.ca_file().string()) +
                                 ",\"contentKey\":" + records::write_string(testing::kTestContentKey) + "}");
        std::vector<std::string> arguments = {"--install-dir", (dir.path() / "install").string(), "--settings",
                                              settings.string()};
        arguments.insert(arguments.end(), test.command.begin(), test.command.end());

        FinishedRun const run = run_cli(arguments);
        EXPECT_EQ(run.exit_code, test.exit_code) << run.err;
        EXPECT_EQ(last_line(run.out), test.last_line) << run.out << run.err;
        EXPECT_EQ(server.requests(hostile_path), 1);
        // The version failing must not end the check: the list is read next.
        if (std::string_view(test.document) == "version.xq") {
            EXPECT_EQ(server.requests("/launcher-files/listfile.qx"), 1);
        }
        ASSERT_GT(run.peak_rss_kib, 0);
        std::printf("%-12s %-42s %-18s peak RSS %6.1f MiB\n", test.document, body_name(test.body),
                    test.command.front().c_str(), run.peak_rss_kib / 1024.0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // A sanitizer's shadow memory and quarantine say nothing of the
        // program's own holding; the outcome above still counts.
#else
        EXPECT_LT(run.peak_rss_kib, test.ceiling_mib * 1024) << "peak RSS " << run.peak_rss_kib / 1024 << " MiB";
#endif
    }
}

}  // namespace
}  // namespace ql
