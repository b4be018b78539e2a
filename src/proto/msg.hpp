// The guest protocol's messages: every kind with its payload, the `Msg` union, the decoder,
// the encoders and the text forms.
//
// Each record lists its fields once, in wire order, in `visit`; the encoder, the decoder and
// the debug text are all driven by that list, so they cannot disagree (see codec.hpp's `enc`
// for how a field's type and tag give its encoding).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "proto/codec.hpp"
#include "util/error.hpp"

namespace zarv_proto {

// The version this side speaks; the guest announces its own in Hello.
inline constexpr std::uint16_t protocol_version = 3;

// Kind numbers are fixed by the protocol, never by a variant's position in `Msg`.
enum class Kind : std::uint16_t {
    Hello = 1,
    Ping = 2,
    Pong = 3,
    Shutdown = 4,
    Error = 5,
    StatsRequest = 6,
    Stats = 7,
    LayerQuery = 8,
    LayerStatus = 9,
    LayerBegin = 10,
    LayerStored = 11,
    Run = 12,
    Started = 13,
    Output = 14,
    Exited = 15,
    Kill = 16,
    Remove = 17,
    SetTime = 18,
    Input = 19,
    CloseStdin = 20,
    Resize = 21,
    Exec = 22,
    Retain = 23,
    FsStatRequest = 24,
    FsStat = 25,
    FsListRequest = 26,
    FsList = 27,
    FsRead = 28,
    FsData = 29,
    MemoryPressure = 30,
    RemoveVolume = 31,
    Copy = 32,
    CopyStat = 33,
    CopyDone = 34,
    Update = 35,
    Freeze = 36,
    StatsQuery = 37,
    ContainerStats = 38,
    TopQuery = 39,
    Top = 40,
    NetAttach = 41,
    NetDetach = 42,
    Ack = 43,
    InputConsumed = 44,
    Publish = 45,
    Unpublish = 46,
    ListenQuery = 47,
    Listening = 48,
    Route = 49,
    UplinkQuery = 70,
    Uplink = 71,
    RemoveBridge = 72,
    RetainLayers = 73,
    StartFailed = 74,
};

// Kinds 1 to 49 and 70 to 74.
bool assigned(std::uint16_t kind);
// The variant's name ("Hello", "InputConsumed"); empty for an unassigned number.
std::string_view kind_name(Kind kind);

// Option bits of Run and Exec.
namespace run_flag {
inline constexpr std::uint32_t auto_remove = 0x1;
inline constexpr std::uint32_t custom_driver = 0x2;       // a network driver other than host and bridge
inline constexpr std::uint32_t tty = 0x4;
inline constexpr std::uint32_t open_stdin = 0x8;
inline constexpr std::uint32_t user_bridge = 0x10;        // a bridge network other than the built-in ones
inline constexpr std::uint32_t host_network = 0x20;
inline constexpr std::uint32_t privileged = 0x40;
inline constexpr std::uint32_t seccomp_unconfined = 0x80;
inline constexpr std::uint32_t no_new_privileges = 0x100;
inline constexpr std::uint32_t readonly_rootfs = 0x200;
inline constexpr std::uint32_t init = 0x10000;
}  // namespace run_flag

// Operations of a copy connection.
namespace copy_op {
inline constexpr std::uint8_t put = 1;      // the host sends a tar archive in chunks
inline constexpr std::uint8_t get = 2;      // CopyStat, then the archive until the guest closes
inline constexpr std::uint8_t stat = 3;     // CopyStat only
inline constexpr std::uint8_t changes = 4;  // CopyDone, then the change list until the guest closes
inline constexpr std::uint8_t export_fs = 5;
inline constexpr std::uint8_t commit = 6;
}  // namespace copy_op

// Options of a put.
namespace put_flag {
inline constexpr std::uint32_t keep_owners = 0x1;
inline constexpr std::uint32_t no_overwrite_dir_non_dir = 0x2;
inline constexpr std::uint32_t host = 0x4;  // set on every put this side sends
}  // namespace put_flag

// A put's archive travels in chunks of at most this many bytes, each after its u32 count,
// ended by a chunk of count 0.
inline constexpr std::uint32_t copy_chunk_max = 0x40000;

// The most FsRead may ask for: more would not fit in the FsData frame that answers it.
inline constexpr std::uint32_t max_fs_read = static_cast<std::uint32_t>(max_payload - 4);

// How a variant prints: `Shutdown`, `Ping(7)`, `Started { id: "c", pid: 9 }`, or a variant that
// is its own record, `Hello(Hello { protocol: 3, .. })`.
enum class Style : std::uint8_t { unit, tuple, named, record };

// ---- Records -----------------------------------------------------------------------------

// A Run's or a NetAttach's network part. NetSpec borrows its texts (as decoded or sent);
// NetFields owns them, for building a Run (see RunFields).
template <class Text, class List>
struct BasicNetSpec {
    static constexpr std::string_view type_name = "NetSpec";
    Text bridge;
    Ip4 ip{};
    std::uint8_t prefix = 0;
    Ip4 gateway{};
    List extra_hosts;
    List dns_names;
    List opts;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("bridge", s.bridge);
        f("ip", s.ip);
        f("prefix", s.prefix);
        f("gateway", s.gateway);
        f("extra_hosts", s.extra_hosts);
        f("dns_names", s.dns_names);
        f("opts", s.opts, enc::opt);
    }
    bool operator==(const BasicNetSpec&) const = default;
};
using NetSpec = BasicNetSpec<std::string_view, StrList>;
using NetFields = BasicNetSpec<std::string, std::vector<std::string>>;

