// launcher-cli as a black box: the program is started as an operator or a
// script would start it, and only its output lines and exit status count.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "records/records.h"
#include "signing/release_signature.h"
#include "signing/sha256.h"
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

// The program under test: the build's own, or the one QL_LAUNCHER_CLI names
// (a wrapper that runs the Windows build's launcher-cli.exe under Wine).
std::filesystem::path const kCli = [] {
    char const* chosen = std::getenv("QL_LAUNCHER_CLI");
    return std::filesystem::path(chosen && *chosen ? chosen : QL_LAUNCHER_CLI);
}();

// Run under Wine (scripts/windows-test.sh sets QL_CLI_UNDER_WINE), the
// program is the Windows build, which sees the Linux folders through Wine's
// drive for the root folder, and whose stop requests are Ctrl+C alone.
bool const kUnderWine = [] {
    char const* set = std::getenv("QL_CLI_UNDER_WINE");
    return set && *set;
}();

// How the program names the absolute Linux path `path`: as it is, or under
// Wine as its drive path ("/tmp/x" is "Z:\tmp\x").
std::string shown_path(std::string const& path) {
    if (!kUnderWine) return path;
    std::string shown = "Z:" + path;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    return shown;
}

// The folder of the program itself (under Wine, of the .exe the wrapper starts).
std::string program_folder() {
    char const* windows_program = std::getenv("QL_WINDOWS_CLI");
    if (kUnderWine && windows_program) return shown_path(std::filesystem::path(windows_program).parent_path().string());
    return kCli.parent_path().string();
}

// The launcher-cli program itself: the build's, or under Wine the .exe the
// wrapper starts.
std::filesystem::path program_file() {
    char const* windows_program = std::getenv("QL_WINDOWS_CLI");
    if (kUnderWine && windows_program) return windows_program;
    return kCli;
}

// One run of launcher-cli with its standard streams on pipes. `program`,
// when given, is another copy of the program file to start instead (under
// Wine, through the same wrapper).
class CliRun {
public:
    explicit CliRun(std::vector<std::string> arguments, std::filesystem::path const& working_dir = {},
                    std::filesystem::path const& program = {}) {
        std::filesystem::path const started = program.empty() || kUnderWine ? kCli : program;
        arguments.insert(arguments.begin(), started.string());
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable)
            if (!std::string_view(*variable).starts_with("QL_WINDOWS_CLI=")) environment.emplace_back(*variable);
        environment.push_back("QL_WINDOWS_CLI=" + (program.empty() ? program_file() : program).string());
        int input[2], output[2], errors[2];
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(errors, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
        if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        close(errors[1]);
        stdin_ = input[1];
        stdout_ = output[0];
        stderr_ = errors[0];
        readers_.emplace_back([this] { drain(stdout_, out_); });
        readers_.emplace_back([this] { drain(stderr_, err_); });
    }

