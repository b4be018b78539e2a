// A stored JSON record described once. The list of its members (key, C++ member, whether it
// must be there) gives the typed reader's description, the compact writer and the decoder, so
// the three cannot disagree. A member's C++ type gives its JSON form:
//   std::string: a string · bool · the integer types, their width checked · nlohmann::json:
//   anything · std::vector or std::deque: a list of its element's form · std::pair: a list of
//   exactly two · std::optional: its value or null · an enum with Names: one of its names ·
//   a record with Fields: nested · a record with Opaque: one that reads and writes itself.
//
// Include it only where records are described; it is all templates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace util::json_record {

namespace jr = util::json_reader;

template <class R, class M>
struct Member {
    std::string_view key;
    M R::*ptr;
    jr::Need need = jr::Need::optional;
    bool when_set = false;  // written only when it differs from its default
};

template <class R, class M>
constexpr Member<R, M> required(std::string_view key, M R::*ptr) {
    return {key, ptr, jr::Need::required};
}
template <class R, class M>
constexpr Member<R, M> optional(std::string_view key, M R::*ptr) {
    return {key, ptr};
}
template <class R, class M>
constexpr Member<R, M> when_set(std::string_view key, M R::*ptr) {
    return {key, ptr, jr::Need::optional, true};
}

// Specialised for each described record: `name`, how a type error names it ("struct Spec"),
// and `members`, a tuple of the members above in their order (the positional form's order).
template <class T>
struct Fields;
// Specialised for a record of another module that reads and writes itself: `record`, its
// reader's description; `write(out, value)`; `decode(value)`, from a checked value, nothing
// when it cannot be read.
template <class T>
struct Opaque;
// Specialised for an enum stored as text: `names`, indexed by the enum's value.
template <class T>
struct Names;

// A type is asked whether it is SelfDescribed before whether it is Described, so that a
// record of another module is never looked up in a file that does not describe it.
template <class T>
concept Described = requires { Fields<T>::members; };
template <class T>
concept SelfDescribed = requires { Opaque<T>::record; };
template <class T>
concept Named = requires { Names<T>::names; };

namespace detail {

template <class T>
struct optional_of {
    using type = void;
};
template <class T>
struct optional_of<std::optional<T>> {
    using type = T;
};
template <class T>
struct element_of {
    using type = void;
};
template <class T>
struct element_of<std::vector<T>> {
    using type = T;
};
template <class T>
struct element_of<std::deque<T>> {
    using type = T;
};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
concept Optional = !std::is_void_v<typename optional_of<T>::type>;
template <class T>
concept Sequence = !std::is_void_v<typename element_of<T>::type>;
template <class T>
concept Pair = is_pair<T>::value;
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
constexpr jr::Type type_of() {
    if constexpr (std::is_same_v<T, std::string> || Named<T>) return jr::Type::text;
    else if constexpr (std::is_same_v<T, bool>) return jr::Type::boolean;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return jr::Type::u64;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return jr::Type::u32;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return jr::Type::u16;
    else if constexpr (std::is_same_v<T, std::int32_t>) return jr::Type::i32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return jr::Type::i64;
    else if constexpr (std::is_same_v<T, nlohmann::json>) return jr::Type::any;
    else if constexpr (SelfDescribed<T>) return jr::Type::record;
    else if constexpr (Described<T>) return jr::Type::record;
    else if constexpr (Sequence<T> || Pair<T>) return jr::Type::list;
    else static_assert(!sizeof(T), "no JSON form for this member type");
}

template <class T>
constexpr const jr::Record* record_of();

template <class R, class M>
constexpr jr::Field field_of(const Member<R, M>& m) {
    if constexpr (Optional<M>) {
        jr::Field f = field_of(Member<R, typename optional_of<M>::type>{m.key, nullptr});
        f.need = jr::Need::nullable;
        return f;
    } else {
        jr::Field f{m.key, type_of<M>(), m.need};
        if constexpr (Sequence<M>) {
            using E = typename element_of<M>::type;
            f.element = type_of<E>();
            f.record = record_of<E>();
        } else if constexpr (Pair<M>) {
            static_assert(std::is_same_v<typename M::first_type, typename M::second_type>);
            f.element = type_of<typename M::first_type>();
            f.length = 2;
        } else {
            f.record = record_of<M>();
        }
        if constexpr (Named<M>) f.variants = Names<M>::names;
        return f;
    }
}

template <class T>
constexpr auto reader_fields() {
    return std::apply([](const auto&... m) { return std::array<jr::Field, sizeof...(m)>{field_of(m)...}; },
                      Fields<T>::members);
}

}  // namespace detail

// The reader's description of a described record; it may also come in the positional form.
template <class T>
inline constexpr auto FIELDS = detail::reader_fields<T>();
template <class T>
inline constexpr jr::Record RECORD{Fields<T>::name, FIELDS<T>, true};

template <class T>
constexpr const jr::Record* detail::record_of() {
    if constexpr (SelfDescribed<T>) return Opaque<T>::record;
    else if constexpr (Described<T>) return &RECORD<T>;
    else return nullptr;
}

// ---- the writer: every member in order (but the unset `when_set` ones), no spaces

