// The guest protocol's machinery: frame layout, field encodings, the payload cursor and the
// decode error. Every integer is little-endian; fields follow each other without padding.
//
// Buffers are std::string used as byte vectors; decoded str, blob, text and list fields are
// views into the frame they came from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"

namespace zarv_proto {

// The length field counts the kind and the payload: 2 to this many bytes, so a whole frame
// is at most 1 MiB.
inline constexpr std::uint32_t min_len = 2;
inline constexpr std::uint32_t max_len = 0xFFFFC;
inline constexpr std::size_t header_size = 6;
inline constexpr std::size_t max_payload = max_len - 2;

// IPv4 address in address order (first octet first).
using Ip4 = std::array<std::uint8_t, 4>;

// Which output stream a chunk belongs to. On the wire a u8; every value but 1 reads as Stderr.
enum class Stream : std::uint8_t { Stdout = 1, Stderr = 2 };
std::string_view stream_name(Stream s);  // "Stdout", "Stderr"

// Why a frame was refused.
struct DecodeError {
    enum class Case : std::uint8_t { TooLarge, UnknownKind, Truncated, BadUtf8 };
    Case what = Case::Truncated;
    std::uint32_t value = 0;  // the length for TooLarge, the kind for UnknownKind

    static DecodeError too_large(std::uint32_t len) { return {Case::TooLarge, len}; }
    static DecodeError unknown_kind(std::uint16_t kind) { return {Case::UnknownKind, kind}; }
    static DecodeError truncated() { return {Case::Truncated, 0}; }
    static DecodeError bad_utf8() { return {Case::BadUtf8, 0}; }
    bool operator==(const DecodeError&) const = default;
};

// "TooLarge(1048573)", "UnknownKind(50)", "Truncated", "BadUtf8".
std::string to_text(const DecodeError& e);

template <class T>
using Decoded = std::expected<T, DecodeError>;

// A list field in its encoded form: the bytes after the count, and the count.
struct StrList {
    std::string_view span;
    std::uint32_t count = 0;

    // Yields up to `count` strings; stops early, without error, at an element that does not
    // fit in the span or is not UTF-8. A list that came out of the decoder never stops early.
    class Iterator {
    public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(std::string_view rest, std::uint32_t left) : rest_(rest), left_(left) { advance(); }
        std::string_view operator*() const { return cur_; }
        Iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        bool operator==(const Iterator& o) const { return done_ == o.done_ && (done_ || rest_.data() == o.rest_.data()); }

    private:
        void advance();
        std::string_view rest_;
        std::uint32_t left_ = 0;
        std::string_view cur_;
        bool done_ = true;
    };
    struct Range {
        std::string_view span;
        std::uint32_t count;
        Iterator begin() const { return Iterator(span, count); }
        Iterator end() const { return Iterator(); }
    };
    Range iter() const { return {span, count}; }

    std::vector<std::string> to_vector() const;
    // A list for sending, encoded into `storage` (replacing its contents), which must outlive it.
    static StrList of(std::string& storage, const std::vector<std::string>& items);
    static StrList of(std::string& storage, const std::vector<std::string_view>& items);
    bool operator==(const StrList& o) const { return count == o.count && span == o.span; }
};

// How a record's field is encoded: by its C++ type (u8..u64, i32, i64, bool8, str, list, ip4,
// and a record with a `visit` list written in place, field by field) unless a tag says
// otherwise (blob, text, bool32, port32, ip4num) or marks it optional (`opt`).
namespace enc {
struct Blob {};
struct Text {};
struct Bool32 {};
struct Port32 {};
struct Ip4Num {};
struct Opt {};   // an optional trailing field
struct Raw {};   // bytes with no count (FsList's entries)
struct Head {};  // a nested record's fields but its optional ones, written here
struct Tail {};  // the same record's optional fields, written here; its text is printed with the head
inline constexpr Blob blob;
inline constexpr Text text;
inline constexpr Bool32 bool32;
inline constexpr Port32 port32;
inline constexpr Ip4Num ip4num;
inline constexpr Opt opt;
inline constexpr Raw raw;
inline constexpr Head head;
inline constexpr Tail tail;
}  // namespace enc

// The three fixed composites.
struct Limits {
    std::uint64_t memory_max = 0;
    std::uint64_t cpu_quota = 0;
    std::uint32_t cpu_period = 0;
    std::uint32_t cpu_weight = 0;
    std::uint32_t pids_max = 0;
    std::uint64_t shm_size = 0;
    static constexpr std::string_view type_name = "Limits";
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("memory_max", s.memory_max);
        f("cpu_quota", s.cpu_quota);
        f("cpu_period", s.cpu_period);
        f("cpu_weight", s.cpu_weight);
        f("pids_max", s.pids_max);
        f("shm_size", s.shm_size);
    }
    bool operator==(const Limits&) const = default;
};
inline constexpr std::size_t limits_size = 36;

