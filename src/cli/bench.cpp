/*
 * Times a container that runs only `true`, over several routes, and prints a table of the results.
 * `run` parses the options and gathers one `Row` per route: `guest_row` boots a machine and talks
 * to it directly, while `measured` repeats `api_run` or `cli_run` against an engine whose socket
 * answers. The API route uses a small HTTP/1.1 client made of `http_send`, `reply_head` and the
 * two body readers; they share the connection's one buffered reader, so they must be called in the
 * order of the bytes on the wire. An error in a route that has begun ends the command without a
 * table.
 */
#include "cli/bench.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "cli/run.hpp"
#include "client/client.hpp"
#include "guest/guest.hpp"
#include "http1/message.hpp"
#include "image/store.hpp"
#include "proto/msg.hpp"
#include "util/command.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"

namespace zarv::bench {

namespace fs = std::filesystem;
namespace proto = zarv_proto;
using util::Kind;
using Clock = std::chrono::steady_clock;

namespace {

// Rounds done and thrown away at the start of a route: with `--runs 50` it makes 55 rounds and
// keeps the last 50.
constexpr std::uint64_t warmups = 5;
constexpr std::string_view usage =
    "usage: zarv bench [--runs N] [--image IMAGE] [--network none|bridge] [--only zarv|orbstack|docker]";

struct Options {
    std::uint64_t runs = 50;
    std::string image = "alpine:latest";
    bool bridge = false;
    // A lower-case prefix held against the lower-cased labels, so `docker` selects "Docker
    // Desktop"; unset selects every route.
    std::optional<std::string> only;
};

// `label` is more than display text: `--only` is matched against it, and `table` finds its
// reference rows by a leading "Zarv". `context` is what the docker tool gets as `--context`.
struct EngineEntry {
    const char* label;
    const char* socket;  // below the home folder
    const char* context;
};
// Fixed: they name the engines as each installs itself, whatever this program's flavour is.
constexpr EngineEntry engines[] = {
    {"Zarv daemon", ".zarv/run/docker.sock", "zarv"},
    {"OrbStack", ".orbstack/run/docker.sock", "orbstack"},
    {"Docker Desktop", ".docker/run/docker.sock", "desktop-linux"},
};

std::unexpected<util::Error> usage_error() { return util::fail(Kind::invalid_input, std::string(usage)); }

util::Result<Options> parse(std::span<const std::string> args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Checking the name first lets the last `else` below stand for `--network` alone. A new
        // option has to be added here and in the chain, or its value would be read as a network.
        if (a != "--runs" && a != "--only" && a != "--image" && a != "--network") return usage_error();
        if (i + 1 >= args.size()) return usage_error();
        // Steps over the value, so that the loop does not take it for an option. An option given
        // twice keeps its last value.
        const std::string& v = args[++i];
        if (a == "--runs") {
            auto n = util::parse_u64(v);
            if (!n) return usage_error();
            o.runs = *n;
        } else if (a == "--only") {
            o.only = util::ascii_lower(v);
        } else if (a == "--image") {
            o.image = v;
        } else {
            o.bridge = v == "bridge";
        }
    }
    return o;
}

void say(int fd, std::string_view text) { (void)util::write_all(fd, text); }

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- the minimal HTTP/1.1 exchange

// One line through its "\n"; nothing when the stream ends first.
util::Result<std::optional<std::string>> read_line(http1::Reader& r) {
    for (;;) {
        auto b = r.buffered();
        // A line may arrive in pieces, so the buffer is searched again from its start after each
        // fill. The line is copied out before `consume`, and only its own bytes are consumed: what
        // follows stays for the next reader.
        if (auto nl = b.find('\n'); nl != std::string_view::npos) {
            std::string line(b.substr(0, nl + 1));
            r.consume(nl + 1);
            return line;
        }
        // A read error leaves through the macro; a plain end of stream gives `nullopt`, which each
        // caller turns into its own message.
        if (!ZARV_TRY(r.fill())) return std::nullopt;
    }
}

// `n` bytes, appended to `keep` when given.
util::Result<void> read_exact(http1::Reader& r, std::uint64_t n, std::string* keep) {
    // With `n` at 0 nothing is read, so an empty body cannot block on the connection.
    while (n > 0) {
        auto b = r.buffered();
        if (b.empty()) {
            if (!ZARV_TRY(r.fill())) return util::fail(Kind::unexpected_eof, "connection closed in the body");
            continue;
        }
        // Takes no more than is still wanted, so bytes after the body stay buffered. For `n` = 10
        // with 4 bytes buffered it takes 4, then fills for the other 6.
        std::size_t take = std::size_t(std::min<std::uint64_t>(n, b.size()));
        if (keep) keep->append(b.substr(0, take));
        r.consume(take);
        n -= take;
    }
    return {};
}

// The head through its empty line, and the status: its second word, 0 when that is no number.
util::Result<std::pair<std::string, std::uint16_t>> reply_head(http1::Reader& r) {
    std::string head;
    for (;;) {
        auto line = ZARV_TRY(read_line(r));
        if (!line) return util::fail(Kind::other, "connection closed in headers");
        // Only a line of exactly "\r\n" ends the head; the others are kept with their line ends,
        // which the status and header searches rely on.
        if (*line == "\r\n") break;
        head += *line;
    }
    std::uint16_t status = 0;
    // The second word of the status line.
    std::string_view rest = std::string_view(head).substr(0, head.find('\n'));
    // Each call cuts one word off the front of `rest`, so the second call gives the status:
    // "HTTP/1.1 201 Created" yields "HTTP/1.1", then "201".
    auto word = [&] {
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
        std::string_view w = rest.substr(0, end);
        rest.remove_prefix(end);
        return w;
    };
    word();
    std::string_view second = word();
    auto [p, ec] = std::from_chars(second.data(), second.data() + second.size(), status);
    // The whole word must be digits: "20x" would otherwise pass as 20. The 0 matches none of the
    // codes the callers in `api_run` accept, so a garbled status line ends there as an error.
    if (second.empty() || ec != std::errc() || p != second.data() + second.size()) status = 0;
    return std::pair{std::move(head), status};
}

// A chunk-size line: hexadecimal, an optional leading "+", within 64 bits.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
    std::string_view v = util::trim(line);
    // `from_chars` takes no plus sign, so it is removed first. "1a\r\n" is trimmed to "1a" and
    // gives 26.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 16);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return n;
}