// The net part is written in place; its opts travel near the end (see `visit`). RunSpec
// borrows its texts; RunFields owns them, and `encode_run` sends it as the same bytes.
template <class Text, class List>
struct BasicRunSpec {
    static constexpr std::string_view type_name = "RunSpec";
    Text id;
    List layers;
    List argv;
    List env;
    Text cwd;
    Text user;
    Text hostname;
    std::uint32_t flags = 0;
    BasicNetSpec<Text, List> net;
    List mounts;
    Limits limits;
    std::uint64_t caps = 0;
    List opts;
    // Wire order; the debug text prints `net` whole where its head is.
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("layers", s.layers);
        f("argv", s.argv);
        f("env", s.env);
        f("cwd", s.cwd);
        f("user", s.user);
        f("hostname", s.hostname);
        f("flags", s.flags);
        f("net", s.net, enc::head);
        f("mounts", s.mounts);
        f("limits", s.limits);
        f("caps", s.caps);
        f("net", s.net, enc::tail);
        f("opts", s.opts, enc::opt);
    }
    bool operator==(const BasicRunSpec&) const = default;
};
using RunSpec = BasicRunSpec<std::string_view, StrList>;
using RunFields = BasicRunSpec<std::string, std::vector<std::string>>;

struct ExecSpec {
    static constexpr std::string_view type_name = "ExecSpec";
    std::string_view container_id;
    std::string_view exec_id;
    StrList argv;
    StrList env;
    std::string_view cwd;
    std::string_view user;
    std::uint32_t flags = 0;
    std::uint64_t caps = 0;
    StrList opts;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("container_id", s.container_id);
        f("exec_id", s.exec_id);
        f("argv", s.argv);
        f("env", s.env);
        f("cwd", s.cwd);
        f("user", s.user);
        f("flags", s.flags);
        f("caps", s.caps);
        f("opts", s.opts, enc::opt);
    }
    bool operator==(const ExecSpec&) const = default;
};

struct CopySpec {
    static constexpr std::string_view type_name = "CopySpec";
    std::uint8_t op = 0;
    std::string_view id;
    std::string_view path;
    std::uint32_t flags = 0;
    StrList layers;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("op", s.op);
        f("id", s.id);
        f("path", s.path);
        f("flags", s.flags);
        f("layers", s.layers);
    }
    bool operator==(const CopySpec&) const = default;
};

// ---- Messages ----------------------------------------------------------------------------

