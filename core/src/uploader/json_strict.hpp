// Strict decoding of server replies: one JSON value and nothing but white space after it, no
// key twice in any object. A reply record is decoded by its table of fields: keys the table
// does not name are ignored; a field whose member is optional may be missing or null, any
// other must be present with its type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvarin::json_strict {

// The parsed value, or none for text that breaks the rule above.
std::optional<nlohmann::json> parse(std::string_view text);

// One value into its member; `value` is null when the key is missing. False when the value
// breaks the member's rule.
bool read_value(const nlohmann::json* value, std::string& out);
bool read_value(const nlohmann::json* value, std::optional<std::string>& out);
bool read_value(const nlohmann::json* value, std::int64_t& out);
bool read_value(const nlohmann::json* value, std::optional<std::int64_t>& out);

// One row of a record's table: the key and how its value reaches the record.
template <class Record>
struct Field {
    std::string_view key;
    bool (*read)(const nlohmann::json* value, Record& out);
};

// Reads `object` into `out` by `fields`; false for anything but an object, or a field that
// breaks its rule.
template <class Record>
bool read_record(const nlohmann::json& object, std::span<const Field<Record>> fields, Record& out) {
    if (!object.is_object()) return false;
    for (const auto& f : fields) {
        const auto it = object.find(f.key);
        if (!f.read(it == object.end() ? nullptr : &*it, out)) return false;
    }
    return true;
}

// The whole reply text as one record, or none.
template <class Record, std::size_t N>
std::optional<Record> decode(std::string_view text, const Field<Record> (&fields)[N]) {
    auto value = parse(text);
    if (!value) return std::nullopt;
    Record out{};
    if (!read_record(*value, std::span<const Field<Record>>(fields), out)) return std::nullopt;
    return out;
}

namespace detail {
template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
    using Record = C;
    using Value = V;
};
}  // namespace detail

// A field read into the member `M` by its type's rule.
template <auto M>
constexpr Field<typename detail::MemberOf<decltype(M)>::Record> field(std::string_view key) {
    using Record = typename detail::MemberOf<decltype(M)>::Record;
    return {key,
            [](const nlohmann::json* value, Record& out) { return read_value(value, out.*M); }};
}

// An optional nested record in the member `M` (a std::optional), read by its own table.
template <auto M, const auto& Fields>
constexpr Field<typename detail::MemberOf<decltype(M)>::Record> record_field(std::string_view key) {
    using Record = typename detail::MemberOf<decltype(M)>::Record;
    using Nested = typename detail::MemberOf<decltype(M)>::Value::value_type;
    return {key, [](const nlohmann::json* value, Record& out) {
                auto& member = out.*M;
                member.reset();
                if (!value || value->is_null()) return true;
                Nested nested{};
                if (!read_record(*value, std::span<const Field<Nested>>(Fields), nested))
                    return false;
                member = std::move(nested);
                return true;
            }};
}

}  // namespace kelvarin::json_strict
