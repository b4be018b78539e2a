/*
 * Parses JSON text with nlohmann and checks it against a Shape in the same pass. read() feeds the
 * parser through CountingIterator, which notes in a shared Position how far it has got, and passes
 * it a Checker as callback. The Checker keeps one Frame per open container and derives from the
 * innermost what the next value must be. The first mismatch throws an Abort, which read() turns
 * into a Failure with its place. The getters at the end give an empty result where a member does
 * not fit.
 */
#include "util/json_reader.hpp"

#include <fmt/format.h>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

namespace util::json_reader {

namespace {

// Once taken, the first byte of a line stands at column 1; a line feed itself leaves column 0 of
// the next line.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    // Where the parser stood one byte earlier: a number ends only when the byte after it has
    // been taken, so an error about a number is placed here unless the input ended with it.
    std::size_t before_line = 1;
    std::size_t before_column = 0;
    bool eof_read = false;  // the parser asked for a byte past the end
};

// Counts lines and columns of the bytes the parser has taken.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The parser works on copies of the iterator, so the counts live behind a pointer they share;
    // the Position must outlive them.
    CountingIterator(const char* p, Position* pos) : p_(p), pos_(pos) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        pos_->before_line = pos_->line;
        pos_->before_column = pos_->column;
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
        auto old = *this;
        ++*this;
        return old;
    }
    // nlohmann compares with the end before each byte it takes.
    bool operator==(const CountingIterator& o) const {
        if (p_ != o.p_) return false;
        // Meeting the end takes no byte, so line and column still name the last one; fail() relies
        // on this.
        pos_->eof_read = true;
        return true;
    }

private:
    const char* p_;
    Position* pos_;
};

// Thrown from inside the parser callback and caught in read(): the way to stop nlohmann midway.
struct Abort {
    Failure failure;
};

// A checked document root or list element keeps the defaults below, so null is refused there.
struct Expect {
    Shape shape;
    bool nullable = false;
    const Field* field = nullptr;  // the field this value is, when it is one
};

class Checker {
public:
    Checker(Shape root, const Position* pos, std::size_t max_depth) : root_(root), pos_(pos), max_depth_(max_depth) {}

    bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start:
                // With a limit of 100 the 100th nested container is accepted and the 101st fails.
                // Unchecked containers get frames too, so the limit also holds inside ignored
                // keys.
                if (frames_.size() >= max_depth_) fail("exceeded max depth");
                frames_.push_back(Frame{expect_here(), event == E::array_start, nullptr, {}, 0});
                break;
            case E::key: {
                Frame& f = frames_.back();
                // Cleared first, or the value of an undescribed key would be checked against the
                // previous key's field.
                f.field = nullptr;
                const Record* r = record_of(f);
                if (!r) break;
                std::string key = parsed.get<std::string>();
                for (const auto& fld : r->fields)
                    if (fld.key == key) f.field = &fld;
                // Only described keys are remembered, so a repeated unknown key passes.
                if (f.field && !f.seen.insert(key).second) fail(fmt::format("duplicate field `{}`", key));
                break;
            }
            case E::object_end:
            case E::array_end: {
                // Popped before check() runs: the closed container is itself a value, to be
                // measured against its parent's expectation and counted in its parent's index.
                Frame done = std::move(frames_.back());
                frames_.pop_back();
                // Presence is judged by key alone; the values were checked as they arrived.
                if (const Record* r = record_of(done))
                    for (const auto& fld : r->fields)
                        if (fld.need == Need::required && !done.seen.contains(std::string(fld.key)))
                            fail(fmt::format("missing field `{}`", fld.key));
                // Values are matched to fields by place. With three fields of which only the first
                // is required, `[5]` becomes an object with one key, while `[]` and an array of
                // four values fail.
                if (const Record* r = positional_of(done)) {
                    std::size_t n = parsed.size();
                    bool short_of_required = false;
                    for (std::size_t i = n; i < r->fields.size(); ++i)
                        if (r->fields[i].need == Need::required) short_of_required = true;
                    if (short_of_required || n > r->fields.size())
                        fail(fmt::format("invalid length {}, expected {} with {} elements", n, r->name, r->fields.size()));
                    nlohmann::json object = nlohmann::json::object();
                    for (std::size_t i = 0; i < n; ++i) object[std::string(r->fields[i].key)] = std::move(parsed[i]);
                    parsed = std::move(object);
                }
                if (done.array && done.expect && done.expect->field && done.expect->field->length != 0 &&
                    parsed.size() != done.expect->field->length)
                    fail(fmt::format("invalid length {}, expected a tuple of size {}", parsed.size(),
                                     done.expect->field->length));
                check(parsed);
                break;
            }
            case E::value: check(parsed); break;
        }
        return true;
    }