// A chunked body, its data appended to `keep` when given; `bad` names a malformed size.
util::Result<void> read_chunked(http1::Reader& r, std::string* keep, std::string_view bad) {
    for (;;) {
        auto line = ZARV_TRY(read_line(r));
        if (!line) return util::fail(Kind::unexpected_eof, "connection closed in the body");
        auto n = chunk_size(*line);
        // The margin of 2 keeps the size plus the line end after its data within 64 bits.
        if (!n || *n > UINT64_MAX - 2) return util::fail(Kind::other, std::string(bad));
        // What follows the last chunk stays unread. That is harmless because each request has its
        // own connection, which is not used again.
        if (*n == 0) return {};
        ZARV_TRY(read_exact(r, *n, keep));
        // Skips the line end behind the chunk's data; left in place, it would be read as the next
        // size line and fail.
        ZARV_TRY(read_exact(r, 2, nullptr));
    }
}

// ---- the rows

util::Result<Row> guest_row(const Options& o) {
    // The wording matters: `table` recognises this row by its leading "Zarv" and by "engine".
    Row row{"Zarv \u2014 engine (vsock to guest agent)", {}};
    auto root = ZARV_TRY(paths::data_dir());
    auto store = ZARV_TRY(zarv_image::store::Store::open(root));
    auto img = ZARV_TRY(run::image(store, o.image));
    auto g = ZARV_TRY(guest::Guest::boot(guest::BootConfig{.console = false, .devices = true}));
    // A row that fails leaves the link out of step: the machine is forced off, not asked.
    auto abandon = [&](util::Error e) {
        g.vm.force_stop();
        return std::unexpected(std::move(e));
    };
    // Layers go over before the loop, so no round's time includes them.
    if (auto sent = run::ensure_layers(g, store, img.layers); !sent) return abandon(sent.error());

    std::uint64_t setup_ns = 0, run_ns = 0;
    for (std::uint64_t i = 0; i < warmups + o.runs; ++i) {
        proto::RunFields f;
        f.id = run::new_id();
        // The request lists the layers in the reverse of the image's order.
        for (auto it = img.layers.rbegin(); it != img.layers.rend(); ++it) f.layers.push_back(it->digest);
        f.argv = {"true"};
        f.env = img.config.env;
        f.cwd = "/";
        f.hostname = f.id;
        f.flags = proto::run_flag::auto_remove | proto::run_flag::custom_driver;
        // The buffer lives across rounds and is written out whole, so it has to be emptied first.
        // Encoding happens before `t0` and is not timed.
        g.write_buf.clear();
        if (auto r = proto::encode_run(g.write_buf, f); !r) return abandon(r.error());
        auto t0 = Clock::now();
        if (auto w = util::write_all(g.fd.get(), g.write_buf); !w) return abandon(w.error());
        std::optional<proto::Exited> exited;
        Duration took{};
        // Start and output messages may come in any number before the exit. The clock stops as
        // soon as the exit is read, before its code is looked at.
        while (!exited) {
            auto m = g.read();
            if (!m) return abandon(m.error());
            if (m->get<proto::Started>() || m->get<proto::Output>()) continue;
            if (const auto* e = m->get<proto::Exited>()) {
                took = std::chrono::duration_cast<Duration>(Clock::now() - t0);
                exited = *e;
            } else if (const auto* err = m->get<proto::Error>()) {
                return abandon(util::Error{Kind::other, 0, std::string(err->message)});
            } else {
                return abandon(util::Error{Kind::other, 0,
                                           fmt::format("expected {}, got {}", "container output", proto::to_text(*m))});
            }
        }
        if (exited->code != 0) return abandon(util::Error{Kind::other, 0, fmt::format("container exited {}", exited->code)});
        // The guest's own figures are summed for counted rounds only, so that they cover the same
        // rounds as `row.runs`.
        if (i >= warmups) {
            row.runs.push_back(took);
            setup_ns += exited->setup_ns;
            run_ns += exited->run_ns;
        }
    }
    // At least 1, so that `--runs 0` prints zeros and does not divide by zero. A `setup_ns` of
    // 100,000,000 over 50 runs prints 2.00 ms.
    double n = double(std::max<std::uint64_t>(o.runs, 1));
    say(1, fmt::format("  Zarv guest-side mean: namespaces + mounts + cgroup {:.2f} ms, process lifetime {:.2f} ms\n",
                       double(setup_ns) / 1e6 / n, double(run_ns) / 1e6 / n));
    (void)std::move(g).shutdown();
    return row;
}

