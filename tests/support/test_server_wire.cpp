/*
 * Turns a Reply into one JSON object and back, so that it can travel as text between the two ends
 * of the control connection. write_reply and read_reply mirror each other: a field added to one
 * needs the same member name and meaning in the other. The body goes through hex and unhex, while
 * header names and values are written as plain JSON strings. Optional fields are told apart by
 * whether their member is present, not by a special value.
 */
#include "support/test_server_wire.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace ql::testing::wire {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void key(Writer& writer, char const* name) {
    writer.Key(name);
}

void text(Writer& writer, std::string_view value) {
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

std::string string_of(rapidjson::Value const& object, char const* name) {
    auto found = object.FindMember(name);
    if (found == object.MemberEnd() || !found->value.IsString()) return {};
    return std::string(found->value.GetString(), found->value.GetStringLength());
}

uint64_t number_of(rapidjson::Value const& object, char const* name) {
    auto found = object.FindMember(name);
    // Zero stands for a missing member and for a number that is negative, fractional or too large
    // for 64 bits.
    if (found == object.MemberEnd() || !found->value.IsUint64()) return 0;
    return found->value.GetUint64();
}

bool has(rapidjson::Value const& object, char const* name) {
    return object.HasMember(name);
}

}  // namespace

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string digits;
    digits.reserve(bytes.size() * 2);
    for (char byte : bytes) {
        // Where char is signed, a byte such as 0xff would be negative and index before the digit
        // table; as unsigned it is 255 and gives "ff".
        auto const value = static_cast<unsigned char>(byte);
        digits += kDigits[value >> 4];
        digits += kDigits[value & 0xf];
    }
    return digits;
}

std::string unhex(std::string_view digits) {
    // Understands only the lower-case digits that hex writes: 'f' becomes 'f' - 'a' + 10 = 15, so
    // "4f" gives 4 << 4 | 15 = 79. Other characters are not detected.
    auto value_of = [](char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; };
    std::string bytes;
    bytes.reserve(digits.size() / 2);
    // Comparing at + 1 with the size, rather than at with size - 1, keeps empty input from
    // wrapping round. A single digit left at the end is ignored.
    for (size_t at = 0; at + 1 < digits.size(); at += 2)
        bytes += static_cast<char>(value_of(digits[at]) << 4 | value_of(digits[at + 1]));
    return bytes;
}

std::string write_reply(Reply const& reply) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    key(writer, "status");
    writer.Int(reply.status);
    key(writer, "body");
    text(writer, hex(reply.body));
    key(writer, "headers");
    // An array of pairs rather than an object, so that repeated header names and their order
    // survive.
    writer.StartArray();
    for (auto const& [name, value] : reply.headers) {
        writer.StartArray();
        text(writer, name);
        text(writer, value);
        writer.EndArray();
    }
    writer.EndArray();
    key(writer, "omitLength");
    writer.Bool(reply.length == Reply::Length::Omitted);
    // Written only when set, so the reader can tell "no declared length" from a declared length of
    // 0.
    if (reply.declared_length) {
        key(writer, "declaredLength");
        writer.Uint64(*reply.declared_length);
    }
    key(writer, "fault");
    // Enumerators travel as their integer values, so both ends must be built with the same
    // numbering.
    writer.Int(static_cast<int>(reply.fault));
    key(writer, "faultOffset");
    writer.Uint64(reply.fault_offset);
    key(writer, "stallMs");
    // The reader takes this count as milliseconds.
    writer.Int64(reply.stall_for.count());
    key(writer, "bytesPerSecond");
    writer.Uint64(reply.bytes_per_second);
    key(writer, "closeAfter");
    writer.Bool(reply.close_after);
    key(writer, "ranges");
    writer.Int(static_cast<int>(reply.ranges));
    if (reply.after_request_of) {
        key(writer, "afterRequestOf");
        text(writer, *reply.after_request_of);
    }
    key(writer, "sendBufferBytes");
    writer.Int(reply.send_buffer_bytes);
    if (reply.filler_bytes) {
        key(writer, "fillerBytes");
        writer.Uint64(*reply.filler_bytes);
    }
    key(writer, "endlessFiller");
    writer.Bool(reply.endless_filler);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::optional<Reply> read_reply(std::string_view json) {
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    // Only text that does not parse, a document that is not an object, or a malformed header gives
    // no reply. Other members that are missing or of the wrong type fall back quietly; a missing
    // status becomes 0, not the default of Reply.
    if (document.HasParseError() || !document.IsObject()) return std::nullopt;
    Reply reply;
    reply.status = static_cast<int>(number_of(document, "status"));
    reply.body = unhex(string_of(document, "body"));
    if (auto headers = document.FindMember("headers"); headers != document.MemberEnd() && headers->value.IsArray()) {
        for (auto const& header : headers->value.GetArray()) {
            // One bad entry rejects the whole reply, whereas a missing "headers" member just means
            // no headers.
            if (!header.IsArray() || header.Size() != 2 || !header[0].IsString() || !header[1].IsString())
                return std::nullopt;
            reply.headers.emplace_back(header[0].GetString(), header[1].GetString());
        }
    }
    if (document.HasMember("omitLength") && document["omitLength"].IsTrue()) reply.length = Reply::Length::Omitted;
    // Presence decides, not the value: "declaredLength":0 sets the field to 0, and no member
    // leaves it unset.
    if (has(document, "declaredLength")) reply.declared_length = number_of(document, "declaredLength");
    reply.fault = static_cast<Reply::Fault>(number_of(document, "fault"));
    reply.fault_offset = number_of(document, "faultOffset");
    reply.stall_for = std::chrono::milliseconds(number_of(document, "stallMs"));
    reply.bytes_per_second = number_of(document, "bytesPerSecond");
    reply.close_after = document.HasMember("closeAfter") && document["closeAfter"].IsTrue();
    reply.ranges = static_cast<Reply::Ranges>(number_of(document, "ranges"));
    if (has(document, "afterRequestOf")) reply.after_request_of = string_of(document, "afterRequestOf");
    reply.send_buffer_bytes = static_cast<int>(number_of(document, "sendBufferBytes"));
    if (has(document, "fillerBytes")) reply.filler_bytes = number_of(document, "fillerBytes");
    reply.endless_filler = document.HasMember("endlessFiller") && document["endlessFiller"].IsTrue();
    return reply;
}

}  // namespace ql::testing::wire