private:
    // An object uses field and seen, an array uses index; the rest keep their initial values.
    struct Frame {
        std::optional<Expect> expect;  // what this container must be; none when unchecked
        bool array;
        const Field* field;  // the described field whose value comes next
        std::set<std::string> seen;
        std::size_t index;  // values finished so far, in an array
    };

    static const Record* positional_of(const Frame& f) {
        if (!f.array || !f.expect || f.expect->shape.type != Type::record || !f.expect->shape.record) return nullptr;
        return f.expect->shape.record->positional ? f.expect->shape.record : nullptr;
    }

    static const Record* record_of(const Frame& f) {
        if (f.array || !f.expect || f.expect->shape.type != Type::record) return nullptr;
        return f.expect->shape.record;
    }

    // Throws at the parser's place, or one byte earlier for a number. In `[70000]` read as a list
    // of u16, the number ends when `]` is taken: column is then 7 and before_column 6, so 6 is
    // reported.
    [[noreturn]] void fail(std::string message, bool number = false) {
        if (number && !pos_->eof_read) throw Abort{Failure{std::move(message), pos_->before_line, pos_->before_column}};
        throw Abort{Failure{std::move(message), pos_->line, pos_->column}};
    }

    // What the value that starts or ends now must be.
    std::optional<Expect> expect_here() const {
        // An unchecked root gives no expectation, so no frame below it has one and only the depth
        // is still enforced.
        if (frames_.empty()) return root_.type == Type::any ? std::nullopt : std::optional(Expect{root_});
        const Frame& f = frames_.back();
        if (!f.expect) return std::nullopt;
        if (f.array) {
            if (const Record* r = positional_of(f)) {
                // Surplus values go unchecked here; the closing bracket then reports the length.
                if (f.index >= r->fields.size()) return std::nullopt;
                return of_field(r->fields[f.index]);
            }
            // An array standing where something else belongs leaves its elements unchecked;
            // check() reports it when it closes.
            if (f.expect->shape.type != Type::list || f.expect->shape.element == Type::any) return std::nullopt;
            return Expect{Shape{f.expect->shape.element, f.expect->shape.record}};
        }
        if (!f.field) return std::nullopt;
        return of_field(*f.field);
    }

    static std::optional<Expect> of_field(const Field& fld) {
        if (fld.type == Type::any) return std::nullopt;
        return Expect{Shape{fld.type, fld.record, fld.element}, fld.need == Need::nullable, &fld};
    }

    static std::string expected_text(const Shape& s) {
        switch (s.type) {
            case Type::text: return "a string";
            case Type::u64: return "u64";
            case Type::record: return std::string(s.record ? s.record->name : "a map");
            case Type::list: return "a sequence";
            case Type::boolean: return "a boolean";
            case Type::u16: return "u16";
            case Type::u32: return "u32";
            case Type::i32: return "i32";
            case Type::i64: return "i64";
            case Type::any: break;
        }
        return "a value";
    }

    // The index moves only after the value has passed, so until then, even while a nested
    // container is open, it names the current value's place.
    void check(const nlohmann::json& v) {
        check_value(v);
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    }

    // Whether an integer fits the type; nothing when the type is not an integer type.
    static std::optional<bool> fits(Type t, const nlohmann::json& v) {
        std::int64_t lo = 0;
        std::uint64_t hi = 0;
        switch (t) {
            case Type::u16: hi = 0xffff; break;
            case Type::u32: hi = 0xffffffff; break;
            case Type::i32: lo = INT32_MIN; hi = INT32_MAX; break;
            case Type::i64: lo = INT64_MIN; hi = INT64_MAX; break;
            // u64 lands here too; check_value() handles it.
            default: return std::nullopt;
        }
        // The parser stores an integer without a minus sign as unsigned and one with it as signed,
        // so one bound is enough for each: for u16, 70000 exceeds 65535 and -1 is below 0.
        if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= hi;
        return v.get<std::int64_t>() >= lo;
    }

    void check_value(const nlohmann::json& v) {
        auto e = expect_here();
        if (!e) return;
        if (v.is_null() && e->nullable) return;
        // Integers too large for 64 bits arrive as floating point, miss this branch and end as an
        // invalid type below.
        if (v.is_number_integer()) {
            if (auto ok = fits(e->shape.type, v)) {
                if (!*ok) fail(fmt::format("invalid value: {}, expected {}", describe(v), expected_text(e->shape)), true);
                return;
            }
        }
        if (e->shape.type == Type::text && v.is_string() && e->field && !e->field->variants.empty()) {
            const auto& s = v.get_ref<const std::string&>();
            for (auto name : e->field->variants)
                if (name == s) return;
            std::string names;
            for (auto name : e->field->variants) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", name);
            fail(fmt::format("unknown variant `{}`, expected one of {}", s, names));
        }
        bool okay = false;
        switch (e->shape.type) {
            case Type::text: okay = v.is_string(); break;
            case Type::u64:
                if (v.is_number_integer() && !v.is_number_unsigned())
                    fail(fmt::format("invalid value: {}, expected u64", describe(v)), true);
                okay = v.is_number_unsigned();
                break;
            case Type::record: okay = v.is_object(); break;
            case Type::list: okay = v.is_array(); break;
            case Type::boolean: okay = v.is_boolean(); break;
            case Type::any: okay = true; break;
            default: okay = false; break;  // an integer type given something else
        }
        // Only a number's end is found by taking the byte after it; other values end on their own
        // last byte.
        if (!okay) fail(fmt::format("invalid type: {}, expected {}", describe(v), expected_text(e->shape)), v.is_number());
    }

    Shape root_;
    const Position* pos_;
    std::size_t max_depth_;
    std::vector<Frame> frames_;
};

