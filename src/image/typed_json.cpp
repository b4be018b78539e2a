/*
 * Checks JSON against a record schema during the same parse that builds the document, so an error
 * carries the place reached in the text. parse() hands nlohmann's parser two CountingIterators and
 * a Checker as its callback. The iterators advance a shared Position as bytes are taken, while the
 * Checker keeps one frame per open container to know what the next value must be. The first
 * violation throws Abort out through the parser, and parse() turns that, or the library's own
 * exception, into a Failure.
 */
#include "image/typed_json.hpp"

#include <fmt/format.h>
#include <iterator>
#include <set>
#include <vector>

namespace zarv_image::typed_json {

namespace {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// Counts lines and columns of the bytes the parser has taken.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Copies share one Position through the pointer, so the count survives the parser copying its
    // iterators. Advancing two copies over the same bytes would count them twice.
    CountingIterator(const char* p, Position* pos) : p_(p), pos_(pos) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        if (*p_ == '\n') {
            ++pos_->line;
            pos_->column = 0;
        } else {
            ++pos_->column;
        }
        ++p_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto t = *this;
        ++*this;
        return t;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_;
    Position* pos_;
};

// Takes the line and column at the moment of the throw. It does not derive from the library's
// exception type, so parse() can tell a schema error from a syntax error.
struct Abort {
    std::string message;
    std::size_t line, column;
};

std::string describe(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case T::number_float: return fmt::format("floating point `{}`", v.get<double>());
        // dump() adds the quotes and escapes; the replace handler keeps it from throwing on
        // invalid UTF-8 while an error message is being built.
        case T::string: return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case T::array: return "sequence";
        case T::object: return "map";
        default: return "value";
    }
}

// For a record, "record" is its own schema; for a list, it is the schema of the elements and
// "element" is their type.
struct Expect {
    Type type;
    const Record* record = nullptr;
    Type element = Type::text;
    bool nullable = false;
};

class Checker {
public:
    Checker(const Record& root, const Position* pos) : root_(root), pos_(pos) {}

    bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start:
                // The expectation is computed before the push, while the parent is still the top
                // frame. A container of the wrong kind is pushed too, and its contents go
                // unchecked until its end event reports it.
                frames_.push_back(Frame{expect_here(), event == E::array_start, nullptr, {}});
                break;
            case E::key: {
                Frame& f = frames_.back();
                // Cleared first, so that the value of an unknown key is not checked against the
                // field before it.
                f.field = nullptr;
                if (f.array || !f.expect || f.expect->type != Type::record || !f.expect->record) break;
                std::string key = parsed.get<std::string>();
                for (const auto& fld : f.expect->record->fields)
                    if (fld.key == key) f.field = &fld;
                // Only keys in the schema enter "seen", so an unknown key may repeat.
                if (f.field && !f.seen.insert(key).second) fail(fmt::format("duplicate field `{}`", key));
                break;
            }
            case E::object_end:
            case E::array_end: {
                Frame done = std::move(frames_.back());
                frames_.pop_back();
                if (!done.array && done.expect && done.expect->type == Type::record && done.expect->record)
                    for (const auto& fld : done.expect->record->fields)
                        if (fld.required && !done.seen.contains(std::string(fld.key)))
                            fail(fmt::format("missing field `{}`", fld.key));
                // The frame must be popped by now: check() asks what the parent expects of the
                // container that just ended.
                check(parsed);
                break;
            }
            case E::value: check(parsed); break;
        }
        return true;
    }

private:
    struct Frame {
        std::optional<Expect> expect;  // what this container must be; none when unchecked
        bool array;
        const Field* field;            // the known field whose value comes next
        std::set<std::string> seen;
    };

    [[noreturn]] void fail(std::string message) {
        throw Abort{std::move(message), pos_->line, pos_->column};
    }

    // What the value that starts now must be.
    std::optional<Expect> expect_here() const {
        // No open container means this value is the document itself.
        if (frames_.empty()) return Expect{Type::record, &root_};
        const Frame& f = frames_.back();
        if (!f.expect) return std::nullopt;
        if (f.array) {
            if (f.expect->type != Type::list) return std::nullopt;
            // "nullable" stays false here, so a null inside a typed list is an error.
            return Expect{f.expect->element, f.expect->record};
        }
        if (!f.field) return std::nullopt;
        // A null accepted this way stays in the returned document, so callers must expect either a
        // null or no key.
        return Expect{f.field->type, f.field->record, f.field->element, !f.field->required && f.field->null_is_absent};
    }

    std::string expected_text(const Expect& e) const {
        switch (e.type) {
            case Type::text: return "a string";
            case Type::u64: return "u64";
            case Type::record: return std::string(e.record ? e.record->name : "a map");
            case Type::list: return "a sequence";
        }
        return "a value";
    }

    void check(const nlohmann::json& v) {
        auto e = expect_here();
        if (!e) return;
        if (v.is_null() && e->nullable) return;
        bool okay = false;
        switch (e->type) {
            case Type::text: okay = v.is_string(); break;
            case Type::u64:
                // is_number_integer() is also true for unsigned numbers, hence the second test. So
                // 5 passes, -5 is "invalid value: integer `-5`, expected u64", and 1.5 falls
                // through to "invalid type".
                if (v.is_number_integer() && !v.is_number_unsigned())
                    fail(fmt::format("invalid value: {}, expected u64", describe(v)));
                okay = v.is_number_unsigned();
                break;
            case Type::record: okay = v.is_object(); break;
            case Type::list: okay = v.is_array(); break;
        }
        if (!okay) fail(fmt::format("invalid type: {}, expected {}", describe(v), expected_text(*e)));
    }

    const Record& root_;
    const Position* pos_;
    std::vector<Frame> frames_;
};

}  // namespace

std::string Failure::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<nlohmann::json, Failure> parse(std::string_view text, const Record& root) {
    Position pos;
    try {
        Checker checker(root, &pos);
        // std::ref makes the parser call this one checker instead of storing a copy of it and its
        // frame stack.
        return nlohmann::json::parse(CountingIterator(text.data(), &pos),
                                     CountingIterator(text.data() + text.size(), &pos), std::ref(checker));
    } catch (const Abort& a) {
        return std::unexpected(Failure{a.message, a.line, a.column});
    } catch (const nlohmann::json::exception& e) {
        std::string_view what = e.what();
        // Cuts the library's tag: "[json.exception.parse_error.101] parse error…" becomes "parse
        // error…". Text without that tag is kept whole.
        if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        return std::unexpected(Failure{std::string(what), pos.line, pos.column});
    }
}

}  // namespace zarv_image::typed_json
