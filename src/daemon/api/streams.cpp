// Attach, exec and the pumps that move a process's bytes between the guest and a client.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <sstream>
#include <thread>

#include "daemon/api/api.hpp"
#include "daemon/http/http.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::api {

namespace {

using engine::Error;

constexpr std::string_view UPGRADED =
    "Content-Type: application/vnd.docker.raw-stream\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n";

bool flag_of(const http::Request& r, std::string_view key) { return r.flag(key); }

// What was written to the connection and its client has not read yet: a unix socket counts it as
// the sender's until then (TCP until it is acknowledged). Nothing when that cannot be told.
int unread(int out) {
    int n = 0;
    return ::ioctl(out, SIOCOUTQ, &n) == 0 ? n : 0;
}

// A client that takes the connection over reads the head through its HTTP library, whose buffer
// would swallow stream bytes that had arrived with it, and then reads the socket itself. Output
// begins once the head has been read, or after a moment for a client that reads nothing yet.
void await_head_read(int out) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         std::chrono::steady_clock::now() < until;) {
        if (unread(out) == 0) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// How long an attached client may leave its output unread, counting only the time it could have
// read it, before the waiters for the container's end stop waiting for it.
constexpr auto STALL = std::chrono::seconds(2);
// How often a client that has not read all yet is looked at; how long a write waits for room
// before it looks again whether the container has ended.
constexpr auto LOOK = std::chrono::milliseconds(10);
constexpr int ROOM_MS = 100;

// The fields of a /proc stat file after the command's name, which may hold spaces and parentheses.
std::optional<std::string> stat_fields(const std::filesystem::path& file) {
    auto text = util::read_file(file.string(), 4096);
    if (!text) return std::nullopt;
    auto close = text->rfind(')');
    if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
    return text->substr(close + 2);
}

struct Activity {
    std::uint64_t ticks = 0;  // processor time its threads have used
    bool runnable = false;    // one of its threads runs or waits for a processor
};

std::optional<Activity> activity(pid_t pid) {
    std::filesystem::path dir = "/proc/" + std::to_string(pid);
    auto own = stat_fields(dir / "stat");
    if (!own) return std::nullopt;
    Activity a;
    std::istringstream fields(*own);
    std::string f;
    for (int i = 0; i <= 12 && fields >> f; ++i)
        if (i == 11 || i == 12) a.ticks += util::parse_u64(f).value_or(0);  // utime, stime
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir / "task", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        auto t = stat_fields(it->path() / "stat");
        if (t && t->front() == 'R') a.runnable = true;
    }
    return a;
}

// The process at the other end of a unix socket; 0 when it is not seen here: over TCP, in
// another PID namespace, or this engine itself, relaying a guest's client.
pid_t peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return 0;
    return cred.pid == ::getpid() ? 0 : cred.pid;
}

// Whether an attached client still takes its output. Time counts against it only while it had
// the chance to read: while none of its threads ran or waited to run, and as the processor time
// it used; a client that a loaded machine keeps waiting to run is waited for, however long. For a
// client whose process is not seen here, all the time counts.
class Taker {
public:
    explicit Taker(int out) : out_(out), pid_(peer_of(out)) {}

    bool has_all() const { return unread(out_) == 0; }

    // The client made room for more.
    void wrote() {
        idle_ = {};
        left_ = unread(out_);
    }

    // Called as often as liked while output waits for the client: true once it has left it
    // unread for the whole allowance.
    bool stopped() {
        auto now = std::chrono::steady_clock::now();
        if (last_ && now - *last_ < LOOK) return idle_ >= STALL;
        int left = unread(out_);
        auto seen = pid_ > 0 ? activity(pid_) : std::nullopt;
        if (left < left_) {
            idle_ = {};
        } else if (last_) {
            if (!seen || !seen->runnable) idle_ += now - *last_;
            if (seen && seen_ && seen->ticks > seen_->ticks)
                idle_ += std::chrono::milliseconds((seen->ticks - seen_->ticks) * 1000 / CLOCK_TICKS);
        }
        left_ = left;
        last_ = now;
        seen_ = seen;
        return idle_ >= STALL;
    }

private:
    static inline const std::uint64_t CLOCK_TICKS = std::max<long>(::sysconf(_SC_CLK_TCK), 1);
    int out_;
    pid_t pid_;
    int left_ = 0;
    std::chrono::steady_clock::duration idle_{};
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::optional<Activity> seen_;
};