#define ZARV_PROTO_MSG(NAME, STYLE)                                  \
    static constexpr Kind kind = Kind::NAME;                          \
    static constexpr std::string_view type_name = #NAME;              \
    static constexpr Style style = Style::STYLE;                      \
    bool operator==(const NAME&) const = default;

struct Hello {
    ZARV_PROTO_MSG(Hello, record)
    std::uint16_t protocol = 0;
    std::uint64_t init_start_ns = 0;
    std::uint64_t ready_ns = 0;
    std::uint64_t mem_total_kib = 0;
    std::uint64_t mem_available_kib = 0;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("protocol", s.protocol);
        f("init_start_ns", s.init_start_ns);
        f("ready_ns", s.ready_ns);
        f("mem_total_kib", s.mem_total_kib);
        f("mem_available_kib", s.mem_available_kib);
    }
};

struct Ping {
    ZARV_PROTO_MSG(Ping, tuple)
    std::uint64_t value = 0;
    template <class S, class F>
    static void visit(S& s, F& f) { f("value", s.value); }
};

struct Pong {
    ZARV_PROTO_MSG(Pong, tuple)
    std::uint64_t value = 0;
    template <class S, class F>
    static void visit(S& s, F& f) { f("value", s.value); }
};

struct Shutdown {
    ZARV_PROTO_MSG(Shutdown, unit)
    template <class S, class F>
    static void visit(S&, F&) {}
};

struct Error {
    ZARV_PROTO_MSG(Error, tuple)
    std::string_view message;
    template <class S, class F>
    static void visit(S& s, F& f) { f("message", s.message, enc::text); }
};

struct StatsRequest {
    ZARV_PROTO_MSG(StatsRequest, unit)
    template <class S, class F>
    static void visit(S&, F&) {}
};

struct Stats {
    ZARV_PROTO_MSG(Stats, record)
    std::uint64_t uptime_ns = 0;
    std::uint64_t mem_total_kib = 0;
    std::uint64_t mem_available_kib = 0;
    std::uint64_t agent_rss_kib = 0;
    std::uint64_t mem_used_kib = 0;
    std::uint64_t mem_stall = 0;
    std::uint64_t oom_kills = 0;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("uptime_ns", s.uptime_ns);
        f("mem_total_kib", s.mem_total_kib);
        f("mem_available_kib", s.mem_available_kib);
        f("agent_rss_kib", s.agent_rss_kib);
        f("mem_used_kib", s.mem_used_kib, enc::opt);
        f("mem_stall", s.mem_stall, enc::opt);
        f("oom_kills", s.oom_kills, enc::opt);
    }
};

struct LayerQuery {
    ZARV_PROTO_MSG(LayerQuery, tuple)
    std::string_view digest;
    template <class S, class F>
    static void visit(S& s, F& f) { f("digest", s.digest); }
};

struct LayerStatus {
    ZARV_PROTO_MSG(LayerStatus, tuple)
    bool present = false;
    template <class S, class F>
    static void visit(S& s, F& f) { f("present", s.present); }
};

// Exactly `size` raw bytes of the layer follow this frame on the same connection.
struct LayerBegin {
    ZARV_PROTO_MSG(LayerBegin, record)
    std::string_view digest;
    std::string_view media_type;
    std::uint64_t size = 0;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("digest", s.digest);
        f("media_type", s.media_type);
        f("size", s.size);
    }
};

struct LayerStored {
    ZARV_PROTO_MSG(LayerStored, record)
    std::uint64_t unpacked_bytes = 0;
    std::uint64_t elapsed_ns = 0;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("unpacked_bytes", s.unpacked_bytes);
        f("elapsed_ns", s.elapsed_ns);
    }
};

struct Run {
    ZARV_PROTO_MSG(Run, tuple)
    RunSpec spec;
    template <class S, class F>
    static void visit(S& s, F& f) { f("spec", s.spec); }
};

struct Started {
    ZARV_PROTO_MSG(Started, named)
    std::string_view id;
    std::uint32_t pid = 0;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("pid", s.pid);
    }
};

