// The launcher's entry: assembles the application (URL opener, cancel flag,
// command handler, the context built on a thread with an 8 MiB stack), runs
// the window until it closes and exits 0, or 101 after a fatal failure with
// one line on standard error.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "commands/dispatch.h"
#include "commands/host_application.h"
#include "main/app_context.h"
#include "main/stack_thread.h"
#include "shell/shell.h"
#include "update/launcher_replacement.h"

namespace {

constexpr int fatal_exit_code = 101;

[[noreturn]] void fatal(std::string const& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(fatal_exit_code);
}

// Where the back end's events go: the window, once it exists. Commands only
// start from the page, so in practice the window is always there first.
class EventRoute {
public:
    void attach(std::shared_ptr<ql::shell::ShellHandle> shell) {
        std::lock_guard lock(mutex_);
        shell_ = std::move(shell);
    }
    void emit(std::string_view name, std::string payload_json) {
        std::shared_ptr<ql::shell::ShellHandle> shell;
        {
            std::lock_guard lock(mutex_);
            shell = shell_;
        }
        if (shell) shell->emit(name, std::move(payload_json));
    }

private:
    std::mutex mutex_;  // guards shell_
    std::shared_ptr<ql::shell::ShellHandle> shell_;
};

}  // namespace

int main() {
    // 0. What an earlier self-update set aside (Windows renames the running
    // launcher's file aside to put the new one at its name) goes first.
    ql::remove_replaced_launcher();

    // 1. The builder, with the shell's defaults. The engine's remote access is
    // closed before any thread starts.
    ql::shell::ShellConfig builder;
#ifdef QL_ALLOW_AUTOMATION
    builder.automation = ql::shell::Automation::AllowedWhenDriverAsks;
#endif
    ql::shell::close_engine_remote_access(builder.automation);

    // 2. The URL opener; its link handling script is part of every page load,
    // and the schemes it may open come with the permission set (step 5).

    // 3. The shared state: the host holds the cancel flag, created false, and
    // the runtime the commands run on.
    auto events = std::make_shared<EventRoute>();
    ql::HostApplication host(
        {}, [events](std::string_view name, std::string payload_json) { events->emit(name, std::move(payload_json)); });

    // 4. The command handler.
    builder.command_handler = [&host](std::string_view command, std::string_view payload_json, ql::shell::Reply reply) {
        ql::dispatch(host, command, payload_json, std::move(reply));
    };

    // 5. The application context, on a thread with an 8 MiB stack.
    std::optional<ql::Result<ql::AppContext>> context;
    auto const thread = ql::run_on_thread_with_stack(8u << 20, [&context] { context = ql::build_app_context(); });
    if (!thread) fatal("unable to create thread with 8MiB stack");
    if (!context || !context->ok())
        fatal("error while building the generated context: " +
              (context ? context->error_text() : std::string("no context")));
    auto app = std::move(*context).value();
    builder.identifier = app.identifier;
    builder.window = std::move(app.window);
    builder.assets = app.page_assets;
    builder.entry_path = app.entry_path;
    builder.permissions = std::move(app.permissions);
    builder.on_engine_abort = [](std::string const& error_text) {
        fatal("error while running the application: " + error_text);
    };

    // 6. Run: the window is created hidden and the page takes over.
    auto const ran = ql::shell::run_shell(std::move(builder), [events](std::shared_ptr<ql::shell::ShellHandle> shell) {
        events->attach(std::move(shell));
    });
    if (!ran) fatal("error while running the application: " + ran.error_text());

    // 7. The window has closed: the process ends now, whatever a command is
    // still doing (a file being written stays as written so far). Leaving
    // without unwinding spares waiting for running tasks.
    std::fflush(nullptr);
    std::_Exit(0);
}
