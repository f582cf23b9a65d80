#include "shell/bridge_message.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace ql::shell {

namespace {

std::string to_json_text(rapidjson::Value const& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return {buffer.GetString(), buffer.GetSize()};
}

}  // namespace

Result<PageCall> parse_page_call(std::string_view message) {
    rapidjson::Document document;
    document.Parse(message.data(), message.size());
    if (document.HasParseError())
        return error(std::string("Invalid bridge message: ") + rapidjson::GetParseError_En(document.GetParseError()));
    if (!document.IsObject()) return error("Invalid bridge message: not an object");
    auto const command = document.FindMember("command");
    if (command == document.MemberEnd() || !command->value.IsString())
        return error("Invalid bridge message: no command");
    PageCall call{std::string(command->value.GetString(), command->value.GetStringLength()), "{}"};
    auto const payload = document.FindMember("payload");
    if (payload != document.MemberEnd() && !payload->value.IsNull()) call.payload_json = to_json_text(payload->value);
    return call;
}

namespace {

// The string member `key` of a payload object, else "Missing {key}".
Result<std::string> string_argument(std::string_view payload_json, char const* key) {
    rapidjson::Document document;
    document.Parse(payload_json.data(), payload_json.size());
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

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        char32_t code_point = 0;
        std::size_t const length = decode_utf8(text, 0, code_point);
        if (length == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        switch (code_point) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '<':
                out += "\\u003c";
                break;  // keeps "</script>" and "<!--" inert anywhere the text lands
            case 0x2028:
                out += "\\u2028";
                break;
            case 0x2029:
                out += "\\u2029";
                break;
            default:
                if (code_point < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code_point));
                    out += escaped;
                } else {
                    out.append(text.substr(0, length));
                }
        }
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

std::string event_script(std::string_view name, std::string_view payload_json) {
    return "window.__launcherBridge && window.__launcherBridge.emit(" + json_string(name) + ", " +
           json_string(payload_json) + ");";
}

}  // namespace ql::shell
