// The field tables that drive reading and writing of every JSON record: one
// table per record, in the record's written key order. records.cpp holds the
// tables of the wire records; the settings file defines its own the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/records.h"

namespace ql::records {

// The JSON shape of a value and the C++ type it is held in.
enum class Kind : uint8_t {
    String,          // std::string
    OptionalString,  // std::optional<std::string>; null reads as none
    U64,             // uint64_t
    OptionalU64,     // std::optional<uint64_t>; null reads as none
    U32,             // uint32_t
    Float,           // double; integers accepted
    OptionalFloat,   // std::optional<double>; null reads as none
    Boolean,         // bool
    List,            // std::vector<element>
    Record,          // a struct described by a Schema
};

struct Schema;

struct Type {
    Kind kind;
    Schema const* record = nullptr;  // Kind::Record
    Type const* element = nullptr;   // Kind::List
    // Kind::List: adds a default element and returns it; the count and the
    // element at an index, for writing.
    void* (*append)(void* list) = nullptr;
    size_t (*size)(void const* list) = nullptr;
    void const* (*at)(void const* list, size_t index) = nullptr;
};

// Whether a key must be present when read.
enum class Presence : uint8_t { Required, Optional };
// How an optional value that holds nothing is written. A Boolean "holds
// nothing" when false: OmitKey writes only a true one.
enum class WhenEmpty : uint8_t { WriteNull, OmitKey };

struct Field {
    std::string_view key;
    Type const* type;
    void* (*member)(void* record);  // the member inside a record of the schema
    Presence presence = Presence::Required;
    WhenEmpty when_empty = WhenEmpty::WriteNull;
};

struct Schema {
    std::string_view expected;  // how a type error names it: "struct FileEntry"
    std::span<Field const> fields;
    // Puts a record of the schema back to its defaults, so that a read can
    // start over (see read_record). Needed only where a record is read whole.
    void (*reset)(void* record) = nullptr;
};

template <typename Record>
void reset_record(void* record) {
    *static_cast<Record*>(record) = Record{};
}

// Accessors for building tables: member_of<&FileEntry::name>.
template <typename Class, typename Member>
Class class_of(Member Class::*);

template <auto MemberPointer>
void* member_of(void* record) {
    using Class = decltype(class_of(MemberPointer));
    return &(static_cast<Class*>(record)->*MemberPointer);
}

template <typename Element>
inline constexpr Type list_of(Type const* element) {
    return Type{
        .kind = Kind::List,
        .element = element,
        .append = [](void* list) -> void* { return &static_cast<std::vector<Element>*>(list)->emplace_back(); },
        .size = [](void const* list) { return static_cast<std::vector<Element> const*>(list)->size(); },
        .at = [](void const* list, size_t index) -> void const* {
            return &(*static_cast<std::vector<Element> const*>(list))[index];
        },
    };
}

inline constexpr Type kStringType{Kind::String};
inline constexpr Type kOptionalStringType{Kind::OptionalString};
inline constexpr Type kU64Type{Kind::U64};
inline constexpr Type kOptionalU64Type{Kind::OptionalU64};
inline constexpr Type kU32Type{Kind::U32};
inline constexpr Type kFloatType{Kind::Float};
inline constexpr Type kOptionalFloatType{Kind::OptionalFloat};
inline constexpr Type kBooleanType{Kind::Boolean};

// Reads `json` as one record of `schema` into `record`, which must hold a
// default-constructed record. On failure `record` is left partly filled and
// must not be used.
Result<void> read_record(std::string_view json, Origin origin, Schema const& schema, void* record);

// Appends the compact JSON text of `record` to `out`.
void write_record(std::string& out, Schema const& schema, void const* record);
void write_value(std::string& out, Type const& type, void const* value);

}  // namespace ql::records
