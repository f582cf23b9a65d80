// Reading records: RapidJSON's SAX reader tokenizes, the handler below walks
// the field tables and owns every rule and error text. Also the invoke
// payload, which is split into its members' raw texts.
#include <rapidjson/reader.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "records/records.h"
#include "records/schema.h"

namespace ql::records::detail {

// A RapidJSON input stream over text that need not end in a NUL byte: past
// the end it reads NUL, which the reader takes for the end of its input.
// The reader works on local copies of a stream for speed; a `Tracked` stream
// is never copied, so a handler that holds it sees the current position
// during its callbacks.
template <bool Tracked>
struct TextStream {
    using Ch = char;
    explicit TextStream(std::string_view text) : begin(text.data()), src(text.data()), end(text.data() + text.size()) {}
    Ch Peek() const { return src != end ? *src : '\0'; }
    Ch Take() { return src != end ? *src++ : '\0'; }
    size_t Tell() const { return static_cast<size_t>(src - begin); }
    // Writing is only used by in-place parsing, which is never asked for.
    Ch* PutBegin() {
        assert(false);
        return nullptr;
    }
    void Put(Ch) { assert(false); }
    void Flush() { assert(false); }
    size_t PutEnd(Ch*) {
        assert(false);
        return 0;
    }

    char const* begin;
    char const* src;
    char const* end;
};

}  // namespace ql::records::detail

namespace rapidjson {
template <bool Tracked>
struct StreamTraits<ql::records::detail::TextStream<Tracked>> {
    enum { copyOptimization = Tracked ? 0 : 1 };
};
}  // namespace rapidjson

namespace ql::records {
namespace {

using detail::TextStream;

constexpr size_t kMaxNesting = 128;

// The reader's flags: numbers arrive as their text (the integer rules need
// it), and the reader stops after the one value (trailing text is checked
// here).
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;

bool is_json_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Strings must be UTF-8 without surrogates, whether they came as bytes or
// as "\uDC00" style escapes (which the tokenizer passes through). Checked
// here rather than by the tokenizer because nearly every string is ASCII,
// which one pass of OR-ing words settles.
inline bool is_well_formed_text(char const* text, size_t length) {
    uint64_t high_bits = 0;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t block;
        std::memcpy(&block, text + at, sizeof block);
        high_bits |= block;
    }
    for (; at < length; ++at) high_bits |= static_cast<unsigned char>(text[at]);
    if ((high_bits & 0x8080808080808080u) == 0) return true;
    return is_valid_utf8(std::string_view(text, length));
}

// Keys are short: a plain loop beats a call to memcmp.
bool same_key(std::string_view known, std::string_view key) {
    if (known.size() != key.size()) return false;
    for (size_t at = 0; at < key.size(); ++at) {
        if (known[at] != key[at]) return false;
    }
    return true;
}

std::string_view expected_text(Type const& type) {
    switch (type.kind) {
        case Kind::String:
        case Kind::OptionalString:
            return "a string";
        case Kind::U64:
        case Kind::OptionalU64:
            return "u64";
        case Kind::U32:
            return "u32";
        case Kind::Float:
        case Kind::OptionalFloat:
            return "f64";
        case Kind::Boolean:
            return "a boolean";
        case Kind::List:
            return "a sequence";
        case Kind::Record:
            return type.record->expected;
    }
    return "a value";
}

bool is_integer_text(std::string_view number) {
    return number.find_first_of(".eE") == std::string_view::npos;
}

std::string describe_number(std::string_view number) {
    return (is_integer_text(number) ? "integer `" : "floating point `") + std::string(number) + "`";
}

// RapidJSON refuses a few well-formed numbers while it tokenizes: one whose
// value lies beyond a double's range ("1e400", an integer of 309 digits) and
// some that do not ("0e400"), even where the record skips the value. The
// field rules want every well-formed number judged by the field that takes
// it, so such an input is read again with each number blanked to "0" and
// blanks of the same length (positions stay where they were); the handler
// then takes the numbers' own texts, in order.
struct BlankedNumbers {
    std::string text;
    std::vector<std::string_view> originals;  // slices of the original input
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The length of the JSON number at `at`, or 0 when there is none in full.
size_t json_number_length(std::string_view text, size_t at) {
    size_t i = at;
    auto digits = [&] {
        size_t first = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i > first;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0')
        ++i;
    else if (!digits())
        return 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return 0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return 0;
    }
    return i - at;
}

BlankedNumbers blank_numbers(std::string_view json) {
    BlankedNumbers blanked{std::string(json), {}};
    bool in_string = false;
    for (size_t at = 0; at < json.size();) {
        char const c = json[at];
        if (in_string) {
            if (c == '\\')
                ++at;
            else if (c == '"')
                in_string = false;
            ++at;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++at;
            continue;
        }
        size_t const length = (c == '-' || is_digit(c)) ? json_number_length(json, at) : 0;
        if (length == 0) {
            ++at;
            continue;
        }
        blanked.originals.push_back(json.substr(at, length));
        blanked.text[at] = '0';
        std::fill_n(blanked.text.begin() + static_cast<std::ptrdiff_t>(at + 1), length - 1, ' ');
        at += length;
    }
    return blanked;
}

// Hands a handler each number's own text: the reader's, or on a second
// reading of blanked input the original in the same order.
class NumberTexts {
public:
    void use_originals(std::vector<std::string_view> const& originals) { originals_ = &originals; }
    std::string_view next(char const* text, size_t length) {
        if (originals_ && next_ < originals_->size()) return (*originals_)[next_++];
        return {text, length};
    }

private:
    std::vector<std::string_view> const* originals_ = nullptr;
    size_t next_ = 0;
};

// Walks the field tables as the reader reports tokens. A callback that
// returns false stops the reader; `failure_` then says why.
class RecordHandler {
public:
    RecordHandler(Schema const& schema, void* record) : root_type_{Kind::Record, &schema}, root_(record) {}

