// Writing records: compact JSON in each table's key order, strings with the
// standard escapes, floats in the shortest form that reads back.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "records/records.h"
#include "records/schema.h"

namespace ql::records {
namespace {

// Scans the text once and copies unescaped stretches in bulk. plain_start marks the first byte not
// yet copied; each escape first flushes up to itself, then moves plain_start past itself. Valid
// multi-byte characters stay in the pending stretch and go out unchanged.
void append_string(std::string& out, std::string_view text, StringEscaping escaping = StringEscaping::Standard) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool const script_safe = escaping == StringEscaping::ScriptSafe;
    out += '"';
    size_t plain_start = 0;
    auto flush = [&](size_t upto) { out.append(text.data() + plain_start, upto - plain_start); };
    for (size_t at = 0; at < text.size();) {
        // Held as unsigned because plain char may be signed: a byte such as 0xC3 would then be
        // negative, compare below 0x20 and pass for a control character.
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80 && !(script_safe && c == '<')) {
            ++at;
            continue;
        }
        if (c >= 0x80) {
            char32_t code_point = 0;
            size_t length = decode_utf8(text, at, code_point);
            // A zero length means the bytes did not decode. Otherwise the whole character is
            // stepped over at once, so its continuation bytes are not examined on their own.
            if (length > 0 && !(script_safe && (code_point == 0x2028 || code_point == 0x2029))) {
                at += length;
                continue;
            }
            // Has to come before the replacement is appended, or the pending text would land after
            // it.
            flush(at);
            if (length > 0) {
                // Line terminators inside a string literal in older script grammars.
                out += code_point == 0x2028 ? "\\u2028" : "\\u2029";
                at += length;
            } else {
                // Text that is not UTF-8 (a file name, say) must still give
                // well-formed JSON: the byte becomes U+FFFD.
                out += script_safe ? "\\ufffd" : "\xEF\xBF\xBD";
                // Advances one byte only, so decoding resumes at the very next byte and valid text
                // after a bad one is kept.
                ++at;
            }
            plain_start = at;
            continue;
        }
        flush(at);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
            case '<':
                out += "\\u003c";
                break;  // no "</script>" or "<!--" in a script's text
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        plain_start = ++at;
    }
    // Copies the tail after the last escape. Text with no escapes is copied here in one piece, and
    // empty text adds nothing.
    flush(text.size());
    out += '"';
}

void append_unsigned(std::string& out, uint64_t value) {
    // The largest uint64_t has 20 digits, so the conversion cannot run out of room and status
    // needs no check. to_chars writes no terminator, hence the append up to end.
    char digits[24];
    auto [end, status] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

// Plain notation for 1e-5 <= |value| < 1e16 (a whole number keeps ".0"),
// otherwise the shortest digits with an exponent: "1e16", "1.5e-7".
void append_float(std::string& out, double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Negative zero also equals 0, so signbit is needed to keep its sign.
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits, as d[.ddd]e±XX.
    char scientific[40];
    auto [end, status] =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    std::string_view text(scientific, static_cast<size_t>(end - scientific));
    // The sign goes out first, so everything below works on the magnitude alone.
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    std::string_view exponent_text = text.substr(e + 1);
    // from_chars accepts a leading minus but not a plus, so "+03" has to lose its sign before it
    // parses as 3.
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    if (exponent < -5 || exponent >= 16) {
        out += mantissa;
        out += 'e';
        // Printing the parsed number drops the plus sign and the padding zero: "1.5e-07" comes out
        // as "1.5e-7".
        out += std::to_string(exponent);
        return;
    }
    std::string digits;
    digits += mantissa.front();
    // The mantissa is either a single digit or d.ddd, so substr(2) skips the point: "1.25" gives
    // the digits "125".
    if (mantissa.size() > 2) digits += mantissa.substr(2);
    if (exponent < 0) {
        out += "0.";
        // For 1.5e-3 this adds two zeros before the digits "15", giving "0.0015".
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    // Counts the digits before the point, at most 16 here. 1.5e3 has digits "15" and whole 4, so
    // it is padded to "1500.0"; 1.25e1 has whole 2, so "125" splits into "12.5".
    size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, whole);
        out += '.';
        out.append(digits, whole);
    }
}

// Decides whether an OmitKey field is left out: an unset optional or a false boolean. Empty
// strings, zeros and empty lists do not count as nothing, so their keys are still written.
bool holds_nothing(Kind kind, void const* value) {
    switch (kind) {
        case Kind::OptionalString:
            return !static_cast<std::optional<std::string> const*>(value)->has_value();
        case Kind::OptionalU64:
            return !static_cast<std::optional<uint64_t> const*>(value)->has_value();
        case Kind::OptionalFloat:
            return !static_cast<std::optional<double> const*>(value)->has_value();
        case Kind::Boolean:
            return !*static_cast<bool const*>(value);
        default:
            return false;
    }
}

}  // namespace

// Appends one value and recurses through lists and records. The pointer is cast on the strength of
// type.kind alone, so value must point to exactly the C++ type that kind stands for.
void write_value(std::string& out, Type const& type, void const* value) {
    switch (type.kind) {
        case Kind::String:
            append_string(out, *static_cast<std::string const*>(value));
            return;
        case Kind::OptionalString: {
            auto const& text = *static_cast<std::optional<std::string> const*>(value);
            if (text)
                append_string(out, *text);
            else
                out += "null";
            return;
        }
        case Kind::U64:
            append_unsigned(out, *static_cast<uint64_t const*>(value));
            return;
        case Kind::OptionalU64: {
            auto const& number = *static_cast<std::optional<uint64_t> const*>(value);
            if (number)
                append_unsigned(out, *number);
            else
                out += "null";
            return;
        }
        case Kind::U32:
            append_unsigned(out, *static_cast<uint32_t const*>(value));
            return;
        case Kind::Float:
            append_float(out, *static_cast<double const*>(value));
            return;
        case Kind::OptionalFloat: {
            auto const& number = *static_cast<std::optional<double> const*>(value);
            if (number)
                append_float(out, *number);
            else
                out += "null";
            return;
        }
        case Kind::Boolean:
            out += *static_cast<bool const*>(value) ? "true" : "false";
            return;
        case Kind::List: {
            out += '[';
            // The list's C++ element type is not known here, so its length and elements are
            // reached through the type's own functions.
            size_t count = type.size(value);
            for (size_t index = 0; index < count; ++index) {
                if (index > 0) out += ',';
                write_value(out, *type.element, type.at(value, index));
            }
            out += ']';
            return;
        }
        case Kind::Record:
            write_record(out, *type.record, value);
            return;
    }
}

void write_record(std::string& out, Schema const& schema, void const* record) {
    out += '{';
    bool first = true;
    for (Field const& field : schema.fields) {
        // The accessor serves reading too, hence not const; writing only
        // looks at the member.
        void const* value = field.member(const_cast<void*>(record));
        // Skipping comes before the comma and before first is cleared, so an omitted leading field
        // leaves no stray comma.
        if (field.when_empty == WhenEmpty::OmitKey && holds_nothing(field.type->kind, value)) continue;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += field.key;  // keys are plain ASCII names
        out += "\":";
        write_value(out, *field.type, value);
    }
    out += '}';
}

std::string write_string(std::string_view text, StringEscaping escaping) {
    std::string out;
    // Room for the text and its two quotes; escapes can make the string grow beyond this.
    out.reserve(text.size() + 2);
    append_string(out, text, escaping);
    return out;
}

std::string write_float(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

}  // namespace ql::records