// One round over the API: create, send the wait, start, then drain the wait's body. The wait stays
// open on its own connection while the start uses another. The time includes making all three
// connections.
util::Result<Duration> api_run(const fs::path& socket, const Options& o) {
    const char* network = o.bridge ? "bridge" : "none";
    // The image goes in as a JSON string: a quote in it must not change the request.
    std::string body = fmt::format(R"({{"Image":{},"Cmd":["true"],"HostConfig":{{"AutoRemove":true,"NetworkMode":"{}"}}}})",
                                   nlohmann::json(o.image).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                   network);
    auto t0 = Clock::now();
    auto created = ZARV_TRY(http(socket, "/v1.41/containers/create", body));
    if (created.status != 201)
        return util::fail(Kind::other, fmt::format("create: HTTP {}: {}", created.status, util::lossy_utf8(created.body)));
    auto j = nlohmann::json::parse(created.body, nullptr, false);
    // Parsing without exceptions turns a bad body into a discarded value, which is tested before
    // any member is looked up.
    if (j.is_discarded() || !j.is_object() || !j.contains("Id") || !j["Id"].is_string())
        return util::fail(Kind::other, "create: no Id");
    std::string id = j["Id"].get<std::string>();

    // The wait is asked for, and its head read, before the start: a short container cannot be
    // gone before it is waited for.
    auto wait = ZARV_TRY(http_send(socket, fmt::format("/v1.41/containers/{}/wait?condition=removed", id)));
    // A reference into `wait`, which must therefore stay alive until the body has been read below.
    http1::Reader& reader = wait.buffered();
    auto [head, wait_status] = ZARV_TRY(reply_head(reader));
    auto started = ZARV_TRY(http(socket, fmt::format("/v1.41/containers/{}/start", id)));
    if (started.status != 204)
        return util::fail(Kind::other, fmt::format("start: HTTP {}: {}", started.status, util::lossy_utf8(started.body)));
    // Reading up to the last chunk is what waits for the removal; the data itself is dropped.
    // After a 404 there is no body to wait on, and the clock stops right after the start's reply.
    if (wait_status == 200) ZARV_TRY(read_chunked(reader, nullptr, "wait: bad chunk"));
    else if (wait_status != 404) return util::fail(Kind::other, fmt::format("wait: HTTP {}", wait_status));
    return std::chrono::duration_cast<Duration>(Clock::now() - t0);
}

