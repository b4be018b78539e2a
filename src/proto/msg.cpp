/*
 * Turns messages into frames, frames back into messages, and both messages and records into text.
 * Each message type's `kind`, `type_name`, `style` and `visit` list drive all of it: encoding
 * visits the variant's current alternative with an Encoder, decoding searches the variant for the
 * alternative of the frame's kind and visits it with a Decoder, and printing visits with the
 * Printer below. Decoded messages borrow their strings from the frame, so its bytes must outlive
 * them.
 */
#include "proto/msg.hpp"

#include "proto/fields.hpp"

#include "util/text.hpp"

#include <optional>
#include <type_traits>

namespace zarv_proto {

namespace {

using fields::Plain;
using fields::Record;

// Bytes left over after the last field are not an error.
template <class M>
Decoded<Msg> decode_as(Reader& r) {
    M m;
    if constexpr (std::is_same_v<M, FsList>) {
        // The entries are validated one by one but kept as raw bytes.
        auto count = r.u32();
        if (!count) return std::unexpected(count.error());
        std::size_t start = r.pos;
        // The count comes from the frame, so nothing is reserved by it. An entry takes at least 36
        // bytes (a 4-byte name count and 32 fixed), so too large a count soon ends in a read
        // error.
        for (std::uint32_t i = 0; i < *count; ++i) {
            auto e = read_entry(r);
            if (!e) return std::unexpected(e.error());
        }
        m.count = *count;
        // Covers just the entries: with names of 3 and 5 bytes they take 39 and 41, so `start` is
        // 4, `pos` ends at 84 and the view holds 80 bytes.
        m.entries = r.data.substr(start, r.pos - start);
    } else {
        fields::Decoder d{r};
        M::visit(m, d);
        if (d.err) return std::unexpected(*d.err);
    }
    return Msg(std::move(m));
}

// Tries the variant's alternatives in order, one instantiation for each, and comes to the
// unknown-kind error once they run out.
template <std::size_t I = 0>
Decoded<Msg> decode_kind(std::uint16_t kind, Reader& r) {
    if constexpr (I == std::variant_size_v<MsgVariant>) {
        return std::unexpected(DecodeError::unknown_kind(kind));
    } else {
        using M = std::variant_alternative_t<I, MsgVariant>;
        if (static_cast<std::uint16_t>(M::kind) == kind) return decode_as<M>(r);
        return decode_kind<I + 1>(kind, r);
    }
}

// ---- Text forms ------------------------------------------------------------------------

void append_quoted(std::string& out, std::string_view s) { out += util::debug_quote(s); }

// Prints bytes as decimal numbers, "[1, 255]" for 01 FF; without the cast, fmt would print each
// char as a character.
void append_bytes(std::string& out, std::string_view b) {
    out.push_back('[');
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}", static_cast<unsigned char>(b[i]));
    }
    out.push_back(']');
}

void append_list(std::string& out, const StrList& l) {
    out.push_back('[');
    bool first = true;
    for (std::string_view s : l.iter()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, s);
    }
    out.push_back(']');
}

// Declared ahead because it and Printer call each other for nested records.
template <class R>
void append_record(std::string& out, const R& r);

struct Printer {
    std::string& out;
    bool named = true;  // name: value pairs
    bool first = true;

    template <class T, class Tag = Plain>
    void operator()(std::string_view name, const T& v, Tag = {}) {
        // Leaves before `first` changes, so a skipped tail adds no separator.
        if constexpr (std::is_same_v<Tag, enc::Tail>) return;  // printed whole with its head
        // Named fields follow an opening brace and so start with a space, as in "{ a: 1, b: 2 }";
        // tuple values follow a parenthesis and do not, as in "(1, 2)".
        out += first ? (named ? " " : "") : ", ";
        first = false;
        if (named) {
            out += name;
            out += ": ";
        }
        value(v, Tag{});
    }

    // `Blob` and `Raw` must be tested before the type, or their views would be printed as quoted
    // text. The other tags change only the encoding, so a `Bool32` field still prints as true or
    // false.
    template <class T, class Tag>
    void value(const T& v, Tag) {
        using U = std::remove_cv_t<T>;
        if constexpr (std::is_same_v<Tag, enc::Blob> || std::is_same_v<Tag, enc::Raw>) append_bytes(out, v);
        else if constexpr (Record<U>) append_record(out, v);
        else if constexpr (std::is_same_v<U, std::string_view>) append_quoted(out, v);
        else if constexpr (std::is_same_v<U, StrList>) append_list(out, v);
        else if constexpr (std::is_same_v<U, Ip4>) out += fmt::format("[{}, {}, {}, {}]", v[0], v[1], v[2], v[3]);
        else if constexpr (std::is_same_v<U, Stream>) out += stream_name(v);
        else if constexpr (std::is_same_v<U, bool>) out += v ? "true" : "false";
        else if constexpr (std::is_same_v<U, std::uint8_t>) out += fmt::format("{}", unsigned(v));
        else out += fmt::format("{}", v);
    }
};

template <class R>
void append_record(std::string& out, const R& r) {
    out += R::type_name;
    out += " {";
    Printer p{out};
    R::visit(r, p);
    // `first` is still true when no field was printed, which gives "{}" without inner spaces.
    out += p.first ? "}" : " }";
}

