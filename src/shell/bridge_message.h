// The texts that cross the bridge between page and native code: the page's
// call envelope read on the way in, and the scripts the shell evaluates to
// answer a call or deliver an event on the way out (every string
// JSON-escaped so that no text can become code). The protocol is described in
// docs/bridge.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ql::shell {

// One call from the page: `{"id": n, "command": "...", "payload"?: {...}}`.
// The id is the page's own number for the call; the answer names it.
struct PageCall {
    std::uint64_t id = 0;
    std::string command;
    std::string payload_json;  // "{}" when the page sent none
};

// "Invalid bridge message: {}" when `message` is not such an envelope.
Result<PageCall> parse_page_call(std::string_view message);

// The id of a message that is not a valid call, when it has one, so that the
// page can still be told why; a message without one cannot be answered.
std::optional<std::uint64_t> page_call_id(std::string_view message);

// The "url" string of an opener payload ("Missing url").
Result<std::string> url_argument(std::string_view payload_json);

// The "path" string of a reveal payload ("Missing path").
Result<std::string> path_argument(std::string_view payload_json);

// The script that settles the page's call `id`: with the JSON text of its
// result, or rejected with its error text:
// `window.__launcherBridge.reply(<id>, <true|false>, "<JSON text or error text>")`.
std::string reply_script(std::uint64_t id, Result<std::string> const& outcome);

// The script that hands event `name` with `payload_json` to the page's
// listeners: `window.__launcherBridge.event("<name>", "<payload JSON text>")`.
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace ql::shell