// One file's status or directory entry. `FsEntry` is the wire form, its name a view into the
// frame; `FileEntry` owns its name, for keeping entries beyond the frame.
template <class Text>
struct BasicFsEntry {
    Text name;
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint32_t mtime_nsec = 0;
    std::uint64_t ino = 0;
    static constexpr std::string_view type_name = "FsEntry";
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("name", s.name);
        f("mode", s.mode);
        f("size", s.size);
        f("mtime", s.mtime);
        f("mtime_nsec", s.mtime_nsec);
        f("ino", s.ino);
    }
    // The same entry with its name held as the other text type; a view borrows this one's name.
    template <class To>
    BasicFsEntry<To> as() const {
        return {To(name), mode, size, mtime, mtime_nsec, ino};
    }
    bool operator==(const BasicFsEntry&) const = default;
};
using FsEntry = BasicFsEntry<std::string_view>;
using FileEntry = BasicFsEntry<std::string>;
inline constexpr std::size_t entry_fixed_size = 32;  // after the name

struct ContainerStats {
    std::uint64_t read_ns = 0;
    std::uint64_t mem_current = 0;
    std::uint64_t mem_max = 0;
    std::uint64_t mem_inactive_file = 0;
    std::uint64_t cpu_usage_usec = 0;
    std::uint64_t cpu_user_usec = 0;
    std::uint64_t cpu_system_usec = 0;
    std::uint64_t system_ticks = 0;
    std::uint32_t online_cpus = 0;
    std::uint32_t pids = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t rx_packets = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t tx_packets = 0;
    std::uint64_t io_read_bytes = 0;
    std::uint64_t io_write_bytes = 0;
    static constexpr std::string_view type_name = "ContainerStats";
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("read_ns", s.read_ns);
        f("mem_current", s.mem_current);
        f("mem_max", s.mem_max);
        f("mem_inactive_file", s.mem_inactive_file);
        f("cpu_usage_usec", s.cpu_usage_usec);
        f("cpu_user_usec", s.cpu_user_usec);
        f("cpu_system_usec", s.cpu_system_usec);
        f("system_ticks", s.system_ticks);
        f("online_cpus", s.online_cpus);
        f("pids", s.pids);
        f("rx_bytes", s.rx_bytes);
        f("rx_packets", s.rx_packets);
        f("tx_bytes", s.tx_bytes);
        f("tx_packets", s.tx_packets);
        f("io_read_bytes", s.io_read_bytes);
        f("io_write_bytes", s.io_write_bytes);
    }
    bool operator==(const ContainerStats&) const = default;
};
inline constexpr std::size_t container_stats_size = 120;

// A cursor over one payload. Every read checks its bytes lie within the payload, with
// arithmetic that cannot wrap.
struct Reader {
    std::string_view data;
    std::size_t pos = 0;

    explicit Reader(std::string_view payload) : data(payload) {}
    explicit Reader(std::string&&) = delete;  // the reader borrows; a temporary would dangle

    std::size_t remaining() const { return data.size() - pos; }

