// launcher-cli: runs one command of the launcher's command surface without a
// window, through the same permission check, dispatcher and command code the
// page reaches. For operators, scripts and black-box tests.
//
//   launcher-cli [--install-dir DIR] [--settings FILE] COMMAND [PAYLOAD_JSON]
//
// Standard output gets one line per event sent during the call, then one
// line with the outcome; the exit status is 0 after a reply, 1 after an error
// text and 2 after a usage error. The first SIGINT or SIGTERM cancels a
// running download as the page's cancel button would; a second one ends the
// process.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>  // and windows.h through it, in the order Asio's headers need
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "commands/dispatch.h"
#include "commands/host_application.h"
#include "platform/platform.h"
#include "records/records.h"
#include "update/launcher_replacement.h"

namespace ql {
namespace {

constexpr char kUsage[] =
    "usage: launcher-cli [--install-dir DIR] [--settings FILE] COMMAND [PAYLOAD_JSON]\n"
    "\n"
    "Runs one launcher command and prints, one JSON line each, the events it sends\n"
    "and then its outcome: {\"ok\":REPLY} (exit 0) or {\"error\":TEXT} (exit 1).\n"
    "\n"
    "  --install-dir DIR  installation directory (default: this program's folder)\n"
    "  --settings FILE    settings file (default: launcher-settings.json in the\n"
    "                     installation directory, else the built-in settings)\n"
    "  PAYLOAD_JSON       the command's payload object, default {}; - reads it from\n"
    "                     standard input\n"
    "\n"
    "The first SIGINT or SIGTERM cancels a running download; a second one ends the program.\n";

enum ExitStatus : int { kExitReply = 0, kExitErrorText = 1, kExitUsage = 2 };

struct Invocation {
    std::optional<std::filesystem::path> install_dir;
    std::optional<std::filesystem::path> settings_file;
    std::string command;
    std::string payload_argument = "{}";
    bool help = false;
};

Result<Invocation> parse_command_line(std::vector<std::string> const& arguments) {
    Invocation invocation;
    std::vector<std::string_view> positional;
    bool options_ended = false;
    for (size_t index = 1; index < arguments.size(); ++index) {
        std::string_view const argument = arguments[index];
        if (options_ended || argument == "-" || !argument.starts_with("-")) {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
        } else if (argument == "--help" || argument == "-h") {
            invocation.help = true;
        } else if (argument == "--install-dir" || argument == "--settings") {
            if (index + 1 >= arguments.size()) return error(std::string(argument) + " needs a value");
            std::filesystem::path const value = utf8_path(arguments[++index]);
            if (value.empty()) return error(std::string(argument) + " needs a non-empty value");
            (argument == "--install-dir" ? invocation.install_dir : invocation.settings_file) = value;
        } else {
            return error("unknown option " + std::string(argument));
        }
    }
    if (invocation.help) return invocation;
    if (positional.empty()) return error("missing COMMAND");
    if (positional.size() > 2) return error("unexpected argument " + std::string(positional[2]));
    invocation.command = positional[0];
    if (positional.size() == 2) invocation.payload_argument = positional[1];
    return invocation;
}

Result<std::string> read_standard_input() {
    std::string text;
    char buffer[65536];
    while (size_t const count = std::fread(buffer, 1, sizeof buffer, stdin)) text.append(buffer, count);
    if (std::ferror(stdin)) return error("cannot read the payload from standard input");
    return text;
}

// The lines on standard output: events as they are sent, from any thread,
// then the outcome, after which nothing more is printed.
class OutputLines {
public:
    void event(std::string_view name, std::string const& payload_json) {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        print("{\"event\":" + records::write_string(name) + ",\"payload\":" + payload_json + "}\n");
    }

    void outcome(Result<std::string> const& reply) {
        std::lock_guard lock(mutex_);
        finished_ = true;
        if (reply.ok())
            print("{\"ok\":" + *reply + "}\n");
        else
            print("{\"error\":" + records::write_string(reply.error_text()) + "}\n");
    }

private:
    // Flushed line by line: a reader sees each event when it is sent, and a
    // second interrupt that ends the process loses nothing already printed.
    static void print(std::string const& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    std::mutex mutex_;  // guards finished_ and the order of whole lines
    bool finished_ = false;
};

int usage_error(std::string const& message) {
    std::fprintf(stderr, "launcher-cli: %s\n%.*s\nTry launcher-cli --help for more.\n", message.c_str(),
                 static_cast<int>(std::string_view(kUsage).find('\n')), kUsage);
    return kExitUsage;
}

int run(std::vector<std::string> const& arguments) {
    // What an earlier self-update set aside goes first, whatever the command.
    remove_replaced_launcher();

    auto invocation = parse_command_line(arguments);
    if (!invocation.ok()) return usage_error(invocation.error_text());
    if (invocation->help) {
        std::fputs(kUsage, stdout);
        return kExitReply;
    }

    std::string payload_json = invocation->payload_argument;
    if (payload_json == "-") {
        auto from_stdin = read_standard_input();
        if (!from_stdin.ok()) return usage_error(from_stdin.error_text());
        payload_json = std::move(*from_stdin);
    }
    if (auto payload = records::Payload::parse(payload_json); !payload.ok())
        return usage_error("PAYLOAD_JSON is not a JSON object: " + payload.error_text());

    HostOptions options;
    if (invocation->install_dir) {
        // A relative folder is taken from the current directory and reported
        // in full, as the executable's folder would be.
        std::error_code ignored;
        auto absolute = std::filesystem::absolute(*invocation->install_dir, ignored);
        options.install_dir = absolute.empty() ? *invocation->install_dir : absolute;
    }
    options.settings_file = invocation->settings_file;

    // The watcher comes first so that the runtime's threads, started with the
    // application, leave the stop requests to it. Its callback reaches the
    // application once that exists; a request before the call is dispatched
    // has nothing to cancel.
    OutputLines output;
    std::atomic<Application*> running_app{nullptr};
    std::optional<HostApplication> app;
    auto watcher = platform::StopRequestWatcher::start([&running_app] {
        if (Application* target = running_app.load())
            dispatch(*target, "cancel_download", "{}", [](Result<std::string>) {});
    });
    if (!watcher.ok())
        std::fprintf(stderr, "launcher-cli: interrupts will end the program at once: %s\n",
                     watcher.error_text().c_str());

    app.emplace(std::move(options),
                [&output](std::string_view name, std::string payload) { output.event(name, payload); });
    running_app.store(&*app);

    // Shared with the reply callback, which may still be returning on a
    // worker thread when this thread already has the outcome.
    auto reply = std::make_shared<std::promise<Result<std::string>>>();
    auto outcome = reply->get_future();
    dispatch(*app, invocation->command, payload_json,
             [reply](Result<std::string> result) { reply->set_value(std::move(result)); });
    auto const result = outcome.get();
    output.outcome(result);
    // The watcher stops before the application and the output go away.
    running_app.store(nullptr);
    if (watcher.ok()) watcher->reset();
    return result.ok() ? kExitReply : kExitErrorText;
}

}  // namespace
}  // namespace ql

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    // The lines are JSON text ending in "\n" on every system: no "\r" added
    // on the way out, none taken for part of a payload on the way in.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    // A console shows the lines' UTF-8 as such.
    SetConsoleOutputCP(CP_UTF8);
    return ql::run(ql::platform::utf8_arguments(argc, argv));
}
#else
int main(int argc, char** argv) {
    return ql::run(ql::platform::utf8_arguments(argc, argv));
}
#endif
