// The command table: every command the back end handles, whether it runs at
// once or as a task, and how it reads its page arguments. dispatch() looks
// names up here; a command joins the surface by getting a row in
// command_table.cpp (and a permission in dispatch.cpp).
#pragma once

#include <asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "commands/dispatch.h"
#include "records/records.h"

namespace ql {

class Application;

// Runs on the calling thread and replies before dispatch returns: only for
// short work that never blocks.
using AtOnceCommand = Result<std::string> (*)(Application& app);

// Runs as its own task on the application's runtime. It gets the invoke
// payload as text and reads its arguments inside the task, before its work.
// The reply is the JSON text of the command's result.
using TaskCommand = asio::awaitable<Result<std::string>> (*)(Application& app, std::string payload_json);

struct CommandEntry {
    std::string_view name;
    std::variant<AtOnceCommand, TaskCommand> run;
};

// The back end's commands.
std::span<CommandEntry const> command_table();

// dispatch() over a given table (the real one, or a test's).
void dispatch_from(std::span<CommandEntry const> table, Application& app, std::string_view command,
                   std::string_view payload_json, CommandReply reply);

// Reads page argument `key` of `command` out of the invoke payload with the
// record's reader: "command {} missing required key {}" when the key is
// absent (or the payload is not a JSON object at all), "invalid args `{}` for
// command `{}`: {}" when its value does not read as the record.
template <typename Args>
Result<Args> read_page_argument(std::string_view command, std::string_view payload_json, std::string_view key,
                                Result<Args> (*reader)(std::string_view, records::Origin)) {
    auto payload = records::Payload::parse(payload_json);
    std::optional<std::string_view> value;
    if (payload.ok()) value = payload->member(key);
    if (!value) return error("command " + std::string(command) + " missing required key " + std::string(key));
    auto args = reader(*value, records::Origin::Argument);
    if (!args.ok()) {
        return error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                     "`: " + args.error_text());
    }
    return args;
}

}  // namespace ql