    ~CliRun() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            wait();
        }
        close_stdin();
        for (auto& reader : readers_)
            if (reader.joinable()) reader.join();
        close(stdout_);
        close(stderr_);
    }

    void write_stdin(std::string_view text) {
        while (!text.empty()) {
            ssize_t const count = write(stdin_, text.data(), text.size());
            if (count <= 0) return;
            text.remove_prefix(static_cast<size_t>(count));
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    void signal(int signal_number) { kill(pid_, signal_number); }

    // The wait status, or nothing when the program is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
        for (auto const deadline = std::chrono::steady_clock::now() + limit; !status_;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

    // Exit code after a normal end; -1 after anything else.
    int exit_code() {
        auto status = wait();
        if (!status) {
            ADD_FAILURE() << "launcher-cli did not end";
            kill(pid_, SIGKILL);
            status = wait();
        }
        if (!status || !WIFEXITED(*status)) return -1;
        return WEXITSTATUS(*status);
    }

    std::string out() {
        finish_reading();
        return out_;
    }
    std::string err() {
        finish_reading();
        return err_;
    }
    std::string partial_out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }

private:
    void drain(int fd, std::string& into) {
        char buffer[4096];
        while (true) {
            ssize_t const count = read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return;
            std::lock_guard lock(mutex_);
            into.append(buffer, static_cast<size_t>(count));
        }
    }
    void finish_reading() {
        wait();
        for (auto& reader : readers_)
            if (reader.joinable()) reader.join();
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;  // guards out_ and err_ while the readers run
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

std::string ok_line(std::string_view reply_json) {
    return "{\"ok\":" + std::string(reply_json) + "}\n";
}
std::string error_line(std::string_view text) {
    return "{\"error\":" + records::write_string(text) + "}\n";
}

// Skips a test of a command whose subsystem is not part of this build yet.
#define SKIP_UNLESS_BUILT(command)                                                       \
    do {                                                                                 \
        CliRun probe({command, "{}"});                                                   \
        if (probe.out() == error_line("Command " + std::string(command) + " not found")) \
            GTEST_SKIP() << command << " is not part of this build";                     \
    } while (false)

TEST(LauncherCli, GetInstallDirDefaultsToTheProgramsFolder) {
    CliRun run({"get_install_dir"});
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out(), ok_line(records::write_string(program_folder())));
    EXPECT_EQ(run.err(), "");
}

TEST(LauncherCli, InstallDirOptionIsTakenFromTheCurrentDirectory) {
    TempDir dir;
    struct Case {
        std::vector<std::string> arguments;
        std::string expected_dir;
    } const cases[] = {
        {{"--install-dir", "/opt/ember \"fall\"", "get_install_dir"}, "/opt/ember \"fall\""},
        {{"--install-dir", "game", "get_install_dir"}, (dir.path() / "game").string()},
        {{"get_install_dir", "--install-dir", "/srv/x"}, "/srv/x"},  // options may follow the command
        {{"--install-dir", "/srv/x", "--", "get_install_dir"}, "/srv/x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected_dir);
        CliRun run(c.arguments, dir.path());
        EXPECT_EQ(run.exit_code(), 0);
        EXPECT_EQ(run.out(), ok_line(records::write_string(shown_path(c.expected_dir))));
    }
}

TEST(LauncherCli, RefusalsAndCommandErrorsEndWithStatusOne) {
    TempDir dir;
    struct Case {
        std::vector<std::string> arguments;
        std::string expected_line;
    } const cases[] = {
        {{"greet"}, error_line("Command greet not allowed by ACL")},
        {{"Get_Install_Dir"}, error_line("Command Get_Install_Dir not allowed by ACL")},
        {{"host:window|begin_drag", "{}"}, error_line("Command host:window|begin_drag not allowed by ACL")},
        {{"--install-dir", dir.path().string(), "launch_game"},
         error_line("ef.exe not found at " + shown_path((dir.path() / "system" / "ef.exe").string()) +
                    ". Make sure the Emberfall client files have been downloaded.")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        CliRun run(c.arguments);
        EXPECT_EQ(run.exit_code(), 1);
        EXPECT_EQ(run.out(), c.expected_line);
        EXPECT_EQ(run.err(), "");
    }
}

TEST(LauncherCli, CancelDownloadRepliesNull) {
    CliRun run({"cancel_download"});
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out(), ok_line("null"));
}

TEST(LauncherCli, UsageErrorsEndWithStatusTwoAndPrintNothingOnStandardOutput) {
    std::vector<std::string> const cases[] = {
        {},
        {"--install-dir"},
        {"--install-dir", "", "get_install_dir"},
        {"--settings"},
        {"--bogus", "get_install_dir"},
        {"get_install_dir", "{}", "extra"},
        {"get_install_dir", "[1]"},
        {"get_install_dir", "{\"args\":"},
        {"get_install_dir", "not json"},
    };
    for (auto const& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        CliRun run(arguments);
        EXPECT_EQ(run.exit_code(), 2);
        EXPECT_EQ(run.out(), "");
        EXPECT_TRUE(run.err().starts_with("launcher-cli: ")) << run.err();
        EXPECT_NE(run.err().find("usage: launcher-cli"), std::string::npos) << run.err();
    }
}

TEST(LauncherCli, HelpGoesToStandardOutput) {
    CliRun run({"--help"});
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_TRUE(
        run.out().starts_with("usage: launcher-cli [--install-dir DIR] [--settings FILE] COMMAND [PAYLOAD_JSON]"));
}

// A payload bigger than the system lets one argument be (128 KiB on Linux)
// comes through standard input.
TEST(LauncherCli, PayloadFromStandardInput) {
    std::string payload = "{\"padding\":\"" + std::string(4 << 20, 'x') + "\",\"args\":{\"mode\":\"quick\"}}";
    CliRun run({"--install-dir", "/srv/game", "get_install_dir", "-"});
    std::thread writer([&] {
        run.write_stdin(payload);
        run.close_stdin();
    });
    EXPECT_EQ(run.exit_code(), 0);
    writer.join();
    EXPECT_EQ(run.out(), ok_line(records::write_string(shown_path("/srv/game"))));

    CliRun malformed({"get_install_dir", "-"});
    malformed.write_stdin("{\"args\": [");
    malformed.close_stdin();
    EXPECT_EQ(malformed.exit_code(), 2);
    EXPECT_EQ(malformed.out(), "");
}

TEST(LauncherCli, ArgumentErrorsOfTaskCommands) {
    SKIP_UNLESS_BUILT("repair_check");
    SKIP_UNLESS_BUILT("download_updates");
    struct Case {
        std::vector<std::string> arguments;
        std::string expected_line;
    } const cases[] = {
        {{"download_updates"}, error_line("command download_updates missing required key args")},
        {{"download_updates", "{\"arg\":{}}"}, error_line("command download_updates missing required key args")},
        {{"repair_check", "{\"args\":{}}"},
         error_line("invalid args `args` for command `repair_check`: missing field `mode`")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        CliRun run(c.arguments);
        EXPECT_EQ(run.exit_code(), 1);
        EXPECT_EQ(run.out(), c.expected_line);
    }
}

TEST(LauncherCli, SettingsFileErrorsReachTheCommandsThatNeedThem) {
    SKIP_UNLESS_BUILT("fetch_articles");
    TempDir dir;
    dir.write("broken.json", "{\"fileServerBaseUrl\": ");
    struct Case {
        std::vector<std::string> arguments;
    } const cases[] = {
        {{"--install-dir", dir.path().string(), "--settings", (dir.path() / "missing.json").string(),
          "fetch_articles"}},
        {{"--install-dir", dir.path().string(), "--settings", (dir.path() / "broken.json").string(), "fetch_articles"}},
    };
    for (auto const& c : cases) {
        CliRun run(c.arguments);
        EXPECT_EQ(run.exit_code(), 1);
        EXPECT_TRUE(run.out().starts_with("{\"error\":\"Invalid settings file: ")) << run.out();
    }
    // get_install_dir does not need the settings.
    CliRun unaffected({"--settings", (dir.path() / "broken.json").string(), "get_install_dir"});
    EXPECT_EQ(unaffected.exit_code(), 0);
}

// A file server on loopback that takes connections and answers every request
// with the headers of a large file, then trickles its body out slowly (or,
// when `silent`, never answers at all).
class SlowServer {
public:
    explicit SlowServer(bool silent) : silent_(silent) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 16), 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowServer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool wait_for_request(std::chrono::milliseconds limit = 30s) {
        for (auto const deadline = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < deadline;) {
            if (requests_ > 0) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    void serve() {
        std::vector<int> connections;
        while (!stop_) {
            pollfd watched{listener_, POLLIN, 0};
            if (poll(&watched, 1, 50) > 0 && (watched.revents & POLLIN)) {
                int const connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) continue;
                char request[4096];
                ssize_t ignored = read(connection, request, sizeof request);
                (void)ignored;
                ++requests_;
                connections.push_back(connection);
                if (!silent_) {
                    std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
                    ignored = send(connection, head.data(), head.size(), MSG_NOSIGNAL);
                }
            }
            if (!silent_) {
                std::string const chunk(1024, 'z');
                for (int connection : connections) {
                    ssize_t ignored = send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    (void)ignored;
                }
            }
        }
        for (int connection : connections) close(connection);
    }

    bool silent_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

std::filesystem::path write_settings(TempDir const& dir, std::string const& base_url) {
    return dir.write("settings.json", "{\"fileServerBaseUrl\":" + records::write_string(base_url) + "}");
}

TEST(LauncherCli, FirstStopRequestCancelsTheDownload) {
    SKIP_UNLESS_BUILT("download_updates");
    // Windows has no SIGTERM: under Wine only SIGINT, which arrives as Ctrl+C.
    std::vector<int> const stop_signals = kUnderWine ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM};
    for (int first_signal : stop_signals) {
        SCOPED_TRACE(strsignal(first_signal));
        TempDir dir;
        SlowServer server(/*silent=*/false);
        CliRun run({"--install-dir", dir.path().string(), "--settings", write_settings(dir, server.base_url()).string(),
                    "download_updates",
                    R"({"args":{"filesToDownload":[{"path":"big.dat","source":"game-files","size":100000000}]}})"});
        ASSERT_TRUE(server.wait_for_request());
        // The body is streaming once the file's temporary exists beside it.
        auto const assembling = dir.path() / ".big.dat.ql-download";
        for (int waited = 0; !std::filesystem::exists(assembling) && waited < 2000; ++waited)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(std::filesystem::exists(assembling));
        run.signal(first_signal);
        EXPECT_EQ(run.exit_code(), 1);
        std::string const out = run.out();
        std::string const ending =
            "{\"event\":\"download-complete\",\"payload\":{\"success\":false,\"error\":\"cancelled\"}}\n" +
            error_line("Download cancelled");
        ASSERT_GE(out.size(), ending.size()) << out;
        EXPECT_EQ(out.substr(out.size() - ending.size()), ending) << out;
        // The cancelled body never reached the file's name, and went.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "big.dat"));
        EXPECT_FALSE(std::filesystem::exists(assembling));
    }
}

TEST(LauncherCli, SecondStopRequestEndsTheProgram) {
    SKIP_UNLESS_BUILT("fetch_articles");
    TempDir dir;
    SlowServer server(/*silent=*/true);
    CliRun run({"--install-dir", dir.path().string(), "--settings", write_settings(dir, server.base_url()).string(),
                "fetch_articles"});
    ASSERT_TRUE(server.wait_for_request());
    run.signal(kUnderWine ? SIGINT : SIGTERM);
    // The first request only cancels a download; the news request waits on.
    EXPECT_FALSE(run.wait(500ms)) << run.partial_out();
    run.signal(SIGINT);
    auto const status = run.wait(30s);
    ASSERT_TRUE(status);
    if (kUnderWine) {
        // The second Ctrl+C falls through to the default handling, which
        // ends the program: Wine reports an exit (status 0) where Windows
        // gives STATUS_CONTROL_C_EXIT and Linux a death by the signal.
        EXPECT_TRUE(WIFEXITED(*status));
    } else {
        ASSERT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), SIGINT) << strsignal(WTERMSIG(*status));
    }
    EXPECT_EQ(run.out(), "");
}

// A published release on the loopback HTTPS server, taken through a player's
// whole round by the terminal runner: news, check, download, the cheap path on
// the next check, then a quick and a full repair after damage.
class PublishedRelease {
public:
    struct File {
        std::string source;  // "game-files" or "updates"
        std::string path;
        std::string content;
    };

    // A signed release's list carries each file's SHA-256; launchers that
    // check signatures refuse a list without them.
    enum class Digests { XxhOnly, WithSha256 };

    PublishedRelease(std::string version, std::vector<File> files, Digests digests = Digests::XxhOnly)
        : files_(std::move(files)) {
        records::ListDistributionResult list;
        for (auto const& file : files_) {
            char hash[9];
            std::snprintf(hash, sizeof hash, "%08x", XXH32(file.content.data(), file.content.size(), 0));
            records::FileEntry entry{std::filesystem::path(file.path).filename().string(),
                                     file.path,
                                     file.content.size(),
                                     "2026-12-01T10:00:00Z",
                                     hash,
                                     "file"};
            if (digests == Digests::WithSha256) entry.sha256 = sha256_hex(file.content);
            (file.source == "updates" ? list.updates : list.game_files).push_back(entry);
            std::string target = "/launcher-files/" + file.source + "/" + file.path;  // as sent: blanks escaped
            for (size_t at = 0; (at = target.find(' ', at)) != std::string::npos;) target.replace(at, 1, "%20");
            server_.set(target, Reply::ok(file.content));
        }
        version_bytes_ =
            testing::seal_envelope(records::write(records::VersionFile{version}), testing::kTestContentKey);
        list_bytes_ = testing::seal_envelope(records::write(list), testing::kTestContentKey);
        server_.set("/launcher-files/version.xq", Reply::ok(version_bytes_));
        server_.set("/launcher-files/listfile.qx", Reply::ok(list_bytes_));
        server_.set("/launcher-files/articles.qx", Reply::ok(records::write(records::ArticlesFile{articles()})));
    }

    static std::vector<records::Article> articles() {
        return {{"UPDATE", "Patch 2.0", "https://emberfall.example/patch-2-0", 2, "**New** zone."},
                {"", "Maintenance", "", 1, "Tuesday, 06:00 UTC."}};
    }

    std::filesystem::path settings_file(TempDir const& dir) const {
        return dir.write("settings.json",
                         "{\"fileServerBaseUrl\":" + records::write_string(server_.url("/launcher-files")) +
                             ",\"caFile\":" + records::write_string(server_.ca_file().string()) +
                             ",\"contentKey\":" + records::write_string(testing::kTestContentKey) + "}");
    }
    std::vector<File> const& files() const { return files_; }
    TestServer const& server() const { return server_; }
    // Serves release.sig signed by `key` over this release's documents.
    void sign(ReleaseKey const& key, uint64_t serial, UtcSeconds expires) {
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        ReleaseStatement statement{.serial = serial,
                                   .expires = expires == UtcSeconds{} ? now + std::chrono::days(30) : expires,
                                   .version_sha256 = sha256_hex(version_bytes_),
                                   .list_sha256 = sha256_hex(list_bytes_)};
        auto document = sign_release(statement, key);
        ASSERT_TRUE(document.ok()) << document.error_text();
        server_.set("/launcher-files/release.sig", Reply::ok(*document));
    }
    void unsign() { server_.set("/launcher-files/release.sig", Reply::with_status(404)); }

private:
    TestServer server_;
    std::vector<File> files_;
    std::string version_bytes_;
    std::string list_bytes_;
};

// The last line of a run's output: the command's reply.
std::string reply_line(std::string const& out) {
    size_t const end = out.empty() ? 0 : out.size() - 1;
    size_t const start = out.rfind('\n', end == 0 ? 0 : end - 1);
    return out.substr(start == std::string::npos ? 0 : start + 1);
}

std::string check_reply(std::vector<PublishedRelease::File> const& files) {
    records::UpdateCheckResult result{files.empty(), files.size(), {}};
    for (auto const& file : files) {
        // Each entry carries the list's hash, so the run checks what it fetched.
        char hash[9];
        std::snprintf(hash, sizeof hash, "%08x", XXH32(file.content.data(), file.content.size(), 0));
        result.files_to_download.push_back({file.path, file.source, file.content.size(), hash});
    }
    return ok_line(records::write(result));
}

TEST(LauncherCli, TakesAPublishedReleaseThroughNewsCheckDownloadAndRepair) {
    SKIP_UNLESS_BUILT("repair_check");
    PublishedRelease release("2.0", {{"game-files", "system/ef.exe", "#!/bin/sh\n"},
                                     {"game-files", "data/world.pak", std::string(300000, 'w')},
                                     {"updates", "data/patch 1.pak", "patched"}});
    TempDir dir;
    std::string const install = (dir.path() / "install").string();
    std::filesystem::create_directory(install);
    std::string const settings = release.settings_file(dir).string();
    auto cli = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--install-dir", install, "--settings", settings});
        return CliRun(std::move(arguments));
    };

    {  // The news, as published and in document order.
        CliRun news = cli({"fetch_articles"});
        EXPECT_EQ(news.exit_code(), 0) << news.err();
        EXPECT_EQ(news.out(), ok_line(records::write(PublishedRelease::articles())));
    }
    {  // A fresh folder: every file needs fetching.
        CliRun check = cli({"check_for_updates"});
        EXPECT_EQ(check.exit_code(), 0) << check.err();
        EXPECT_EQ(reply_line(check.out()), check_reply(release.files()));
    }
    {  // The download fetches exactly the release and records its version.
        records::DownloadUpdatesArgs args;
        for (auto const& file : release.files())
            args.files_to_download.push_back({file.path, file.source, file.content.size()});
        CliRun download = cli({"download_updates", "{\"args\":" + records::write(args) + "}"});
        EXPECT_EQ(download.exit_code(), 0) << download.err();
        EXPECT_EQ(reply_line(download.out()), ok_line("null")) << download.out();
        for (auto const& file : release.files()) {
            SCOPED_TRACE(file.path);
            EXPECT_EQ(dir.read("install/" + file.path), file.content);
        }
        EXPECT_EQ(dir.read("install/version-cache.txt"), "2.0");
    }
    {  // The next check takes the cheap path: the list is not asked for again.
        int const list_requests = release.server().requests("/launcher-files/listfile.qx");
        CliRun check = cli({"check_for_updates"});
        EXPECT_EQ(check.exit_code(), 0) << check.err();
        EXPECT_EQ(check.out(), check_reply({}));
        EXPECT_EQ(release.server().requests("/launcher-files/listfile.qx"), list_requests);
    }
    // Damage one file: a quick repair finds it, a full one lists everything.
    { std::ofstream(std::filesystem::path(install) / "data/world.pak", std::ios::binary | std::ios::trunc) << "torn"; }
    {
        CliRun quick = cli({"repair_check", R"({"args":{"mode":"quick"}})"});
        EXPECT_EQ(quick.exit_code(), 0) << quick.err();
        EXPECT_EQ(quick.out(), check_reply({release.files()[1]}));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(install) / "version-cache.txt"));
    }
    {
        CliRun full = cli({"repair_check", R"({"args":{"mode":"full"}})"});
        EXPECT_EQ(full.exit_code(), 0) << full.err();
        EXPECT_EQ(full.out(), check_reply(release.files()));
    }
}

