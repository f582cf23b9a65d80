#include "commands/dispatch.h"

#include <algorithm>
#include <array>
#include <utility>

#include "commands/application.h"
#include "commands/command_table.h"
#include "runtime/runtime.h"

namespace ql {
namespace {

// The page's permission set as far as back-end commands go: each granted
// permission and the commands it covers. Every other name is refused.
struct Permission {
    std::string_view name;
    std::array<std::string_view, 2> commands;
};

constexpr Permission kGrantedPermissions[] = {
    {"allow-check-for-updates", {"check_for_updates"}},
    {"allow-download-updates", {"download_updates", "cancel_download"}},
    {"allow-fetch-articles", {"fetch_articles"}},
    {"allow-get-install-dir", {"get_install_dir"}},
    {"allow-launch-game", {"launch_game"}},
    {"allow-repair-check", {"repair_check"}},
};

}  // namespace

bool command_allowed(std::string_view command) {
    if (command.empty())  // the unused slots of kGrantedPermissions are empty names
        return false;
    return std::any_of(std::begin(kGrantedPermissions), std::end(kGrantedPermissions), [&](Permission const& granted) {
        return std::find(granted.commands.begin(), granted.commands.end(), command) != granted.commands.end();
    });
}

void dispatch_from(std::span<CommandEntry const> table, Application& app, std::string_view command,
                   std::string_view payload_json, CommandReply reply) {
    if (!command_allowed(command)) {
        reply(error("Command " + std::string(command) + " not allowed by ACL"));
        return;
    }
    auto const entry = std::find_if(table.begin(), table.end(),
                                    [&](CommandEntry const& candidate) { return candidate.name == command; });
    if (entry == table.end()) {
        reply(error("Command " + std::string(command) + " not found"));
        return;
    }
    if (auto const* at_once = std::get_if<AtOnceCommand>(&entry->run)) {
        reply((*at_once)(app));
        return;
    }
    // The payload is copied into the task: the caller's text is gone by the
    // time the task reads its arguments.
    auto const task = std::get<TaskCommand>(entry->run);
    app.runtime().spawn<std::string>(task(app, std::string(payload_json)), std::move(reply));
}

void dispatch(Application& app, std::string_view command, std::string_view payload_json, CommandReply reply) {
    dispatch_from(command_table(), app, command, payload_json, std::move(reply));
}

}  // namespace ql