    Decoded<std::uint8_t> u8();
    Decoded<std::uint16_t> u16();
    Decoded<std::uint32_t> u32();
    Decoded<std::uint64_t> u64();
    Decoded<std::int32_t> i32();
    Decoded<std::int64_t> i64();
    Decoded<bool> bool8();
    Decoded<bool> bool32();
    Decoded<std::uint16_t> port32();
    Decoded<Ip4> ip4();
    Decoded<Ip4> ip4num();
    Decoded<Stream> stream();
    Decoded<std::string_view> str();
    Decoded<std::string_view> blob();
    Decoded<StrList> list();
    Decoded<std::string_view> text();  // the rest of the payload
    // `n` raw bytes.
    Decoded<std::string_view> bytes(std::size_t n);
};

Decoded<Limits> read_limits(Reader& r);
Decoded<FsEntry> read_entry(Reader& r);
Decoded<ContainerStats> read_container_stats(Reader& r);

// Writers append to a caller's buffer and never clear it.
void put_u8(std::string& buf, std::uint8_t v);
void put_u16(std::string& buf, std::uint16_t v);
void put_u32(std::string& buf, std::uint32_t v);
void put_u64(std::string& buf, std::uint64_t v);
void put_i32(std::string& buf, std::int32_t v);
void put_i64(std::string& buf, std::int64_t v);
void put_bool8(std::string& buf, bool v);
void put_bool32(std::string& buf, bool v);
void put_port32(std::string& buf, std::uint16_t port);
void put_ip4(std::string& buf, const Ip4& ip);
void put_ip4num(std::string& buf, const Ip4& ip);
void put_stream(std::string& buf, Stream s);
// str and blob share one encoding: a u32 byte count, then the bytes.
void put_str(std::string& buf, std::string_view s);
inline void put_blob(std::string& buf, std::string_view b) { put_str(buf, b); }
// A text field: the bytes with no count; it must be the payload's last field.
void put_text(std::string& buf, std::string_view s);
void put_list(std::string& buf, const StrList& list);
void put_list(std::string& buf, const std::vector<std::string>& list);
void put_list(std::string& buf, const std::vector<std::string_view>& list);
void put_limits(std::string& buf, const Limits& l);
void put_entry(std::string& buf, const FsEntry& e);
void put_container_stats(std::string& buf, const ContainerStats& s);

// Writes the 6-byte header placeholder and returns the frame's start.
std::size_t begin_frame(std::string& buf);
// Patches the length and kind of the frame begun at `start`. A frame whose length would
// exceed max_len is taken back out of the buffer and refused: the peer could only end the
// connection on it.
util::Result<void> end_frame(std::string& buf, std::size_t start, std::uint16_t kind);

// Appends one frame: header, the payload that `body(buf)` appends, then the patched header.
template <class Body>
util::Result<void> frame(std::string& buf, std::uint16_t kind, Body&& body) {
    std::size_t start = begin_frame(buf);
    body(buf);
    return end_frame(buf, start, kind);
}

// The length field of a frame header; the caller checks it with `check_len`.
std::uint32_t read_len(const char bytes[4]);
// TooLarge for a length outside min_len..max_len.
Decoded<void> check_len(std::uint32_t len);

// Reads one whole frame (length field included) from a descriptor into `buf`, replacing its
// contents. A bad length is an invalid-data error with the text form of TooLarge; end of
// stream and read errors are passed on as they came.
util::Result<void> read_frame(int fd, std::string& buf);

// `read_frame`, but the first bytes are awaited by polling the socket for a few microseconds
// before the read may sleep: a reply that comes that soon is taken without waiting for the
// scheduler to wake this thread. What is read, and every error, is as `read_frame` has it.
util::Result<void> read_frame_eager(int fd, std::string& buf);

}  // namespace zarv_proto

template <>
struct fmt::formatter<zarv_proto::DecodeError> : fmt::formatter<std::string_view> {
    auto format(const zarv_proto::DecodeError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(zarv_proto::to_text(e), ctx);
    }
};
