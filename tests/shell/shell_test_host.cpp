// A host of the real shell for the window tests: the test page and a few
// test commands in place of the back end, automation allowed when WebDriver
// starts it. Commands:
//   echo              replies its payload
//   fail              rejects with the payload's "text"
//   emit_from_worker  replies null, then a worker thread sends "test-event"
//                     with the payload's "payload" (a JSON text)
//   reply_from_worker replies its payload from a worker thread
//   drop_reply        never answers (the shell must still settle the call)
// With --show the page shows its window by itself, as the launcher's does.
#include <rapidjson/document.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "shell/shell.h"

std::span<ql::shell::CompressedAsset const> shell_test_host_assets();

namespace {

std::string string_member(std::string_view json, char const* key) {
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    if (!document.IsObject() || !document.HasMember(key) || !document[key].IsString()) return {};
    return {document[key].GetString(), document[key].GetStringLength()};
}

std::mutex shell_mutex;  // guards shell_handle
std::shared_ptr<ql::shell::ShellHandle> shell_handle;

}  // namespace

int main(int argc, char** argv) {
    ql::shell::ShellConfig config;
    config.identifier = "com.quorsan.launcher.shell-test";
    config.window = {.label = "main", .title = "Shell Test", .width = 1100, .height = 680, .icon = {}};
    config.assets = ql::shell::PageAssets(shell_test_host_assets());
    // --show: the page centres and shows the window by itself (the benchmark).
    if (argc > 1 && std::string_view(argv[1]) == "--show") config.entry_path = "/index.html#show";
    config.automation = ql::shell::Automation::AllowedWhenDriverAsks;
    using ql::shell::WindowOperation;
    config.permissions = {
        .window_operations = {WindowOperation::Center, WindowOperation::Show, WindowOperation::Minimize,
                              WindowOperation::Close},
        .url_schemes = {"http", "https", "mailto", "tel"},
        .command_allowed =
            [](std::string_view name) {
                return name == "echo" || name == "fail" || name == "emit_from_worker" || name == "reply_from_worker" ||
                       name == "drop_reply";
            },
    };
    config.command_handler = [](std::string_view command, std::string_view payload, ql::shell::Reply reply) {
        if (command == "echo") return reply(std::string(payload));
        if (command == "fail") return reply(ql::error(string_member(payload, "text")));
        if (command == "reply_from_worker") {
            std::thread([reply, text = std::string(payload)] { reply(text); }).detach();
            return;
        }
        if (command == "emit_from_worker") {
            std::shared_ptr<ql::shell::ShellHandle> shell;
            {
                std::lock_guard lock(shell_mutex);
                shell = shell_handle;
            }
            std::thread([shell, name = string_member(payload, "name"), event = string_member(payload, "payload")] {
                shell->emit(name.empty() ? "test-event" : name, event);
            }).detach();
            return reply(std::string("null"));
        }
        // drop_reply: the reply is dropped unanswered here.
    };
    auto const ran = ql::shell::run_shell(std::move(config), [](std::shared_ptr<ql::shell::ShellHandle> shell) {
        std::lock_guard lock(shell_mutex);
        shell_handle = std::move(shell);
    });
    if (!ran) {
        std::fprintf(stderr, "error while running the shell: %s\n", ran.error_text().c_str());
        return 101;
    }
    return 0;
}