    std::string const& failure_text() const { return failure_; }
    // A failed number is reported at its start; its length puts the position
    // after it, like every other token.
    size_t failure_extra() const { return failure_extra_; }
    NumberTexts& numbers() { return numbers_; }

    bool Null() {
        if (skip_depth_ > 0) return true;
        Slot slot = take_slot();
        if (!slot.type) return true;
        switch (slot.type->kind) {
            case Kind::OptionalString:
                static_cast<std::optional<std::string>*>(slot.place)->reset();
                return true;
            case Kind::OptionalU64:
                static_cast<std::optional<uint64_t>*>(slot.place)->reset();
                return true;
            case Kind::OptionalFloat:
                static_cast<std::optional<double>*>(slot.place)->reset();
                return true;
            default:
                return type_error("null", *slot.type);
        }
    }

    bool Bool(bool value) {
        if (skip_depth_ > 0) return true;
        Slot slot = take_slot();
        if (!slot.type) return true;
        if (slot.type->kind != Kind::Boolean)
            return type_error(value ? "boolean `true`" : "boolean `false`", *slot.type);
        *static_cast<bool*>(slot.place) = value;
        return true;
    }

    // Never called: numbers arrive as text (kParseNumbersAsStringsFlag).
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }

    bool RawNumber(char const* text, rapidjson::SizeType length, bool) {
        std::string_view number = numbers_.next(text, length);
        if (skip_depth_ > 0) return true;
        Slot slot = take_slot();
        if (!slot.type) return true;
        bool ok = read_number(number, *slot.type, slot.place);
        if (!ok) failure_extra_ = number.size();
        return ok;
    }

    bool String(char const* text, rapidjson::SizeType length, bool) {
        if (!is_well_formed_text(text, length)) return fail("invalid unicode code point");
        if (skip_depth_ > 0) return true;
        Slot slot = take_slot();
        if (!slot.type) return true;
        switch (slot.type->kind) {
            case Kind::String:
                static_cast<std::string*>(slot.place)->assign(text, length);
                return true;
            case Kind::OptionalString:
                static_cast<std::optional<std::string>*>(slot.place)->emplace(text, length);
                return true;
            default:
                return type_error("string " + write_string({text, length}), *slot.type);
        }
    }

