// The walkers a record's `visit` list drives: the encoder and the decoder of its fields, for
// the messages and the composites alike. Only the protocol's own sources include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "proto/codec.hpp"

namespace zarv_proto::fields {

// Stands in for the tag of a field listed without one; it matches none of the `enc` tags, so the
// field's C++ type alone picks the encoding.
struct Plain {};

// Having a `type_name` is the whole test. The walkers then call `visit` on the type, so one with a
// name but no `visit` does not compile as a field.
template <class T>
concept Record = requires { T::type_name; };

// Passes on a record's optional fields only (`Tail`), or all the others.
template <class F, bool Tail>
struct Part {
    // Borrowed, so that what the wrapped walker gathers, such as a decoder's error, outlasts this
    // wrapper.
    F& f;
    template <class T, class Tag = Plain>
    void operator()(std::string_view name, T& v, Tag tag = {}) {
        // With `Tail` false, an untagged field compares false with false and passes, while an
        // `Opt` field is dropped; `Tail` true turns that round. The tag is handed on because the
        // decoder still needs to see `Opt`.
        if constexpr (std::is_same_v<Tag, enc::Opt> == Tail) f(name, v, tag);
    }
};

// Appends each visited field to the borrowed buffer. There is no branch for `Opt`, so an optional
// field is written by its type even when it is zero or empty.
struct Encoder {
    std::string& buf;

    template <class T, class Tag = Plain>
    void operator()(std::string_view, const T& v, Tag = {}) {
        using U = std::remove_cv_t<T>;
        // Tags are tested before types because they override them: a string_view tagged `Text`
        // goes out bare, where its type alone would put a u32 count before it.
        if constexpr (std::is_same_v<Tag, enc::Blob>) put_blob(buf, v);
        else if constexpr (std::is_same_v<Tag, enc::Text>) put_text(buf, v);
        else if constexpr (std::is_same_v<Tag, enc::Raw>) buf.append(v);
        else if constexpr (std::is_same_v<Tag, enc::Bool32>) put_bool32(buf, v);
        else if constexpr (std::is_same_v<Tag, enc::Port32>) put_port32(buf, v);
        else if constexpr (std::is_same_v<Tag, enc::Ip4Num>) put_ip4num(buf, v);
        else if constexpr (std::is_same_v<Tag, enc::Head>) {
            Part<Encoder, false> part{*this};
            U::visit(v, part);
        } else if constexpr (std::is_same_v<Tag, enc::Tail>) {
            Part<Encoder, true> part{*this};
            U::visit(v, part);
        } else if constexpr (Record<U>) U::visit(v, *this);
        else if constexpr (std::is_same_v<U, std::string_view> || std::is_same_v<U, std::string>) put_str(buf, v);
        else if constexpr (std::is_same_v<U, StrList> || std::is_same_v<U, std::vector<std::string>>) put_list(buf, v);
        else if constexpr (std::is_same_v<U, Ip4>) put_ip4(buf, v);
        else if constexpr (std::is_same_v<U, Stream>) put_stream(buf, v);
        else if constexpr (std::is_same_v<U, bool>) put_bool8(buf, v);
        else if constexpr (std::is_same_v<U, std::uint8_t>) put_u8(buf, v);
        else if constexpr (std::is_same_v<U, std::uint16_t>) put_u16(buf, v);
        else if constexpr (std::is_same_v<U, std::uint32_t>) put_u32(buf, v);
        else if constexpr (std::is_same_v<U, std::uint64_t>) put_u64(buf, v);
        else if constexpr (std::is_same_v<U, std::int32_t>) put_i32(buf, v);
        else if constexpr (std::is_same_v<U, std::int64_t>) put_i64(buf, v);
        else static_assert(!sizeof(U), "no encoding for this field type");
    }
};

// Bytes an optional field needs before it is read at all.
template <class T>
constexpr std::size_t optional_need() {
    // A list needs at least its u32 count, 4 bytes; sizeof would give the size of the view in
    // memory. For integers sizeof is the encoded size.
    if constexpr (std::is_same_v<T, StrList>) return 4;
    else if constexpr (std::is_same_v<T, bool>) return 1;
    else return sizeof(T);
}

// A `visit` list cannot be stopped midway, so the first error is kept in `err` and the calls after
// it do nothing. The caller must look at `err` once the visit is over.
struct Decoder {
    Reader& r;
    std::optional<DecodeError> err;
    bool optional_gone = false;  // once one optional field is absent, so are the later ones