// The game of a published release: a script here, and under Wine the Windows
// stand-in program QL_STAND_IN_GAME names. Either writes report.txt, whose
// first line is the folder it was started in, into that folder.
std::string stand_in_game() {
    if (char const* program = std::getenv("QL_STAND_IN_GAME"); program && *program) {
        std::ifstream in(program, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    return "#!/bin/sh\npwd > report.tmp && mv report.tmp report.txt\n";
}

TEST(LauncherCli, StartsTheGameItDownloaded) {
    SKIP_UNLESS_BUILT("download_updates");
    std::string const game = stand_in_game();
    ASSERT_FALSE(game.empty());
    PublishedRelease release("2.0", {{"game-files", "system/ef.exe", game}});
    TempDir dir;
    std::filesystem::path const install = dir.path() / "install";
    std::filesystem::create_directory(install);
    std::string const settings = release.settings_file(dir).string();
    auto cli = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--install-dir", install.string(), "--settings", settings});
        return CliRun(std::move(arguments));
    };
    {
        CliRun download = cli({"download_updates", R"({"args":{"filesToDownload":[{"path":"system/ef.exe",)"
                                                   R"("source":"game-files","size":)" +
                                                       std::to_string(game.size()) + "}]}}"});
        EXPECT_EQ(download.exit_code(), 0) << download.err();
        EXPECT_EQ(reply_line(download.out()), ok_line("null")) << download.out();
    }
    CliRun launch = cli({"launch_game"});
    EXPECT_EQ(launch.exit_code(), 0) << launch.err();
    EXPECT_EQ(launch.out(), ok_line("null"));
    // The game runs on after the launcher has ended.
    for (auto const deadline = std::chrono::steady_clock::now() + 60s;
         !std::filesystem::exists(install / "report.txt") && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    std::string const report = dir.read("install/report.txt");
    std::string const started_in = report.substr(0, report.find_first_of("\r\n"));
    EXPECT_TRUE(started_in.ends_with("install")) << report;
}

// A release that lists the launcher itself: launcher-cli, run from its own
// copy in the installation, downloads its successor over its own running
// file. The run succeeds and says so; the new file is at the name, runnable
// (on Linux with the old file's execute bits; on Windows the running file
// was renamed aside and the next start removes it).
TEST(LauncherCli, ReplacesItsOwnRunningExecutableWhenTheReleaseListsIt) {
    SKIP_UNLESS_BUILT("download_updates");
    std::filesystem::path const original = program_file();
    std::string const name = original.filename().string();
    TempDir dir;
    std::filesystem::path const install = dir.path() / "install";
    std::filesystem::create_directory(install);
    std::filesystem::path const launcher = install / name;
    std::filesystem::copy_file(original, launcher);
    std::string const old_bytes = dir.read("install/" + name);
    // Trailing bytes change the file, not what runs: both ELF and PE loaders
    // read only what their headers name.
    std::string const new_bytes = old_bytes + std::string(4096, '\0') + "a newer launcher";
    PublishedRelease release("2.0", {{"game-files", name, new_bytes}});
    std::string const settings = release.settings_file(dir).string();
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08x", XXH32(new_bytes.data(), new_bytes.size(), 0));
    records::DownloadUpdatesArgs args;
    args.files_to_download = {{name, "game-files", new_bytes.size(), std::string(hash)}};

    // The installation directory is the program's own folder, as for a player.
    {
        CliRun download({"--settings", settings, "download_updates", "{\"args\":" + records::write(args) + "}"}, {},
                        launcher);
        EXPECT_EQ(download.exit_code(), 0) << download.err();
        std::string const out = download.out();
        std::string const ending =
            "{\"event\":\"download-complete\",\"payload\":{\"success\":true,\"launcherUpdated\":true}}\n" +
            ok_line("null");
        ASSERT_GE(out.size(), ending.size()) << out;
        EXPECT_EQ(out.substr(out.size() - ending.size()), ending) << out;
    }
    EXPECT_TRUE(dir.read("install/" + name) == new_bytes) << "the new launcher stands at the name";
    std::filesystem::path const aside = install / ("." + name + ".ql-replaced");
    if (kUnderWine) {
        EXPECT_TRUE(dir.read(aside.lexically_relative(dir.path())) == old_bytes) << "the running file was set aside";
    } else {
        EXPECT_EQ(std::filesystem::status(launcher).permissions(), std::filesystem::status(original).permissions());
        EXPECT_FALSE(std::filesystem::exists(aside));
    }
    EXPECT_FALSE(std::filesystem::exists(install / ("." + name + ".ql-download")));

    // The new launcher starts and takes away what was set aside.
    CliRun next({"get_install_dir"}, {}, launcher);
    EXPECT_EQ(next.exit_code(), 0) << next.err();
    EXPECT_EQ(next.out(), ok_line(records::write_string(shown_path(install.string()))));
    EXPECT_FALSE(std::filesystem::exists(aside));
}

// A launcher whose settings name a release public key, run from a terminal:
// a release its key signed is taken, and each kind of refusal is one error
// line and exit status 1, with nothing fetched.
TEST(LauncherCli, SignedReleasesAreCheckedAndRefusalsReachTheTerminal) {
    SKIP_UNLESS_BUILT("repair_check");
    PublishedRelease release("2.0", {{"game-files", "data/world.pak", std::string(1000, 'w')}},
                             PublishedRelease::Digests::WithSha256);
    TempDir dir;
    std::string const install = (dir.path() / "install").string();
    std::filesystem::create_directory(install);
    auto key = ReleaseKey::generate();
    auto other_key = ReleaseKey::generate();
    ASSERT_TRUE(key.ok() && other_key.ok());
    dir.write("install/release-public.pem", *key->public_pem());
    std::string settings_text = dir.read(release.settings_file(dir).filename());
    settings_text.insert(settings_text.size() - 1, R"(,"releasePublicKeyFile":"install/release-public.pem")");
    std::string const settings = dir.write("settings.json", settings_text).string();
    auto cli = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--install-dir", install, "--settings", settings});
        return CliRun(std::move(arguments));
    };

    std::string const content(1000, 'w');
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08x", XXH32(content.data(), content.size(), 0));
    release.sign(*key, 4, {});
    {
        CliRun check = cli({"check_for_updates"});
        EXPECT_EQ(check.exit_code(), 0) << check.err();
        EXPECT_EQ(reply_line(check.out()),
                  ok_line(R"({"upToDate":false,"filesNeedingUpdate":1,"filesToDownload":)"
                          R"([{"path":"data/world.pak","source":"game-files","size":1000,"hash":")" +
                          std::string(hash) + R"(","sha256":")" + sha256_hex(content) + R"("}]})"));
    }
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string error;
    } const cases[] = {
        {"missing", [&] { release.unsign(); }, "missing signature"},
        {"another key", [&] { release.sign(*other_key, 5, {}); }, "wrong key"},
        {"older", [&] { release.sign(*key, 3, {}); }, "serial rolled back from 4 to 3"},
        {"expired", [&] { release.sign(*key, 5, *parse_utc_text("2026-01-01T00:00:00Z")); },
         "expired on 2026-01-01T00:00:00Z"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        for (auto const& command : {std::vector<std::string>{"check_for_updates"},
                                    std::vector<std::string>{"repair_check", R"({"args":{"mode":"quick"}})"}}) {
            SCOPED_TRACE(command.front());
            CliRun run = cli(command);
            EXPECT_EQ(run.exit_code(), 1) << run.err();
            EXPECT_EQ(run.out(), error_line("Release signature check failed: " + c.error));
        }
    }
    EXPECT_EQ(release.server().requests("/launcher-files/game-files/data/world.pak"), 0);
}

}  // namespace
}  // namespace ql