inline void write_text(std::string& out, std::string_view s) {
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
void write(std::string& out, const T& record);

template <class T>
void write_value(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) write_text(out, v);
    else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
    else if constexpr (detail::Integer<T>) out += fmt::format("{}", v);
    else if constexpr (std::is_same_v<T, nlohmann::json>)
        out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    else if constexpr (Named<T>) write_text(out, Names<T>::names[static_cast<std::size_t>(v)]);
    else if constexpr (detail::Optional<T>) {
        if (v) write_value(out, *v);
        else out += "null";
    } else if constexpr (SelfDescribed<T>) Opaque<T>::write(out, v);
    else if constexpr (Described<T>) write(out, v);
    else if constexpr (detail::Pair<T>) {
        out += '[';
        write_value(out, v.first);
        out += ',';
        write_value(out, v.second);
        out += ']';
    } else {
        static_assert(detail::Sequence<T>, "no JSON form for this member type");
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            write_value(out, e);
        }
        out += ']';
    }
}

template <class T>
void write(std::string& out, const T& record) {
    out += '{';
    bool first = true;
    auto one = [&](const auto& m) {
        const auto& v = record.*m.ptr;
        if (m.when_set && v == std::remove_cvref_t<decltype(v)>{}) return;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += m.key;
        out += "\":";
        write_value(out, v);
    };
    std::apply([&](const auto&... m) { (one(m), ...); }, Fields<T>::members);
    out += '}';
}

// ---- the decoder: a member absent, null or not of its form reads as its default, so a value
// the reader has checked reads exactly and any other value as much of it as fits

template <class T>
T decode(const nlohmann::json& object);

// The value if `v` has T's form.
template <class T>
std::optional<T> value_of(const nlohmann::json& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_string()) return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.is_boolean()) return v.get<bool>();
    } else if constexpr (detail::Integer<T>) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
        } else if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(i);
        }
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return v;
    } else if constexpr (Named<T>) {
        if (v.is_string())
            for (std::size_t i = 0; i < std::size(Names<T>::names); ++i)
                if (Names<T>::names[i] == v.get_ref<const std::string&>()) return static_cast<T>(i);
    } else if constexpr (detail::Optional<T>) {
        // Made in place: moving an empty T into the result makes GCC 12 warn of its unset payload.
        if (v.is_null()) return std::optional<T>(std::in_place);
        if (auto x = value_of<typename detail::optional_of<T>::type>(v)) return T{std::move(*x)};
    } else if constexpr (SelfDescribed<T>) {
        return Opaque<T>::decode(v);
    } else if constexpr (Described<T>) {
        if (v.is_object()) return decode<T>(v);
    } else if constexpr (detail::Pair<T>) {
        if (v.is_array() && v.size() == 2) {
            auto a = value_of<typename T::first_type>(v[0]);
            auto b = value_of<typename T::second_type>(v[1]);
            if (a && b) return T{std::move(*a), std::move(*b)};
        }
    } else {
        static_assert(detail::Sequence<T>, "no JSON form for this member type");
        if (v.is_array()) {
            T out;
            for (const auto& e : v)
                if (auto x = value_of<typename detail::element_of<T>::type>(e)) out.push_back(std::move(*x));
            return out;
        }
    }
    return std::nullopt;
}

template <class T>
T decode(const nlohmann::json& object) {
    T record;
    auto one = [&](const auto& m) {
        auto it = object.find(m.key);
        if (it == object.end()) return;
        if (auto v = value_of<std::remove_cvref_t<decltype(record.*m.ptr)>>(*it)) record.*m.ptr = std::move(*v);
    };
    std::apply([&](const auto&... m) { (one(m), ...); }, Fields<T>::members);
    return record;
}

// A described record read from its text with the reader's rules.
template <class T>
std::expected<T, jr::Failure> read(std::string_view text, std::size_t max_depth = jr::MAX_DEPTH) {
    auto v = jr::read(text, jr::Shape::of(RECORD<T>), max_depth);
    if (!v) return std::unexpected(std::move(v.error()));
    return decode<T>(*v);
}

// ---- the value form, as nlohmann builds it (the same members as the writer's)

template <class T>
nlohmann::json to_json(const T& v) {
    if constexpr (detail::Optional<T>) {
        return v ? to_json(*v) : nlohmann::json();
    } else if constexpr (Named<T>) {
        return std::string(Names<T>::names[static_cast<std::size_t>(v)]);
    } else if constexpr (Described<T>) {
        nlohmann::json j = nlohmann::json::object();
        auto one = [&](const auto& m) {
            const auto& x = v.*m.ptr;
            if (m.when_set && x == std::remove_cvref_t<decltype(x)>{}) return;
            j[std::string(m.key)] = to_json(x);
        };
        std::apply([&](const auto&... m) { (one(m), ...); }, Fields<T>::members);
        return j;
    } else if constexpr (detail::Pair<T>) {
        return nlohmann::json::array({to_json(v.first), to_json(v.second)});
    } else if constexpr (detail::Sequence<T>) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& e : v) a.push_back(to_json(e));
        return a;
    } else {
        return nlohmann::json(v);
    }
}

}  // namespace util::json_record