    template <class T, class Tag = Plain>
    void operator()(std::string_view, T& v, Tag = {}) {
        if (err) return;
        if constexpr (std::is_same_v<Tag, enc::Opt>) {
            // With 3 bytes left, an optional u32 counts as absent, not as truncated, and the bytes
            // stay unread. A bool8 after it would fit in them, but the flag keeps it from taking
            // them as its own.
            if (optional_gone || r.remaining() < optional_need<T>()) {
                optional_gone = true;
                // An absent field becomes zero or empty, whatever the record held there before.
                v = T{};
                return;
            }
        }
        if constexpr (std::is_same_v<Tag, enc::Head>) {
            // The part calls back into this same decoder, so the head, the tail and the fields
            // between them share one error and one `optional_gone`.
            Part<Decoder, false> part{*this};
            T::visit(v, part);
        } else if constexpr (std::is_same_v<Tag, enc::Tail>) {
            Part<Decoder, true> part{*this};
            T::visit(v, part);
        } else if constexpr (Record<T>) {
            T::visit(v, *this);
        } else {
            auto got = read<T>(Tag{});
            if (!got) err = got.error();
            else v = *got;
        }
    }

    // Picks the reader call by tag, then by type; `Opt` and `Plain` fall through to the type.
    // Owning strings and vectors have no branch, so a record holding them can be encoded but not
    // decoded.
    template <class T, class Tag>
    Decoded<T> read(Tag) {
        if constexpr (std::is_same_v<Tag, enc::Blob>) return r.blob();
        else if constexpr (std::is_same_v<Tag, enc::Text>) return r.text();
        else if constexpr (std::is_same_v<Tag, enc::Bool32>) return r.bool32();
        else if constexpr (std::is_same_v<Tag, enc::Port32>) return r.port32();
        else if constexpr (std::is_same_v<Tag, enc::Ip4Num>) return r.ip4num();
        else if constexpr (std::is_same_v<T, std::string_view>) return r.str();
        else if constexpr (std::is_same_v<T, StrList>) return r.list();
        else if constexpr (std::is_same_v<T, Ip4>) return r.ip4();
        else if constexpr (std::is_same_v<T, Stream>) return r.stream();
        else if constexpr (std::is_same_v<T, bool>) return r.bool8();
        else if constexpr (std::is_same_v<T, std::uint8_t>) return r.u8();
        else if constexpr (std::is_same_v<T, std::uint16_t>) return r.u16();
        else if constexpr (std::is_same_v<T, std::uint32_t>) return r.u32();
        else if constexpr (std::is_same_v<T, std::uint64_t>) return r.u64();
        else if constexpr (std::is_same_v<T, std::int32_t>) return r.i32();
        else if constexpr (std::is_same_v<T, std::int64_t>) return r.i64();
        else static_assert(!sizeof(T), "no decoding for this field type");
    }
};

// A record's fields appended in its `visit` order.
template <class T>
void put_record(std::string& buf, const T& v) {
    Encoder e{buf};
    T::visit(v, e);
}

// A record read field by field; the first field that does not fit is the error.
template <class T>
Decoded<T> read_record(Reader& r) {
    // Filled in place and dropped on an error, so a half-read record never reaches the caller.
    // Bytes after the last field stay in the reader for whatever is read next.
    T out;
    Decoder d{r};
    T::visit(out, d);
    if (d.err) return std::unexpected(*d.err);
    return out;
}

}  // namespace zarv_proto::fields