struct Output {
    ZARV_PROTO_MSG(Output, named)
    std::string_view id;
    Stream stream = Stream::Stdout;
    std::string_view data;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("stream", s.stream);
        f("data", s.data, enc::blob);
    }
};

struct Exited {
    ZARV_PROTO_MSG(Exited, record)
    std::string_view id;
    std::int32_t code = 0;
    std::uint64_t setup_ns = 0;
    std::uint64_t run_ns = 0;
    bool oom_killed = false;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("code", s.code);
        f("setup_ns", s.setup_ns);
        f("run_ns", s.run_ns);
        f("oom_killed", s.oom_killed, enc::opt);
    }
};

struct Kill {
    ZARV_PROTO_MSG(Kill, named)
    std::string_view id;
    std::uint32_t signal = 0;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("signal", s.signal);
    }
};

struct Remove {
    ZARV_PROTO_MSG(Remove, named)
    std::string_view id;
    template <class S, class F>
    static void visit(S& s, F& f) { f("id", s.id); }
};

struct SetTime {
    ZARV_PROTO_MSG(SetTime, tuple)
    std::uint64_t unix_ns = 0;
    template <class S, class F>
    static void visit(S& s, F& f) { f("unix_ns", s.unix_ns); }
};

struct Input {
    ZARV_PROTO_MSG(Input, named)
    std::string_view id;
    std::string_view data;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("data", s.data, enc::blob);
    }
};

struct CloseStdin {
    ZARV_PROTO_MSG(CloseStdin, named)
    std::string_view id;
    template <class S, class F>
    static void visit(S& s, F& f) { f("id", s.id); }
};

struct Resize {
    ZARV_PROTO_MSG(Resize, named)
    std::string_view id;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("rows", s.rows);
        f("cols", s.cols);
    }
};

struct Exec {
    ZARV_PROTO_MSG(Exec, tuple)
    ExecSpec spec;
    template <class S, class F>
    static void visit(S& s, F& f) { f("spec", s.spec); }
};

struct Retain {
    ZARV_PROTO_MSG(Retain, tuple)
    StrList ids;
    template <class S, class F>
    static void visit(S& s, F& f) { f("ids", s.ids); }
};

struct FsStatRequest {
    ZARV_PROTO_MSG(FsStatRequest, named)
    std::string_view id;
    std::string_view path;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("path", s.path);
    }
};

struct FsStat {
    ZARV_PROTO_MSG(FsStat, tuple)
    FsEntry entry;
    template <class S, class F>
    static void visit(S& s, F& f) { f("entry", s.entry); }
};

struct FsListRequest {
    ZARV_PROTO_MSG(FsListRequest, named)
    std::string_view id;
    std::string_view path;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("path", s.path);
    }
};

// `count` entries back to back in `entries`, kept as validated raw bytes; read them with
// `FsList::each` or `read_entry`.
struct FsList {
    ZARV_PROTO_MSG(FsList, named)
    std::uint32_t count = 0;
    std::string_view entries;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("count", s.count);
        f("entries", s.entries, enc::raw);
    }
    // The entries in order; stops, keeping what came before, at the first that does not fit
    // or whose name is not UTF-8 (never for a decoded FsList).
    std::vector<FsEntry> each() const;
};

struct FsRead {
    ZARV_PROTO_MSG(FsRead, named)
    std::string_view id;
    std::string_view path;
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("path", s.path);
        f("offset", s.offset);
        f("len", s.len);
    }
};

struct FsData {
    ZARV_PROTO_MSG(FsData, tuple)
    std::string_view bytes;
    template <class S, class F>
    static void visit(S& s, F& f) { f("bytes", s.bytes, enc::blob); }
};

struct MemoryPressure {
    ZARV_PROTO_MSG(MemoryPressure, unit)
    template <class S, class F>
    static void visit(S&, F&) {}
};

struct RemoveVolume {
    ZARV_PROTO_MSG(RemoveVolume, named)
    std::string_view name;
    template <class S, class F>
    static void visit(S& s, F& f) { f("name", s.name); }
};