// A unit message prints as its bare name; the record style puts the name both outside and inside
// the parentheses, as in "Name(Name { a: 1 })".
template <class M>
void append_msg(std::string& out, const M& m) {
    out += M::type_name;
    if constexpr (M::style == Style::unit) {
        return;
    } else if constexpr (M::style == Style::record) {
        out.push_back('(');
        append_record(out, m);
        out.push_back(')');
    } else if constexpr (M::style == Style::tuple) {
        out.push_back('(');
        Printer p{out, false};
        M::visit(m, p);
        out.push_back(')');
    } else {
        out += " {";
        Printer p{out};
        M::visit(m, p);
        out += " }";
    }
}

}  // namespace

// Kinds 50 to 69 are refused. A message added to the variant outside these ranges would encode,
// but `decode` would turn it away.
bool assigned(std::uint16_t kind) { return (kind >= 1 && kind <= 49) || (kind >= 70 && kind <= 74); }

std::string_view kind_name(Kind kind) {
    std::string_view name;
    auto k = static_cast<std::uint16_t>(kind);
    // The fold stops at the first alternative whose kind matches; with no match the name stays
    // empty.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((static_cast<std::uint16_t>(std::variant_alternative_t<I, MsgVariant>::kind) == k
              ? (name = std::variant_alternative_t<I, MsgVariant>::type_name, true)
              : false) ||
         ...);
    }(std::make_index_sequence<std::variant_size_v<MsgVariant>>());
    return name;
}

// Read from the alternative's type rather than stored, so it cannot disagree with the content.
Kind Msg::kind() const {
    return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kind; },
                      static_cast<const MsgVariant&>(*this));
}

// Appends one frame; if it would be too long, `end_frame` takes it out again and the error is
// returned.
util::Result<void> Msg::encode(std::string& buf) const {
    return std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            return frame(buf, static_cast<std::uint16_t>(M::kind), [&](std::string& b) {
                fields::Encoder e{b};
                M::visit(m, e);
            });
        },
        static_cast<const MsgVariant&>(*this));
}

// Expects one whole frame, as `read_frame` leaves it. The length field is not read here:
// everything after the header is the payload.
Decoded<Msg> decode(std::string_view bytes) {
    if (bytes.size() < header_size) return std::unexpected(DecodeError::truncated());
    // The kind follows the 4-byte length, low byte first: 46 00 is 70. The casts keep a byte of
    // 0x80 or more from being sign-extended over the other bits.
    auto kind = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[4]) |
                                           (static_cast<unsigned char>(bytes[5]) << 8));
    if (!assigned(kind)) return std::unexpected(DecodeError::unknown_kind(kind));
    Reader r(bytes.substr(header_size));
    return decode_kind(kind, r);
}

// Reads the raw entries again on each call. Those from `decode` have already been checked, so the
// early stop matters only for a list filled in by hand, which then yields the entries before the
// bad one. The names are views into the same bytes as `entries`.
std::vector<FsEntry> FsList::each() const {
    std::vector<FsEntry> out;
    Reader r(entries);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto e = read_entry(r);
        if (!e) break;
        out.push_back(*e);
    }
    return out;
}

// Frames a run without building a Msg. The receiver decodes it by the `Run` kind, so `RunFields`
// must list its fields in the order that message expects.
util::Result<void> encode_run(std::string& buf, const RunFields& run) {
    return frame(buf, static_cast<std::uint16_t>(Kind::Run), [&](std::string& b) { fields::put_record(b, run); });
}

std::string quote(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

std::string to_text(const Msg& m) {
    std::string out;
    std::visit([&](const auto& v) { append_msg(out, v); }, static_cast<const MsgVariant&>(m));
    return out;
}

std::string to_text(const StrList& l) {
    std::string out;
    append_list(out, l);
    return out;
}

// `append_record` is local to this source, so others reach it through these overloads; a new
// record type needs its own line below.
#define ZARV_PROTO_RECORD_TEXT(T)       \
    std::string to_text(const T& r) {   \
        std::string out;                \
        append_record(out, r);          \
        return out;                     \
    }
ZARV_PROTO_RECORD_TEXT(Limits)
ZARV_PROTO_RECORD_TEXT(FsEntry)
ZARV_PROTO_RECORD_TEXT(ContainerStats)
ZARV_PROTO_RECORD_TEXT(NetSpec)
ZARV_PROTO_RECORD_TEXT(RunSpec)
ZARV_PROTO_RECORD_TEXT(ExecSpec)
ZARV_PROTO_RECORD_TEXT(CopySpec)
ZARV_PROTO_RECORD_TEXT(Hello)
ZARV_PROTO_RECORD_TEXT(Stats)
ZARV_PROTO_RECORD_TEXT(LayerBegin)
ZARV_PROTO_RECORD_TEXT(LayerStored)
ZARV_PROTO_RECORD_TEXT(Exited)
ZARV_PROTO_RECORD_TEXT(Publish)
#undef ZARV_PROTO_RECORD_TEXT

}  // namespace zarv_proto
