// The relay's frame codec: one frame is a u32 length N (the kind and the payload), a u16 kind and
// N - 2 payload bytes. Integers are little-endian; a string is a u32 length and that many bytes of
// UTF-8. Self-contained: nothing of the rest of the program is used here.
//
// Buffers are std::string used as byte vectors; decoded messages own their bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace zarv::share_proto {

// What the frame readers accept for N; the decoder itself never looks at it.
inline constexpr std::uint32_t min_len = 2;
inline constexpr std::uint32_t max_len = 65532;
inline constexpr std::size_t header_size = 6;

struct DecodeError {
    enum class Kind : std::uint8_t { TooLarge, BadKind, Truncated, BadUtf8 };
    Kind kind = Kind::Truncated;
    // TooLarge: the frame length; BadKind: the kind; Truncated: the bytes the missing field needed.
    std::uint64_t value = 0;

    std::string text() const;
    bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

struct Msg {
    struct Hello {
        std::uint16_t version = 1;
        std::string token, device, name, target, client;
        std::uint32_t capabilities = 0;  // absent: 0
        std::string machine, host;       // absent: empty
        bool operator==(const Hello&) const = default;
    };
    struct Live {
        std::string url;
        std::uint32_t rate = 0;        // bytes per second, 0 = no limit
        std::uint64_t remaining = 0;   // bytes left this month, the maximum = no limit
        bool warning = false;
        std::string domains;           // comma-separated; absent: empty
        std::uint32_t lanes = 0;       // absent: 0
        std::string lane_token;        // absent: empty
        std::uint32_t window = 0;      // 0 = the default
        bool operator==(const Live&) const = default;
    };
    struct Refused {
        std::string reason;
        bool operator==(const Refused&) const = default;
    };
    struct Open {
        std::uint32_t id = 0;
        std::string text;
        bool operator==(const Open&) const = default;
    };
    struct Data {
        std::uint32_t id = 0;
        std::string bytes;
        bool operator==(const Data&) const = default;
    };
    struct Window {
        std::uint32_t id = 0;
        std::uint32_t credit = 0;
        bool operator==(const Window&) const = default;
    };
    struct End {
        std::uint32_t id = 0;
        bool operator==(const End&) const = default;
    };
    struct Reset {
        std::uint32_t id = 0;
        bool operator==(const Reset&) const = default;
    };
    struct Ping {
        std::uint64_t value = 0;
        bool operator==(const Ping&) const = default;
    };
    struct Pong {
        std::uint64_t value = 0;
        bool operator==(const Pong&) const = default;
    };
    struct Notice {
        std::string text;
        bool operator==(const Notice&) const = default;
    };
    struct Close {
        bool reconnect = false;
        std::string reason;
        bool operator==(const Close&) const = default;
    };
    struct Challenge {
        std::array<std::uint8_t, 32> bytes{};
        bool operator==(const Challenge&) const = default;
    };
    struct Proof {
        std::string key_id;
        std::array<std::uint8_t, 32> proof{};
        bool operator==(const Proof&) const = default;
    };
    struct LaneHello {
        std::string token;
        bool operator==(const LaneHello&) const = default;
    };
    struct LaneAccepted {
        bool operator==(const LaneAccepted&) const = default;
    };
    struct LaneData {
        std::uint32_t id = 0;
        std::uint32_t seq = 0;
        bool end = false;
        std::string bytes;
        bool operator==(const LaneData&) const = default;
    };

    // Wire kind = position + 1.
    using Variant = std::variant<Hello, Live, Refused, Open, Data, Window, End, Reset, Ping, Pong, Notice, Close,
                                 Challenge, Proof, LaneHello, LaneAccepted, LaneData>;
    Variant v;

    template <class T>
    Msg(T value) : v(std::move(value)) {}  // NOLINT: a message is made from any of its kinds

    std::uint16_t kind() const { return static_cast<std::uint16_t>(v.index() + 1); }
    template <class T>
    const T* get() const { return std::get_if<T>(&v); }
    // Appends one whole frame; the buffer may already hold others.
    void encode(std::string& out) const;
    bool operator==(const Msg&) const = default;
};

inline void encode(const Msg& m, std::string& out) { m.encode(out); }
inline std::string encode(const Msg& m) {
    std::string out;
    m.encode(out);
    return out;
}

// One whole frame, its 4-byte length included (the caller has checked that the length is in range
// and that every byte is there; it is not read again). Never faults, whatever the bytes.
Decoded<Msg> decode(std::string_view frame);

// The u32 length at the start of a buffer of at least 4 bytes.
std::uint32_t frame_len(std::string_view buf);

// The header of a Data or LaneData frame whose `data_len` bytes the caller appends itself.
void append_data_header(std::string& out, std::uint32_t id, std::size_t data_len);
void append_lane_data_header(std::string& out, std::uint32_t id, std::uint32_t seq, bool end, std::size_t data_len);

// A cursor over one payload; every read is bounded by it.
class Reader {
public:
    explicit Reader(std::string_view payload) : p_(payload) {}

    std::size_t left() const { return p_.size() - pos_; }
    bool at_end() const { return pos_ == p_.size(); }

    Decoded<std::uint8_t> u8();
    Decoded<std::uint16_t> u16();
    Decoded<std::uint32_t> u32();
    Decoded<std::uint64_t> u64();
    // 0 at the end of the payload; else all four bytes must be there.
    Decoded<std::uint32_t> opt_u32();
    // A u32 length and that many bytes of UTF-8; the position moves past them even when the
    // check then fails.
    Decoded<std::string> str();
    // Empty at the end of the payload, without moving; else as str.
    Decoded<std::string> opt_str();
    // Everything left, as UTF-8.
    Decoded<std::string> rest_str();
    // Everything left, as bytes.
    std::string rest();
    Decoded<std::array<std::uint8_t, 32>> bytes32();

private:
    Decoded<std::string_view> take(std::size_t n);

    std::string_view p_;
    std::size_t pos_ = 0;
};

bool valid_utf8(std::string_view s);

}  // namespace zarv::share_proto