struct Copy {
    ZARV_PROTO_MSG(Copy, tuple)
    CopySpec spec;
    template <class S, class F>
    static void visit(S& s, F& f) { f("spec", s.spec); }
};

struct CopyStat {
    ZARV_PROTO_MSG(CopyStat, named)
    FsEntry entry;
    std::string_view link;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("entry", s.entry);
        f("link", s.link);
    }
};

struct CopyDone {
    ZARV_PROTO_MSG(CopyDone, unit)
    template <class S, class F>
    static void visit(S&, F&) {}
};

struct Update {
    ZARV_PROTO_MSG(Update, named)
    std::string_view id;
    Limits limits;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("limits", s.limits);
    }
};

struct Freeze {
    ZARV_PROTO_MSG(Freeze, named)
    std::string_view id;
    bool frozen = false;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("frozen", s.frozen);
    }
};

struct StatsQuery {
    ZARV_PROTO_MSG(StatsQuery, named)
    std::string_view id;
    template <class S, class F>
    static void visit(S& s, F& f) { f("id", s.id); }
};

// The message `ContainerStats` carries the record of the same name.
struct ContainerStatsMsg {
    static constexpr Kind kind = Kind::ContainerStats;
    static constexpr std::string_view type_name = "ContainerStats";
    static constexpr Style style = Style::tuple;
    bool operator==(const ContainerStatsMsg&) const = default;
    ContainerStats stats;
    template <class S, class F>
    static void visit(S& s, F& f) { f("stats", s.stats); }
};

struct TopQuery {
    ZARV_PROTO_MSG(TopQuery, named)
    std::string_view id;
    template <class S, class F>
    static void visit(S& s, F& f) { f("id", s.id); }
};

struct Top {
    ZARV_PROTO_MSG(Top, tuple)
    StrList lines;
    template <class S, class F>
    static void visit(S& s, F& f) { f("lines", s.lines); }
};

struct NetAttach {
    ZARV_PROTO_MSG(NetAttach, named)
    std::string_view id;
    std::string_view ifname;
    NetSpec net;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("ifname", s.ifname);
        f("net", s.net);
    }
};

struct NetDetach {
    ZARV_PROTO_MSG(NetDetach, named)
    std::string_view id;
    std::string_view ifname;
    std::string_view bridge;
    Ip4 ip{};
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("ifname", s.ifname);
        f("bridge", s.bridge);
        f("ip", s.ip);
    }
};

struct Ack {
    ZARV_PROTO_MSG(Ack, unit)
    template <class S, class F>
    static void visit(S&, F&) {}
};

struct InputConsumed {
    ZARV_PROTO_MSG(InputConsumed, named)
    std::string_view id;
    std::uint32_t bytes = 0;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("bytes", s.bytes);
    }
};

// Addresses travel as numbers (ip4num), unlike Route and Uplink.
struct Publish {
    ZARV_PROTO_MSG(Publish, record)
    std::string_view id;
    bool udp = false;
    Ip4 host_ip{};
    std::uint16_t host_port = 0;
    Ip4 to_ip{};
    std::uint16_t to_port = 0;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("udp", s.udp, enc::bool32);
        f("host_ip", s.host_ip, enc::ip4num);
        f("host_port", s.host_port, enc::port32);
        f("to_ip", s.to_ip, enc::ip4num);
        f("to_port", s.to_port, enc::port32);
    }
};

struct Unpublish {
    ZARV_PROTO_MSG(Unpublish, named)
    std::string_view id;
    template <class S, class F>
    static void visit(S& s, F& f) { f("id", s.id); }
};

struct ListenQuery {
    ZARV_PROTO_MSG(ListenQuery, named)
    std::string_view id;
    template <class S, class F>
    static void visit(S& s, F& f) { f("id", s.id); }
};

struct Listening {
    ZARV_PROTO_MSG(Listening, tuple)
    StrList lines;
    template <class S, class F>
    static void visit(S& s, F& f) { f("lines", s.lines); }
};

struct Route {
    ZARV_PROTO_MSG(Route, named)
    Ip4 dst{};
    std::uint8_t prefix = 0;
    Ip4 via{};
    bool add = false;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("dst", s.dst);
        f("prefix", s.prefix);
        f("via", s.via);
        f("add", s.add);
    }
};