// The pointer leads into `record`, so use it only while that stays unchanged. A value that is not
// an object simply has no members.
const nlohmann::json* member(const nlohmann::json& record, std::string_view key) {
    if (!record.is_object()) return nullptr;
    auto it = record.find(std::string(key));
    return it == record.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::string describe(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case T::number_float: return fmt::format("floating point `{}`", v.get<double>());
        // dump() adds the quotes and escapes; with this handler bytes that are not UTF-8 are
        // replaced, where the default would throw.
        case T::string: return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case T::array: return "sequence";
        case T::object: return "map";
        default: return "value";
    }
}

std::string Failure::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<nlohmann::json, Failure> read(std::string_view text, Shape root, std::size_t max_depth) {
    Position pos;
    try {
        Checker checker(root, &pos, max_depth);
        // An Abort thrown in the Checker passes through parse() to the catch below.
        return nlohmann::json::parse(CountingIterator(text.data(), &pos),
                                     CountingIterator(text.data() + text.size(), &pos), std::ref(checker));
    } catch (const Abort& a) {
        return std::unexpected(a.failure);
    } catch (const nlohmann::json::exception& e) {
        // nlohmann's own text already names the line and column; only its "[json.exception…] "
        // prefix is dropped.
        std::string_view what = e.what();
        if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        return std::unexpected(Failure{std::string(what)});
    }
}

std::expected<nlohmann::json, Failure> parse(std::string_view text) { return read(text, Shape::anything()); }

std::string text_of(const nlohmann::json& record, std::string_view key) {
    const auto* v = member(record, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Negative and fractional numbers also read as 0, so 0 does not prove the member absent.
std::uint64_t u64_of(const nlohmann::json& record, std::string_view key) {
    const auto* v = member(record, key);
    return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

// Elements that are not strings are skipped, so positions may differ from the array's.
std::vector<std::string> texts_of(const nlohmann::json& record, std::string_view key) {
    std::vector<std::string> out;
    if (const auto* v = member(record, key); v && v->is_array())
        for (const auto& e : *v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

}  // namespace util::json_reader
