/*
 * Turns the page's JSON messages into PageCall values and builds the scripts that carry answers
 * and events back. A message goes through parse_page_call; when that fails, page_call_id can still
 * recover the id, so that reply_script can deliver the error. The payload travels on as JSON text
 * and is parsed again by the argument readers. No state is kept between calls.
 */
#include "shell/bridge_message.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "records/records.h"

namespace ql::shell {

namespace {

// Ids are numbers the page counts up; beyond 2^53 a script number is no
// longer exact, and the answer would name another call.
constexpr std::uint64_t largest_id = (std::uint64_t{1} << 53) - 1;

std::string to_json_text(rapidjson::Value const& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return {buffer.GetString(), buffer.GetSize()};
}

// Yields a complete literal with its quotes, so callers insert it into a script as it is.
std::string script_string(std::string_view text) {
    return records::write_string(text, records::StringEscaping::ScriptSafe);
}

// The object test comes first because FindMember may only be called on an object.
std::optional<std::uint64_t> id_member(rapidjson::Value const& document) {
    if (!document.IsObject()) return std::nullopt;
    auto const id = document.FindMember("id");
    // IsUint64 turns down negative numbers, fractions and numbers written with a decimal point,
    // such as 3.0. The largest id accepted is 9007199254740991.
    if (id == document.MemberEnd() || !id->value.IsUint64() || id->value.GetUint64() > largest_id) return std::nullopt;
    return id->value.GetUint64();
}

}  // namespace

// The first failing check decides the text: syntax, object, id, command. Unknown members are
// ignored.
Result<PageCall> parse_page_call(std::string_view message) {
    rapidjson::Document document;
    document.Parse(message.data(), message.size());
    if (document.HasParseError())
        return error(std::string("Invalid bridge message: ") + rapidjson::GetParseError_En(document.GetParseError()));
    if (!document.IsObject()) return error("Invalid bridge message: not an object");
    auto const id = id_member(document);
    if (!id) return error("Invalid bridge message: no id");
    auto const command = document.FindMember("command");
    if (command == document.MemberEnd() || !command->value.IsString())
        return error("Invalid bridge message: no command");
    // The explicit length keeps a command with an embedded zero character whole. The "{}" stands
    // unless a payload replaces it below.
    PageCall call{*id, std::string(command->value.GetString(), command->value.GetStringLength()), "{}"};
    auto const payload = document.FindMember("payload");
    // A null payload counts as none. Other types are not refused here: a payload of 5 is passed on
    // as "5", and string_argument then reports its key as missing.
    if (payload != document.MemberEnd() && !payload->value.IsNull()) call.payload_json = to_json_text(payload->value);
    return call;
}

// Works without a valid command, but text that does not parse as JSON gives no id even if one can
// be seen in it.
std::optional<std::uint64_t> page_call_id(std::string_view message) {
    rapidjson::Document document;
    document.Parse(message.data(), message.size());
    if (document.HasParseError()) return std::nullopt;
    return id_member(document);
}

namespace {

// The string member `key` of a payload object, else "Missing {key}".
Result<std::string> string_argument(std::string_view payload_json, char const* key) {
    rapidjson::Document document;
    document.Parse(payload_json.data(), payload_json.size());
    // Broken JSON, a payload that is no object, an absent key and a value of another type all give
    // this one text. An empty string is accepted.
    auto const missing = [key] { return error(std::string("Missing ") + key); };
    if (document.HasParseError() || !document.IsObject()) return missing();
    auto const member = document.FindMember(key);
    if (member == document.MemberEnd() || !member->value.IsString()) return missing();
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

}  // namespace

Result<std::string> url_argument(std::string_view payload_json) {
    return string_argument(payload_json, "url");
}

Result<std::string> path_argument(std::string_view payload_json) {
    return string_argument(payload_json, "path");
}

// The leading test makes the script do nothing on a page that has not set up its bridge object.
// The result is passed as a string holding JSON, not as an object: id 7 with result {"a":1} gives
// reply(7, true, "{\"a\":1}").
std::string reply_script(std::uint64_t id, Result<std::string> const& outcome) {
    return "window.__launcherBridge && window.__launcherBridge.reply(" + std::to_string(id) + ", " +
           (outcome.ok() ? "true, " + script_string(outcome.value())
                         : "false, " + script_string(outcome.error_text())) +
           ");";
}

// The name is escaped like the payload, and the payload again arrives as text for the page to
// parse.
std::string event_script(std::string_view name, std::string_view payload_json) {
    return "window.__launcherBridge && window.__launcherBridge.event(" + script_string(name) + ", " +
           script_string(payload_json) + ");";
}

}  // namespace ql::shell