// 101 only for a client that asked to take the connection over; any other gets 200 and the same
// stream on the same connection, to its end.
util::Result<void> stream_head(int out, const http::Request& r, bool tty) {
    if (r.header("upgrade") || http1::header_has_token(r.headers, "connection", "upgrade")) {
        ZARV_TRY(http::head(out, 101, UPGRADED));
        await_head_read(out);
        return {};
    }
    return http::head(out, 200, tty ? "Content-Type: application/vnd.docker.raw-stream\r\n"
                                    : "Content-Type: application/vnd.docker.multiplexed-stream\r\n");
}

// The client sees the end of the output while it may still send input.
void end_output(int out) { ::shutdown(out, SHUT_WR); }

constexpr std::string_view DEFAULT_DETACH_KEYS = "\x10\x11";  // ctrl-p, ctrl-q

// Docker's detach keys: comma-separated "ctrl-" and one of a-z, @, [, \, ], ^, _, or single
// characters; none when the text is not of that form.
std::optional<std::string> detach_keys(std::string_view text) {
    std::string keys;
    while (!text.empty()) {
        std::size_t c = text.find(',');
        std::string_view k = text.substr(0, c);
        text = c == std::string_view::npos ? std::string_view() : text.substr(c + 1);
        if (k.size() == 1) {
            keys += k[0];
        } else if (k.size() == 6 && k.starts_with("ctrl-")) {
            char x = k[5];
            if (x >= 'a' && x <= 'z') keys += char(x - 'a' + 1);
            else if (x == '@') keys += '\0';
            else if (x >= '[' && x <= '_') keys += char(x - '[' + 27);
            else return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return keys;
}

}  // namespace

bool DetachMatch::feed(std::string_view in, std::string& out) {
    for (char c : in) {
        if (keys.empty()) {
            out += c;
            continue;
        }
        if (c != keys[matched]) {
            // What was held back was input after all.
            out.append(keys, 0, matched);
            matched = 0;
            if (c != keys[0]) {
                out += c;
                continue;
            }
        }
        if (++matched == keys.size()) return true;
    }
    return false;
}

std::string frame_header(std::uint8_t stream, std::uint32_t length) {
    std::string h(8, '\0');
    h[0] = static_cast<char>(stream);
    h[4] = static_cast<char>(length >> 24);
    h[5] = static_cast<char>(length >> 16);
    h[6] = static_cast<char>(length >> 8);
    h[7] = static_cast<char>(length);
    return h;
}

namespace {

// A chunk as the client reads it: raw with a tty; without one a frame per chunk, a chunk larger
// than a frame can say split, never merged. Nothing for a stream the client did not ask for.
std::string on_wire(const engine::Chunk& chunk, bool tty, bool want_stdout, bool want_stderr) {
    const auto& [stream, bytes] = chunk;
    if (!(stream == zarv_proto::Stream::Stdout ? want_stdout : want_stderr)) return {};
    if (tty) return bytes;
    std::string wire;
    for (std::string_view rest = bytes; !rest.empty();) {
        std::size_t n = std::min<std::size_t>(rest.size(), 0xFFFFFFFFu);
        wire += frame_header(static_cast<std::uint8_t>(stream), static_cast<std::uint32_t>(n));
        wire += rest.substr(0, n);
        rest.remove_prefix(n);
    }
    return wire;
}

// An attach's pump. A client may read the output here and the container's end on another
// connection, and with both waiting take the end first (an event loop's order is not the
// sockets'): once the container has ended, its waiters go on only when the client has read every
// byte, or has stopped reading. What is left then still goes to the client.
util::Result<void> pump_attached(engine::ChunkQueue& queue, bool tty, bool want_stdout, bool want_stderr, int out) {
    Taker taker(out);
    std::deque<engine::Chunk> rest;
    bool let_go = false;
    auto give_up_waiting = [&] {
        if (let_go || !queue.closed() || !taker.stopped()) return;
        while (auto c = queue.try_recv()) rest.push_back(std::move(*c));
        queue.finish();
        let_go = true;
    };
    for (;;) {
        std::optional<engine::Chunk> chunk;
        if (!let_go) {
            chunk = queue.recv();
        } else if (!rest.empty()) {
            chunk = std::move(rest.front());
            rest.pop_front();
        }
        if (!chunk) break;
        std::string wire = on_wire(*chunk, tty, want_stdout, want_stderr);
        for (std::string_view left = wire; !left.empty();) {
            // Never SIGPIPE; while the client makes no room, whether it still takes the output
            // is looked at again once the container has ended.
            ssize_t n = ::send(out, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                left.remove_prefix(static_cast<std::size_t>(n));
                taker.wrote();
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return util::fail_errno(errno);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{out, POLLOUT, 0};
                (void)::poll(&p, 1, ROOM_MS);
                give_up_waiting();
            }
        }
    }
    end_output(out);
    while (!let_go && !taker.has_all()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        give_up_waiting();
    }
    return {};
}

}  // namespace

util::Result<void> pump(engine::ChunkQueue& queue, bool tty, bool want_stdout, bool want_stderr, int out) {
    for (;;) {
        auto chunk = queue.recv();
        if (!chunk) return {};
        std::string wire = on_wire(*chunk, tty, want_stdout, want_stderr);
        if (!wire.empty()) ZARV_TRY(http::write(out, wire));
    }
}

util::Result<void> forward_stdin(const EnginePtr& engine, std::string id, int conn, http1::Reader& reader,
                                 StdinEnd end) {
    std::string early(reader.buffered());
    reader.consume(early.size());
    int fd = ::fcntl(conn, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return util::fail_errno(errno);
    auto own = std::make_shared<util::UniqueFd>(fd);
    return util::spawn_detached("zarv-stdin", [engine, id = std::move(id), own, early = std::move(early), end = std::move(end)] {
        DetachMatch detach{end.detach_keys};
        std::string piece;
        // False when the engine refused the input, or the client detached.
        auto hand = [&](std::string_view bytes) {
            piece.clear();
            bool detached = detach.feed(bytes, piece);
            // Input the engine refuses ends the forwarding without closing the process's input.
            if (!piece.empty() && !engine->input(id, piece)) return false;
            if (detached && end.output) end.output->close();  // the attach ends; the process runs on
            return !detached;
        };
        if (!early.empty() && !hand(early)) return;
        char buf[32768];
        for (;;) {
            auto n = util::read_some(own->get(), buf);
            if (!n || *n == 0) break;
            if (!hand(std::string_view(buf, *n))) return;
        }
        if (end.close_input) (void)engine->close_stdin(id);
        else if (end.end_output && end.output) end.output->close();
    });
}

util::Result<Outcome> attach(int out, const http::Request& r, const EnginePtr& engine, std::string_view id,
                             http1::Reader& reader) {
    bool want_out = flag_of(r, "stdout"), want_err = flag_of(r, "stderr"), want_in = flag_of(r, "stdin");
    std::string keys(DEFAULT_DETACH_KEYS);
    if (auto asked = r.query("detachKeys"); asked && !asked->empty()) {
        auto k = detach_keys(*asked);
        if (!k) return error(out, Error::bad_request(fmt::format("Invalid detach keys ({}) provided", *asked)));
        keys = std::move(*k);
    }
    auto queue = std::make_shared<engine::ChunkQueue>();
    // However the handler ends, the container's end is not waited on for this client any more.
    struct Finish {
        std::shared_ptr<engine::ChunkQueue> q;
        ~Finish() { q->finish(); }
    } finish{queue};
    auto attached = engine->attach(id, queue);
    if (!attached) return error(out, attached.error());
    auto [full, tty, stdin_once] = std::move(*attached);
    engine->emit_container("attach", full);
    ZARV_TRY(stream_head(out, r, tty));
    // A client that detaches, or one of several that leaves, must not end an interactive
    // container's input; only the single attach of a run -i does. A terminal's input ends by
    // its own keys, never by the client's leaving (the docker tool leaves when it reads its
    // detach keys itself): the attach then ends, and the container runs on.
    if (want_in)
        ZARV_TRY(forward_stdin(engine, full, out, reader,
                               {.close_input = stdin_once && !tty, .end_output = tty, .detach_keys = keys, .output = queue}));
    ZARV_TRY(pump_attached(*queue, tty, want_out, want_err, out));
    return Outcome::close;
}

engine::Result<nlohmann::json> exec_create(std::string_view body, Engine& engine, std::string_view id) {
    auto doc = json_body(body);
    if (!doc) return engine::fail(doc.error());
    const nlohmann::json& b = doc->is_object() ? *doc : nlohmann::json::object();
    if (const auto& u = b.contains("User") ? b["User"] : nlohmann::json(); u.is_string())
        if (auto why = bad_user(u.get_ref<const std::string&>())) return engine::fail(engine::Error::bad_request(*why));
    if (b.contains("Env"))
        if (auto why = bad_env(b["Env"])) return engine::fail(engine::Error::bad_request(*why));
    auto text = [&](const char* key) { return b.contains(key) && b[key].is_string() ? b[key].get<std::string>() : std::string(); };
    auto boolean = [&](const char* key) { return b.contains(key) && b[key].is_boolean() && b[key].get<bool>(); };
    engine::ExecConfig cfg;
    if (b.contains("ConsoleSize")) cfg.console_size = console_size(b["ConsoleSize"]);
    if (b.contains("Cmd")) cfg.cmd = strings(b["Cmd"]).value_or(std::vector<std::string>());
    if (b.contains("Env")) cfg.env = strings(b["Env"]).value_or(std::vector<std::string>());
    cfg.cwd = text("WorkingDir");
    cfg.user = text("User");
    cfg.tty = boolean("Tty");
    cfg.attach_stdin = boolean("AttachStdin");
    cfg.privileged = boolean("Privileged");
    {
        auto c = engine.container(id);
        if (!c) return engine::fail(c.error());
        if (cfg.cwd.empty()) cfg.cwd = c->spec.cwd;
        if (cfg.user.empty()) cfg.user = c->spec.user;
        cfg.privileged = cfg.privileged || c->spec.privileged;
    }
    auto exec_id = engine.exec_create(id, std::move(cfg));
    if (!exec_id) return engine::fail(exec_id.error());
    return nlohmann::json{{"Id", *exec_id}};
}

util::Result<Outcome> exec_start(int out, const http::Request& r, const EnginePtr& engine, std::string_view id,
                                 http1::Reader& reader) {
    nlohmann::json b = util::json_reader::parse(r.body).value_or(nlohmann::json());
    if (!b.is_object()) b = nlohmann::json::object();
    bool detach = b.contains("Detach") && b["Detach"].is_boolean() && b["Detach"].get<bool>();
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
    if (b.contains("ConsoleSize")) size = console_size(b["ConsoleSize"]);
    struct Noted {
        bool stdin_attached = false, tty = false, ran = false;
    };
    auto noted = engine->with_exec(id, [&](engine::Exec& e) {
        if (size) e.config.console_size = size;
        return Noted{e.config.attach_stdin, e.config.tty, e.running || e.exit_code.has_value()};
    });
    if (!noted) return error(out, noted.error());
    if (noted->ran) return error(out, Error::conflict("exec has already run"));
    if (detach) {
        auto started = engine->exec_start(id);
        if (!started) return error(out, started.error());
        auto queue = started->output;
        // Nobody reads this exec's output: drain it so that the exec runs to its end.
        auto drained = util::spawn_detached("", [queue] {
            while (queue->recv()) {
            }
        });
        if (!drained) return std::unexpected(std::move(drained).error());
        ZARV_TRY(http::head(out, 204));
        return Outcome::keep;
    }
    // The head goes out before the process starts: a client that reads the socket itself once it
    // has the head must find every byte of the output after it.
    ZARV_TRY(stream_head(out, r, noted->tty));
    auto started = engine->exec_start(id);
    if (!started) {
        // The stream is the only place left to tell why; the exec ends with 126 as a failed
        // start does.
        std::string text = started.error().text() + "\r\n";
        if (!noted->tty)
            text = frame_header(static_cast<std::uint8_t>(zarv_proto::Stream::Stdout),
                                static_cast<std::uint32_t>(text.size())) + text;
        ZARV_TRY(http::write(out, text));
        end_output(out);
        return Outcome::close;
    }
    auto queue = started->output;
    // As for an attach: a terminal's input is not closed by the client's leaving.
    if (noted->stdin_attached)
        ZARV_TRY(forward_stdin(engine, std::string(id), out, reader,
                               {.close_input = !started->tty, .end_output = started->tty,
                                .detach_keys = std::string(DEFAULT_DETACH_KEYS), .output = queue}));
    auto pumped = pump(*queue, started->tty, true, true, out);
    queue->close();
    if (!pumped) return std::unexpected(std::move(pumped).error());
    end_output(out);
    return Outcome::close;
}

nlohmann::json exec_inspect(const engine::Exec& e) {
    const auto& cmd = e.config.cmd;
    nlohmann::json args = nlohmann::json::array();
    for (std::size_t i = 1; i < cmd.size(); ++i) args.push_back(cmd[i]);
    return {
        {"ContainerID", e.container_id},
        {"ExitCode", e.exit_code ? nlohmann::json(*e.exit_code) : nlohmann::json()},
        {"ID", e.id},
        {"OpenStderr", true},
        {"OpenStdin", e.config.attach_stdin},
        {"OpenStdout", true},
        {"Pid", e.pid},
        {"ProcessConfig",
         {{"arguments", args},
          {"entrypoint", cmd.empty() ? nlohmann::json() : nlohmann::json(cmd[0])},
          {"privileged", false},
          {"tty", e.config.tty},
          {"user", e.config.user}}},
        {"Running", e.running},
    };
}

}  // namespace zarv::daemon::api