    bool StartObject() {
        if (!enter()) return false;
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        Slot slot = take_slot();
        if (!slot.type) {
            skip_depth_ = 1;
            return true;
        }
        if (slot.type->kind != Kind::Record) return type_error("map", *slot.type);
        frames_[depth_++] = Frame{slot.type, slot.place};
        return true;
    }

    bool Key(char const* text, rapidjson::SizeType length, bool) {
        if (skip_depth_ > 0) return well_formed(text, length);
        Frame& frame = frames_[depth_ - 1];
        auto fields = frame.type->record->fields;
        std::string_view key(text, length);
        // Keys mostly come in table order: try the one after the last first.
        size_t guess = frame.next_guess < fields.size() ? frame.next_guess : 0;
        for (size_t tried = 0; tried < fields.size(); ++tried) {
            size_t index = tried == 0 ? guess : tried - 1 + (tried - 1 >= guess);
            if (!same_key(fields[index].key, key)) continue;
            uint64_t bit = uint64_t{1} << index;
            if (frame.seen & bit) return fail("duplicate field `" + std::string(key) + "`");
            frame.seen |= bit;
            frame.pending = static_cast<int>(index);
            frame.next_guess = index + 1;
            return true;
        }
        // A known key is plain ASCII; only others need the check.
        frame.pending = kSkipValue;
        return well_formed(text, length);
    }

    bool EndObject(rapidjson::SizeType) {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        Frame& frame = frames_[--depth_];
        auto fields = frame.type->record->fields;
        for (size_t index = 0; index < fields.size(); ++index) {
            if (fields[index].presence == Presence::Required && !(frame.seen & (uint64_t{1} << index)))
                return fail("missing field `" + std::string(fields[index].key) + "`");
        }
        return true;
    }

    bool StartArray() {
        if (!enter()) return false;
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        Slot slot = take_slot();
        if (!slot.type) {
            skip_depth_ = 1;
            return true;
        }
        if (slot.type->kind != Kind::List) return type_error("sequence", *slot.type);
        frames_[depth_++] = Frame{slot.type, slot.place};
        return true;
    }

    bool EndArray(rapidjson::SizeType) {
        if (skip_depth_ > 0)
            --skip_depth_;
        else
            --depth_;
        return true;
    }

private:
    static constexpr int kNoKey = -1;
    static constexpr int kSkipValue = -2;

    // An open record or list being filled.
    struct Frame {
        Type const* type = nullptr;
        void* place = nullptr;
        uint64_t seen = 0;      // records: the fields read so far, by index
        int pending = kNoKey;   // records: the field whose value comes next
        size_t next_guess = 0;  // records: the field the next key most likely names
    };

    // Where the next value goes; no type: the value is skipped.
    struct Slot {
        Type const* type = nullptr;
        void* place = nullptr;
    };

    Slot take_slot() {
        if (depth_ == 0) return {&root_type_, root_};
        Frame& frame = frames_[depth_ - 1];
        if (frame.type->kind == Kind::List) return {frame.type->element, frame.type->append(frame.place)};
        int index = frame.pending;
        frame.pending = kNoKey;
        if (index < 0) return {};
        Field const& field = frame.type->record->fields[static_cast<size_t>(index)];
        return {field.type, field.member(frame.place)};
    }

    bool enter() {
        if (depth_ + skip_depth_ >= kMaxNesting) return fail("recursion limit exceeded");
        return true;
    }

    bool fail(std::string text) {
        failure_ = std::move(text);
        return false;
    }

    bool well_formed(char const* text, size_t length) {
        return is_well_formed_text(text, length) || fail("invalid unicode code point");
    }