// Takes the raw wait status of a process that has ended: 256 gives "exit status: 1", 9 gives
// "signal: 9 (SIGKILL)". `sigabbrev_np` returns the name without "SIG", or null for a number it
// does not know.
std::string exit_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
}

// The time covers the docker tool's own start as well as the container. Naming the context keeps
// the round on engine `e`, whichever context the user has active.
util::Result<Duration> cli_run(const fs::path& docker, const EngineEntry& e, const Options& o) {
    auto t0 = Clock::now();
    auto r = ZARV_TRY(util::run_capture({docker.string(), "--context", e.context, "run", "--rm", "--network",
                                         o.bridge ? "bridge" : "none", o.image, "true"},
                                        true, true, false));
    auto took = std::chrono::duration_cast<Duration>(Clock::now() - t0);
    if (r.wait_status != 0) return util::fail(Kind::other, fmt::format("docker run failed: {}", exit_text(r.wait_status)));
    return took;
}

// `one` returns its own timing, so the loop around it is not counted. The first failing round,
// warm-up or not, fails the whole row.
template <class One>
util::Result<Row> measured(std::string label, std::uint64_t runs, One one) {
    Row row{std::move(label), {}};
    for (std::uint64_t i = 0; i < warmups + runs; ++i) {
        Duration d = ZARV_TRY(one());
        if (i >= warmups) row.runs.push_back(d);
    }
    return row;
}

// Only connects and sends no request. A socket file left behind with no listener counts as not
// running.
bool answers(const fs::path& socket) { return util::socket::connect(socket).has_value(); }

}  // namespace

Duration pct(std::span<const Duration> durations, unsigned percent) {
    if (durations.empty()) return Duration::zero();
    std::vector<Duration> sorted(durations.begin(), durations.end());
    std::sort(sorted.begin(), sorted.end());
    std::size_t n = sorted.size();
    // For 50 durations, 50 percent picks index 25 and 99 percent index 49. The `min` matters at
    // 100 percent, where the index would be `n`. Sorting a copy leaves the caller's order as it
    // was.
    return sorted[std::min(n - 1, n * percent / 100)];
}

// Returns with the reply still unread, which lets `api_run` have a wait pending while it sends the
// start.
util::Result<client::Conn> http_send(const fs::path& socket, std::string_view path, std::optional<std::string_view> body) {
    auto conn = ZARV_TRY(client::Conn::open(socket, {.read = std::chrono::seconds(30)}));
    // Every request has the two body headers, also without a body.
    ZARV_TRY(conn.write({"POST", path, "Connection: close\r\n", body.value_or(""), "docker"}));
    return conn;
}

util::Result<Reply> http(const fs::path& socket, std::string_view path, std::optional<std::string_view> body) {
    auto conn = ZARV_TRY(http_send(socket, path, body));
    http1::Reader& reader = conn.buffered();
    auto [head, status] = ZARV_TRY(reply_head(reader));
    Reply reply{status, {}};
    // Header names may come in any case, so the search runs on a lower-cased copy. Chunked is
    // tested first and wins over a length.
    std::string low = util::ascii_lower(head);
    if (low.find("transfer-encoding: chunked") != std::string::npos) {
        ZARV_TRY(read_chunked(reader, &reply.body, "bad chunk size"));
        return reply;
    }
    for (auto line : util::lines(low)) {
        if (!line.starts_with("content-length:")) continue;
        // 15 is the length of "content-length:". Only the first such line counts; without one, as
        // in a 204 reply, the body stays empty.
        if (auto n = util::parse_u64(util::trim(line.substr(15)))) ZARV_TRY(read_exact(reader, *n, &reply.body));
        break;
    }
    return reply;
}

