// A typed JSON reader: checks a document against a record schema while it is parsed, so errors
// say "missing field `x`", "duplicate field `x`" or "invalid type: …, expected …" with the line
// and column where they were found.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv_image::typed_json {

enum class Type { text, u64, record, list };

struct Record;

struct Field {
    std::string_view key;
    Type type;
    bool required = false;
    const Record* record = nullptr;  // for Type::record, and for a list of records
    Type element = Type::text;       // for Type::list
    bool null_is_absent = true;      // an optional field may be null
};

struct Record {
    std::string_view name;  // "struct Manifest"
    std::span<const Field> fields;
};

struct Failure {
    std::string message;  // the error itself
    std::size_t line = 0;
    std::size_t column = 0;

    // "{} at line {} column {}", or the bare message when the line is 0.
    std::string text() const;
};

// The document, which must be one `root` record; unknown keys are ignored.
std::expected<nlohmann::json, Failure> parse(std::string_view text, const Record& root);

}  // namespace zarv_image::typed_json