    bool type_error(std::string_view found, Type const& wanted) {
        return fail("invalid type: " + std::string(found) + ", expected " + std::string(expected_text(wanted)));
    }

    bool read_number(std::string_view number, Type const& type, void* place) {
        switch (type.kind) {
            case Kind::U64: {
                auto value = read_unsigned(number, std::numeric_limits<uint64_t>::max(), type);
                if (value) *static_cast<uint64_t*>(place) = *value;
                return value.has_value();
            }
            case Kind::OptionalU64: {
                auto value = read_unsigned(number, std::numeric_limits<uint64_t>::max(), type);
                if (value) *static_cast<std::optional<uint64_t>*>(place) = *value;
                return value.has_value();
            }
            case Kind::U32: {
                auto value = read_unsigned(number, std::numeric_limits<uint32_t>::max(), type);
                if (value) *static_cast<uint32_t*>(place) = static_cast<uint32_t>(*value);
                return value.has_value();
            }
            case Kind::Float: {
                auto value = read_float(number);
                if (value) *static_cast<double*>(place) = *value;
                return value.has_value();
            }
            case Kind::OptionalFloat: {
                auto value = read_float(number);
                if (value) *static_cast<std::optional<double>*>(place) = *value;
                return value.has_value();
            }
            default:
                return type_error(describe_number(number), type);
        }
    }

    // An unsigned integer: no fraction, no exponent, no minus sign (not even
    // on "-0"), at most `max`.
    std::optional<uint64_t> read_unsigned(std::string_view number, uint64_t max, Type const& type) {
        if (!is_integer_text(number)) {
            type_error(describe_number(number), type);
            return std::nullopt;
        }
        uint64_t value = 0;
        auto [end, status] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (status != std::errc() || end != number.data() + number.size() || value > max) {
            fail("invalid value: " + describe_number(number) + ", expected " + std::string(expected_text(type)));
            return std::nullopt;
        }
        return value;
    }

    // Any JSON number; one too large for a double fails, one too small to
    // tell from zero reads as zero (or the nearest subnormal).
    std::optional<double> read_float(std::string_view number) {
        double value = 0;
        auto [end, status] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (status == std::errc::result_out_of_range) {
            // from_chars does not say which way it overflowed; strtod does.
            std::string copy(number);
            value = std::strtod(copy.c_str(), nullptr);
            status = std::isinf(value) ? std::errc::result_out_of_range : std::errc();
            end = number.data() + number.size();
        }
        if (status != std::errc() || end != number.data() + number.size()) {
            fail("number out of range");
            return std::nullopt;
        }
        return value;
    }

