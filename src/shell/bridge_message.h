// The texts that cross the bridge between page and native code: the page's
// call envelope read on the way in, and the script the shell evaluates to
// deliver an event on the way out (every string JSON-escaped so that no text
// can become code). The protocol is described in docs/bridge.md.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ql::shell {

// One call from the page: `{"id"?: ..., "command": "...", "payload"?: {...}}`.
struct PageCall {
    std::string command;
    std::string payload_json;  // "{}" when the page sent none
};

// "Invalid bridge message: {}" when `message` is not such an envelope.
Result<PageCall> parse_page_call(std::string_view message);

// The "url" string of an opener payload ("Missing url").
Result<std::string> url_argument(std::string_view payload_json);

// The "path" string of a reveal payload ("Missing path").
Result<std::string> path_argument(std::string_view payload_json);

// `text` as a JSON string literal, also safe inside script: quotes,
// backslashes, control characters, U+2028/U+2029 and "<" are escaped, and
// invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);

// The script that hands event `name` with `payload_json` to the page's
// listeners: `window.__launcherBridge.emit("<name>", "<payload JSON text>")`.
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace ql::shell
