// The program's one typed JSON reader: a document is checked against a description of its records
// while it is parsed, so that errors say "missing field `x`", "duplicate field `x`" or
// "invalid type: …, expected …" with the line and column where they were found. Keys a record
// does not describe are ignored, and so is everything inside them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace util::json_reader {

// any: not checked, nor anything inside. The integer types refuse a number outside their width.
enum class Type { text, u64, record, list, any, boolean, u16, u32, i32, i64 };

// Whether a field must be there, and whether null stands for its absence.
enum class Need { required, optional, nullable };

struct Record;

struct Field {
    std::string_view key;
    Type type;
    Need need = Need::optional;
    const Record* record = nullptr;  // for Type::record, and for a list of records
    Type element = Type::text;       // for Type::list
    std::span<const std::string_view> variants = {};  // for Type::text: the only texts allowed
    std::size_t length = 0;          // for Type::list: exactly this many elements (a tuple), 0 any
};

struct Record {
    std::string_view name;  // how a type error names it: "struct Image"
    std::span<const Field> fields;
    // The record may also come as an array of its fields' values in order; the reader turns it
    // into an object. Values missing at the end count as absent.
    bool positional = false;
};

// What a whole document, or one value, must be.
struct Shape {
    Type type;
    const Record* record = nullptr;
    Type element = Type::text;

    static constexpr Shape of(const Record& r) { return {Type::record, &r}; }
    static constexpr Shape list_of(const Record& r) { return {Type::list, &r, Type::record}; }
    static constexpr Shape anything() { return {Type::any}; }
};

constexpr Field text(std::string_view key, Need need = Need::optional) { return {key, Type::text, need}; }
constexpr Field u64(std::string_view key, Need need = Need::optional) { return {key, Type::u64, need}; }
constexpr Field texts(std::string_view key, Need need = Need::optional) {
    return {key, Type::list, need, nullptr, Type::text};
}
constexpr Field boolean(std::string_view key, Need need = Need::optional) { return {key, Type::boolean, need}; }
constexpr Field number(std::string_view key, Type type, Need need = Need::optional) { return {key, type, need}; }
constexpr Field list_of(std::string_view key, Type element, Need need = Need::optional) {
    return {key, Type::list, need, nullptr, element};
}
constexpr Field any(std::string_view key, Need need = Need::optional) { return {key, Type::any, need}; }
constexpr Field record(std::string_view key, const Record& r, Need need = Need::optional) {
    return {key, Type::record, need, &r};
}
constexpr Field records(std::string_view key, const Record& r, Need need = Need::optional) {
    return {key, Type::list, need, &r, Type::record};
}

struct Failure {
    std::string message;
    std::size_t line = 0;  // 0 when the message carries its own position (a syntax error)
    std::size_t column = 0;

    // "{} at line {} column {}", or the bare message when the line is 0.
    std::string text() const;
};

// How deep arrays and objects may nest in any document read here. Everything that walks a value
// (dump, copy, comparison) recurses once per level, so a deeper document from a client could end
// the process; no document this program reads comes near it.
inline constexpr std::size_t MAX_DEPTH = 100;
// The engine's own files may hold what an older version stored before the bound; reading them
// must not drop every record for one deep value.
inline constexpr std::size_t STORED_DEPTH = 20000;

// Parses `text`, which must have the shape `root`. The value returned fits the description, so
// the getters below can read it without further checks. A document nested deeper than `max_depth`
// fails with "exceeded max depth".
std::expected<nlohmann::json, Failure> read(std::string_view text, Shape root, std::size_t max_depth = MAX_DEPTH);

// Any JSON document, unchecked but for its depth.
std::expected<nlohmann::json, Failure> parse(std::string_view text);

// How a value is named in a type error: "null", "integer `5`", "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& v);

// Members of a checked record; an absent or null member reads as empty.
std::string text_of(const nlohmann::json& record, std::string_view key);
std::uint64_t u64_of(const nlohmann::json& record, std::string_view key);
std::vector<std::string> texts_of(const nlohmann::json& record, std::string_view key);

}  // namespace util::json_reader