std::string table(const std::vector<Row>& rows) {
    auto kind = [](const Row& r) { return r.label.find("CLI") != std::string::npos ? "CLI" : "API"; };
    std::string out = fmt::format("{:44}", "");
    // A space and nine columns, the same width as a value below: a space, six columns and " ms".
    for (const char* h : {"p50", "p99", "mean"}) out += fmt::format(" {:>9}", h);
    out += "\n";
    for (const auto& r : rows) {
        Duration sum{};
        for (auto d : r.runs) sum += d;
        // A row without runs divides by 1 and shows zeros.
        Duration mean = sum / std::max<std::size_t>(r.runs.size(), 1);
        Duration median = pct(r.runs, 50);
        std::string compare;
        const Row* ref = nullptr;
        // The first match wins. An engine-only row matches both kinds, so when `run` has put it
        // first, every other engine is compared with it; otherwise API goes with API and CLI with
        // CLI. The `string_view` makes the comparison one of text, not of pointers.
        for (const auto& c : rows)
            if (c.label.starts_with("Zarv") &&
                (std::string_view(kind(c)) == kind(r) || c.label.find("engine") != std::string::npos)) {
                ref = &c;
                break;
            }
        if (ref && !r.label.starts_with("Zarv")) {
            Duration ref_median = pct(ref->runs, 50);
            // A zero reference median gives no factor. A median of 300 ms against 100 ms prints
            // "3× Zarv".
            if (ref_median.count() != 0)
                compare = fmt::format("   {:.0f}\u00d7 Zarv", std::chrono::duration<double>(median).count() /
                                                               std::chrono::duration<double>(ref_median).count());
        }
        out += fmt::format("{:<44} {:6.2f} ms {:6.2f} ms {:6.2f} ms{}\n", r.label, ms(median), ms(pct(r.runs, 99)),
                           ms(mean), compare);
    }
    return out;
}

util::Result<void> run(std::span<const std::string> args) {
    Options o = ZARV_TRY(parse(args));
    say(1, fmt::format("Container lifecycle: {} \u2192 `true` \u2192 exit \u2192 removed, {} runs (+{} warm-up)\n\n",
                       o.image, o.runs, warmups));
    std::vector<Row> rows;
    // Here the given word must be a prefix of "zarv", so `--only "zarv d"` leaves out the
    // engine-only row but still selects "Zarv daemon" below.
    if (!o.only || std::string_view("zarv").starts_with(*o.only)) {
        auto own = paths::socket_path();
        if (own && answers(*own)) {
            say(1, "  Zarv engine-only row skipped: the daemon is running (measured through it below)\n");
        } else {
            rows.push_back(ZARV_TRY(guest_row(o)));
        }
    }
    auto home = util::env("HOME");
    if (!home) return util::fail(Kind::other, "HOME is not set");
    const char* network = o.bridge ? "bridge" : "none";
    std::optional<fs::path> docker;
    for (const auto& e : engines) {
        if (o.only && !util::ascii_lower(e.label).starts_with(*o.only)) continue;
        fs::path socket = fs::path(*home) / e.socket;
        if (!answers(socket)) {
            say(1, fmt::format("  {}: not running, skipped\n", e.label));
            continue;
        }
        // Progress goes to standard error, which keeps it out of a redirected table.
        say(2, fmt::format("  measuring {}\u2026\n", e.label));
        rows.push_back(ZARV_TRY(measured(fmt::format("{} \u2014 Docker API, --network {}", e.label, network), o.runs,
                                         [&] { return api_run(socket, o); })));
        // Looked up once, and only after an engine has answered, so without a running engine the
        // tool is not needed.
        if (!docker) docker = client::docker_cli();
        if (!docker) return util::fail(Kind::not_found, "the docker command-line tool is not on PATH");
        rows.push_back(ZARV_TRY(measured(fmt::format("{} \u2014 docker CLI, --network {}", e.label, network), o.runs,
                                         [&] { return cli_run(*docker, e, o); })));
    }
    say(1, table(rows));
    return {};
}

}  // namespace zarv::bench