struct UplinkQuery {
    ZARV_PROTO_MSG(UplinkQuery, unit)
    template <class S, class F>
    static void visit(S&, F&) {}
};

struct Uplink {
    ZARV_PROTO_MSG(Uplink, named)
    Ip4 ip{};
    Ip4 gateway{};
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("ip", s.ip);
        f("gateway", s.gateway);
    }
};

struct RemoveBridge {
    ZARV_PROTO_MSG(RemoveBridge, named)
    std::string_view bridge;
    template <class S, class F>
    static void visit(S& s, F& f) { f("bridge", s.bridge); }
};

struct RetainLayers {
    ZARV_PROTO_MSG(RetainLayers, tuple)
    StrList digests;
    template <class S, class F>
    static void visit(S& s, F& f) { f("digests", s.digests); }
};

// A Run or an Exec that failed, in place of its Started. Like Started it names the container or
// exec it answers: the two go back as soon as the start is done, not in the order of requests.
struct StartFailed {
    ZARV_PROTO_MSG(StartFailed, named)
    std::string_view id;
    std::string_view message;
    template <class S, class F>
    static void visit(S& s, F& f) {
        f("id", s.id);
        f("message", s.message, enc::text);
    }
};

#undef ZARV_PROTO_MSG

using MsgVariant = std::variant<
    Hello, Ping, Pong, Shutdown, Error, StatsRequest, Stats, LayerQuery, LayerStatus, LayerBegin,
    LayerStored, Run, Started, Output, Exited, Kill, Remove, SetTime, Input, CloseStdin, Resize,
    Exec, Retain, FsStatRequest, FsStat, FsListRequest, FsList, FsRead, FsData, MemoryPressure,
    RemoveVolume, Copy, CopyStat, CopyDone, Update, Freeze, StatsQuery, ContainerStatsMsg,
    TopQuery, Top, NetAttach, NetDetach, Ack, InputConsumed, Publish, Unpublish, ListenQuery,
    Listening, Route, UplinkQuery, Uplink, RemoveBridge, RetainLayers, StartFailed>;

// One message. It borrows: its str, blob, text and list fields point into the frame it was
// decoded from, or into the sender's data, and must not outlive them.
struct Msg : MsgVariant {
    using MsgVariant::MsgVariant;
    Kind kind() const;
    std::string_view name() const { return kind_name(kind()); }
    // Appends one frame. Refused (the buffer unchanged) when it would exceed the frame limit.
    util::Result<void> encode(std::string& buf) const;
    template <class T>
    const T* get() const { return std::get_if<T>(static_cast<const MsgVariant*>(this)); }
};

// Decodes one whole frame, its length field included; the size of `frame` counts, not the
// length field. The result borrows from `frame`.
Decoded<Msg> decode(std::string_view frame);

// A Run from owned values; the same bytes as Msg::encode of the equivalent Run.
util::Result<void> encode_run(std::string& buf, const RunFields& run);

// Text forms, in the conventional debug notation.
std::string to_text(const Msg& m);
std::string to_text(const StrList& l);
std::string to_text(const Limits& l);
std::string to_text(const FsEntry& e);
std::string to_text(const ContainerStats& s);
std::string to_text(const NetSpec& n);
std::string to_text(const RunSpec& r);
std::string to_text(const ExecSpec& e);
std::string to_text(const CopySpec& c);
std::string to_text(const Hello& h);
std::string to_text(const Stats& s);
std::string to_text(const LayerBegin& l);
std::string to_text(const LayerStored& l);
std::string to_text(const Exited& e);
std::string to_text(const Publish& p);
// Quoted with escapes, as the debug form prints str fields: "a\"b".
std::string quote(std::string_view s);

}  // namespace zarv_proto

template <>
struct fmt::formatter<zarv_proto::Msg> : fmt::formatter<std::string_view> {
    auto format(const zarv_proto::Msg& m, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(zarv_proto::to_text(m), ctx);
    }
};