    Type root_type_;
    void* root_;
    NumberTexts numbers_;
    Frame frames_[kMaxNesting];
    size_t depth_ = 0;       // open records and lists
    size_t skip_depth_ = 0;  // open objects and arrays inside a skipped value
    std::string failure_;
    size_t failure_extra_ = 0;
};

// The text of a syntax error the reader found at `offset`.
std::string syntax_error_text(rapidjson::ParseErrorCode code, std::string_view json, size_t offset) {
    bool at_end = offset >= json.size();
    char found = at_end ? '\0' : json[offset];
    auto after_comma = [&] {
        size_t at = std::min(offset, json.size());
        while (at > 0 && is_json_white_space(json[at - 1])) --at;
        return at > 0 && json[at - 1] == ',';
    };
    constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";
    switch (code) {
        case rapidjson::kParseErrorDocumentEmpty:
            return "EOF while parsing a value";
        case rapidjson::kParseErrorObjectMissName:
            if (at_end) return "EOF while parsing an object";
            return found == '}' && after_comma() ? "trailing comma" : "key must be a string";
        case rapidjson::kParseErrorObjectMissColon:
            return at_end ? "EOF while parsing an object" : "expected `:`";
        case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
            return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
        case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
            return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
        case rapidjson::kParseErrorValueInvalid:
            if (at_end) return "EOF while parsing a value";
            if (found == ']' && after_comma()) return "trailing comma";
            // The reader stops inside "true", "false" or "null" at the first
            // letter that does not fit.
            if (offset > 0 && std::string_view("truefalsn").find(json[offset - 1]) != std::string_view::npos)
                return "expected ident";
            if (offset > 0 && json[offset - 1] == '-') return "invalid number";
            return "expected value";
        case rapidjson::kParseErrorNumberMissFraction:
        case rapidjson::kParseErrorNumberMissExponent:
            return at_end ? "EOF while parsing a value" : "invalid number";
        case rapidjson::kParseErrorNumberTooBig:
            return "number out of range";
        case rapidjson::kParseErrorStringMissQuotationMark:
            return at_end ? "EOF while parsing a string" : std::string(kControl);
        case rapidjson::kParseErrorStringEscapeInvalid:
            if (found == '\\') return offset + 1 >= json.size() ? "EOF while parsing a string" : "invalid escape";
            return std::string(kControl);
        case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
            return offset + 6 > json.size() ? "EOF while parsing a string" : "invalid escape";
        case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
            return "lone leading surrogate in hex escape";
        case rapidjson::kParseErrorStringInvalidEncoding:
            return "invalid unicode code point";
        default:
            return "expected value";
    }
}

// " at line L column C" for the position after `consumed` bytes: the line of
// the last byte read and its column in characters, both counted from 1.
std::string position_text(std::string_view json, size_t consumed) {
    consumed = std::min(consumed, json.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t at = 0; at < consumed; ++at) {
        if (json[at] == '\n') {
            ++line;
            line_start = at + 1;
        }
    }
    size_t column = 0;
    for (size_t at = line_start; at < consumed; ++at) column += (static_cast<unsigned char>(json[at]) & 0xC0) != 0x80;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error located(std::string text, std::string_view json, size_t consumed, Origin origin) {
    if (origin == Origin::Document) text += position_text(json, consumed);
    return error(std::move(text));
}

// The offset of the first character after the value read so far that is
// not JSON white space, or the end.
size_t skip_white_space(std::string_view json, size_t at) {
    while (at < json.size() && is_json_white_space(json[at])) ++at;
    return at;
}

// Reads `json` (or its blanked copy, which the stream then runs over).
// `refused_number` says whether the reader refused a number it could not hold.
template <unsigned Flags, typename Stream, typename Handler>
Result<void> run_reader(std::string_view json, Origin origin, Stream& stream, Handler& handler, bool& refused_number) {
    rapidjson::Reader reader;
    rapidjson::ParseResult result = reader.Parse<Flags>(stream, handler);
    refused_number = result.Code() == rapidjson::kParseErrorNumberTooBig;
    if (result.IsError()) {
        if (result.Code() == rapidjson::kParseErrorTermination)
            return located(handler.failure_text(), json, result.Offset() + handler.failure_extra(), origin);
        size_t offset = result.Offset();
        return located(syntax_error_text(result.Code(), json, offset), json, offset + 1, origin);
    }
    size_t after = skip_white_space(json, stream.Tell());
    if (after < json.size()) return located("trailing characters", json, after + 1, origin);
    return {};
}

}  // namespace

Result<void> read_record(std::string_view json, Origin origin, Schema const& schema, void* record) {
    bool refused_number = false;
    {
        TextStream<false> stream(json);
        RecordHandler handler(schema, record);
        auto outcome = run_reader<kParseFlags>(json, origin, stream, handler, refused_number);
        if (!refused_number || !schema.reset) return outcome;
    }
    schema.reset(record);
    BlankedNumbers const blanked = blank_numbers(json);
    TextStream<false> stream(blanked.text);
    RecordHandler handler(schema, record);
    handler.numbers().use_originals(blanked.originals);
    return run_reader<kParseFlags>(json, origin, stream, handler, refused_number);
}

namespace {

// Splits an invoke payload into its top-level members. The stream is tracked
// so that each member's raw text can be cut out of the payload.
class PayloadHandler {
public:
    struct Member {
        std::string key;
        size_t offset = 0;
        size_t length = 0;
    };

    PayloadHandler(std::string_view json, TextStream<true> const& stream) : json_(json), stream_(stream) {}

    std::string const& failure_text() const { return failure_; }
    size_t failure_extra() const { return failure_extra_; }
    std::vector<Member>& members() { return members_; }
    NumberTexts& numbers() { return numbers_; }

    bool Null() { return scalar("null"); }
    bool Bool(bool value) { return scalar(value ? "boolean `true`" : "boolean `false`"); }
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(char const* text, rapidjson::SizeType length, bool) {
        std::string_view number = numbers_.next(text, length);
        // A blanked number ends where its original does, not after the "0".
        bool ok = scalar(describe_number(number), number.size() - length);
        if (!ok) failure_extra_ = number.size();
        return ok;
    }
    bool String(char const* text, rapidjson::SizeType length, bool) {
        if (!is_well_formed_text(text, length)) return fail("invalid unicode code point");
        return scalar("string " + write_string({text, length}));
    }
    bool StartObject() { return open(); }
    bool StartArray() {
        if (depth_ == 0) return fail("invalid type: sequence, expected a map");
        return open();
    }
    bool Key(char const* text, rapidjson::SizeType length, bool) {
        if (!is_well_formed_text(text, length)) return fail("invalid unicode code point");
        if (depth_ == 1) {
            // The stream stands after the key's closing quote; the value
            // follows the colon.
            size_t at = skip_white_space(json_, stream_.Tell());
            if (at < json_.size() && json_[at] == ':') at = skip_white_space(json_, at + 1);
            members_.push_back({std::string(text, length), at, 0});
        }
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    bool scalar(std::string const& found, size_t extra_length = 0) {
        if (depth_ == 0) return fail("invalid type: " + found + ", expected a map");
        if (depth_ == 1) end_member(extra_length);
        return true;
    }
    bool open() {
        if (depth_ >= kMaxNesting) return fail("recursion limit exceeded");
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 1) end_member();
        return true;
    }
    void end_member(size_t extra_length = 0) {
        Member& member = members_.back();
        member.length = stream_.Tell() + extra_length - member.offset;
    }
    bool fail(std::string text) {
        failure_ = std::move(text);
        return false;
    }

    std::string_view json_;
    TextStream<true> const& stream_;
    size_t depth_ = 0;
    std::vector<Member> members_;
    std::string failure_;
    size_t failure_extra_ = 0;
    NumberTexts numbers_;
};

}  // namespace

Result<Payload> Payload::parse(std::string_view json) {
    Payload payload;
    payload.text_ = std::string(json);
    // Reads the members out of `text`, the payload or its blanked copy (which
    // keeps every position, so members are still cut out of the original).
    auto read_members = [&](std::string_view text, BlankedNumbers const* blanked,
                            bool& refused_number) -> Result<void> {
        TextStream<true> stream(text);
        PayloadHandler handler(text, stream);
        if (blanked) handler.numbers().use_originals(blanked->originals);
        QL_CHECK(run_reader<kParseFlags>(payload.text_, Origin::Argument, stream, handler, refused_number));
        for (auto& member : handler.members())
            payload.members_.push_back({std::move(member.key), member.offset, member.length});
        return {};
    };
    bool refused_number = false;
    auto outcome = read_members(payload.text_, nullptr, refused_number);
    if (!refused_number) {
        QL_CHECK(std::move(outcome));
        return payload;
    }
    BlankedNumbers const blanked = blank_numbers(payload.text_);
    QL_CHECK(read_members(blanked.text, &blanked, refused_number));
    return payload;
}

std::optional<std::string_view> Payload::member(std::string_view key) const {
    for (Member const& member : members_) {
        if (member.key == key) return std::string_view(text_).substr(member.offset, member.length);
    }
    return std::nullopt;
}

}  // namespace ql::records
