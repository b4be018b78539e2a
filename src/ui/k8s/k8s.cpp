/*
 * Carries out the page's Kubernetes actions, which handle() picks by name; the slow ones run on
 * detached threads and answer with events. Cluster changes pass through op(), which admits one at
 * a time, to a child process whose output lines become progress events, and end with a new
 * listing. listing() joins the node's state, kubectl's pods and services and the config into one
 * event. Pod logs flow from reader() through a Pipe to batcher(); a generation number raised by
 * stop_logs() tells both threads that their stream is over.
 */
#include "ui/k8s/k8s.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "diag/log.hpp"
#include "k8s/config/config.hpp"
#include "ui/brand.hpp"
#include "ui/daemon.hpp"
#include "ui/emit.hpp"
#include "ui/host.hpp"
#include "ui/k8s/link.hpp"
#include "ui/k8s_items/items.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

extern char** environ;

namespace zarv::ui::k8s {

using nlohmann::json;

namespace {

std::mutex OP_MU;
// The cluster operation under way, guarded by OP_MU. op() sets it before the thread starts and
// op_thread() clears it, so a set value means that further changes are refused.
std::optional<std::string> OP;
// Unix seconds; before this time listing() skips kubectl and reports the API server as not ready.
// The end of a cluster operation sets it back to 0.
std::atomic<std::uint64_t> QUIET_UNTIL{0};
// True from list() until the listing is about to be sent; requests in between are dropped, as the
// running one answers them.
std::atomic<bool> LISTING{false};

// Number of the current log stream. A reader or batcher holding an older number must stop and send
// nothing more.
std::atomic<std::uint64_t> LOGS_GEN{0};
std::mutex PID_MU;
// Process id of the running "kubectl logs" as its own shell printed it, so it means something just
// to a "kill" sent through exec_start().
std::optional<std::uint32_t> LOGS_PID;
std::mutex SOCK_MU;
// A duplicate of the log connection's descriptor, kept so that stop_logs() can wake a reader
// blocked in a read.
util::UniqueFd LOGS_SOCK;

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

std::string text_of(const json& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag_of(const json& v, const char* key) {
    if (!v.is_object()) return false;
    auto it = v.find(key);
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

std::uint64_t now_s() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string context() { return std::string(flavor::KUBE_CONTEXT.get()); }

json config_json(const zarv::k8s::Config& c) {
    json out = {{"lan", c.lan}, {"tls_san", c.tls_san}};
    if (c.port) out["port"] = *c.port;
    return out;
}

json port_json(const std::optional<std::uint16_t>& p) { return p ? json(*p) : json(); }

// --- cluster operations ---

// The last non-blank line of the child's error output without its "zarv: ".
std::string child_error(std::string_view err) {
    std::string last;
    std::size_t start = 0;
    while (start <= err.size()) {
        std::size_t nl = err.find('\n', start);
        std::string_view line = err.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        line = util::trim(line);
        if (!line.empty()) last = std::string(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (last.starts_with("zarv: ")) last.erase(0, 6);
    return last.empty() ? std::string("zarv k8s failed") : last;
}

std::string read_all(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Beyond about 1 MiB the bytes are dropped but still read, because a full pipe would block
        // the child.
        if (out.size() < (1u << 20)) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void progress(const std::string& name, std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    while (line.ends_with(ELLIPSIS)) line.resize(line.size() - ELLIPSIS.size());
    emit(dump(json{{"type", "k8sop"}, {"op", name}, {"state", "progress"}, {"line", line}}));
}

// Runs `<program> k8s ARGS…`, forwarding its output lines; the error text when it fails.
util::Result<void> run_child(const std::string& name, const std::vector<std::string>& args) {
    auto exe = ZARV_TRY(engine_program());
    ZARV_TRY(ensure_daemon());
    int out[2], err[2];
    // Close-on-exec keeps these ends out of other children, where an open write end would hold
    // back the end of file. The copies made by adddup2 lose the flag, so this child does get its 1
    // and 2.
    if (::pipe2(out, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    util::UniqueFd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    util::UniqueFd err_r(err[0]), err_w(err[1]);

    std::vector<std::string> argv_s{exe.string(), "k8s"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken once argv_s is complete: a later insertion could move the strings and
    // leave them dangling. The environment below follows the same order.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    // An inherited ZARV_OP is left out, so the child sees one value: this thread's operation id,
    // or empty text without one.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("ZARV_OP=")) env_s.emplace_back(*e);
    env_s.push_back("ZARV_OP=" + diag::current_op().value_or(""));
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return util::fail_errno(rc, exe.string());
    // The parent's write ends must go, or the reads below would never see end of file after the
    // child exits.
    out_w.reset();
    err_w.reset();

    // The error output is read beside the output, so that neither pipe can fill and stall the child.
    auto err_text = std::make_shared<std::string>();
    // Descriptor and text are shared with the thread, so it can be detached on the waitpid failure
    // below and outlive this function.
    auto err_fd = std::make_shared<util::UniqueFd>(std::move(err_r));
    auto reader = util::spawn("zarv-k8s-operr", [err_fd, err_text] {
        *err_text = read_all(err_fd->get());
        err_fd->reset();
    });
    // With no thread to drain it, the read end is closed, so the child's writes to it fail instead
    // of blocking on a full pipe.
    if (!reader) err_fd->reset();

    std::string pending;
    char buf[8192];
    for (bool go = true; go;) {
        ssize_t n = ::read(out_r.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // A read may end inside a line: "a\nb" sends "a" and keeps "b" until its line feed
        // arrives.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // A line that lossy_utf8 would alter ends the forwarding; the result still comes from
            // the child's exit status.
            if (util::lossy_utf8(line) != line) {
                go = false;
                break;
            }
            progress(name, std::move(line));
        }
    }
    out_r.reset();

    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0) break;
        if (errno == EINTR) continue;
        int e = errno;
        if (reader) reader->detach();
        return util::fail_errno(e, "waiting for zarv k8s");
    }
    // Joined before err_text is read: the thread writes it without a lock, and the join also makes
    // sure the text is complete.
    if (reader) reader->join();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return util::fail(util::Kind::other, child_error(*err_text));
}

void op_thread(const std::string& name, const std::vector<std::string>& args) {
    // Gives this thread an operation id, which run_child() hands to the child and the error event
    // carries as "logop".
    diag::OpScope scope(diag::new_op("k8s" + name));
    if (diag::enabled(diag::Level::info)) diag::write(diag::Level::info, "action started", {{"action", "k8s " + name}});
    auto r = run_child(name, args);
    {
        // Released before the final event and the listing, so that a page reacting to either can
        // start the next change and the listing doesn't show this one as running.
        std::lock_guard lk(OP_MU);
        OP.reset();
    }
    QUIET_UNTIL = 0;
    if (r) {
        std::optional<std::uint16_t> port;
        // A port is reported for a running node; in other states it is null, while "want_port"
        // comes from the config.
        if (auto n = node_state(); n && n->state == "running") port = n->port;
        emit(dump(json{{"type", "k8sop"},
                       {"op", name},
                       {"state", "done"},
                       {"context", context()},
                       {"port", port_json(port)},
                       {"want_port", zarv::k8s::config().effective_port()}}));
    } else {
        if (diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, "action failed", {{"action", "k8s " + name}, {"error", r.error().text()}});
        auto id = diag::current_op();
        emit(dump(json{{"type", "k8sop"}, {"op", name}, {"state", "error"}, {"error", r.error().text()},
                       {"logop", id ? json(*id) : json()}}));
    }
    list();
}

// --- the listing ---

void listing() {
    auto cur = current_op();
    bool starting = cur && *cur == "start";
    json ev = {{"type", "k8s"}, {"starting", starting}};
    auto node = node_state();
    if (!node) {
        ev["state"] = "unreachable";
        ev["error"] = node.error().text();
    } else {
        ev["state"] = node->state;
        if (node->state == "running") {
            std::uint64_t now = now_s();
            if (now < QUIET_UNTIL.load()) {
                ev["ready"] = false;
                ev["error"] = "the API server didn't answer; asking again shortly";
            } else {
                auto ran = kubectl({"get", "pods,services", "--all-namespaces", "-o", "json", "--request-timeout=20s"});
                std::optional<util::Error> failed;
                json parsed;
                if (!ran) {
                    failed = ran.error();
                } else {
                    // kubectl's output may have other lines ahead of the JSON, so parsing starts
                    // at the offset json_start() finds. Broken JSON gives a discarded value
                    // instead of an exception and is handled as a failure.
                    auto at = json_start(ran->output);
                    if (at) parsed = json::parse(std::string_view(ran->output).substr(*at), nullptr, false);
                    if (ran->exit_code == 0 && at && !parsed.is_discarded()) {
                        auto [pods, services] = k8s_items::summarize(parsed);
                        json icon;
                        if (auto b = brand("kubernetes")) icon = json::array({b->colour, b->path});
                        ev["ready"] = true;
                        ev["icon"] = icon;
                        ev["pods"] = std::move(pods);
                        ev["services"] = std::move(services);
                    } else if (ran->exit_code == 137) {
                        failed = util::Error{util::Kind::timed_out, 0, "kubectl got no answer in 30 s"};
                    } else {
                        failed = util::Error{util::Kind::other, 0, last_line(ran->output, "kubectl failed")};
                    }
                }
                if (failed) {
                    std::string text = failed->text();
                    if (failed->kind == util::Kind::timed_out || failed->kind == util::Kind::would_block) {
                        QUIET_UNTIL = now + 30;
                        text = "the node didn't answer in 30 s";
                    }
                    ev["ready"] = false;
                    ev["error"] = text;
                }
            }
        }
        ev["port"] = port_json(node->port);
    }
    ev["want_port"] = zarv::k8s::config().effective_port();
    // Read again, because the kubectl call can take long enough for an operation to start or end
    // since the first look.
    auto o = current_op();
    ev["op"] = o ? json(*o) : json();
    ev["context"] = context();
    ev["config"] = config_json(zarv::k8s::config());
    // Cleared before the event goes out, so a page that answers it with another "list" is not
    // ignored.
    LISTING = false;
    emit(dump(ev));
}

// --- pod logs ---

// The pieces the reader hands to the batcher.
struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> pieces;
    bool closed = false;
};

constexpr std::size_t PIECE = 16384;
constexpr std::size_t BATCH = 262144;

// Drops the carriage return of each "\r\n" pair; one standing alone, as in "10%\r20%", is kept.
std::string cleaned(const std::string& bytes) {
    std::string text = util::lossy_utf8(bytes), out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
    return out;
}

// Gathers pieces into larger events. A batch goes out after 60 ms without a new piece, at BATCH
// bytes or when the pipe closes; 16 full pieces of 16384 bytes reach the limit of 262144.
void batcher(std::shared_ptr<Pipe> pipe, std::string key, std::uint64_t gen) {
    std::string batch;
    for (;;) {
        bool end = false;
        {
            std::unique_lock lk(pipe->mu);
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
            for (;;) {
                if (!pipe->pieces.empty()) {
                    batch += pipe->pieces.front();
                    pipe->pieces.pop_front();
                    if (batch.size() >= BATCH) break;
                    // Each piece restarts the wait, so a burst is sent as one event once it
                    // pauses.
                    until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
                    continue;
                }
                if (pipe->closed) {
                    end = true;
                    break;
                }
                if (pipe->cv.wait_until(lk, until) == std::cv_status::timeout && pipe->pieces.empty()) break;
            }
        }
        // Tested before sending: a stopped stream drops what it gathered and sends no
        // "k8slogs-end".
        if (LOGS_GEN.load() != gen) return;
        if (!batch.empty()) {
            emit(dump(json{{"type", "k8slogs"}, {"key", key}, {"parts", json::array({json{{"e", false}, {"t", cleaned(batch)}}})}}));
            batch.clear();
        }
        if (end) {
            emit(dump(json{{"type", "k8slogs-end"}, {"key", key}}));
            return;
        }
    }
}

void kill_remote(std::uint32_t pid) {
    (void)util::spawn_detached("zarv-k8s-kill", [pid] {
        auto s = exec_start({"kill", std::to_string(pid)});
        if (!s) return;
        char buf[4096];
        while (true) {
            // The stream is read to its end before the connection is dropped; the output itself is
            // of no interest.
            auto n = s->conn.buffered().read_some(buf);
            if (!n || *n == 0) break;
        }
    });
}

void reader(std::string ns, std::string pod, std::string container, bool previous, std::string key, std::uint64_t gen) {
    // The shell prints its process id and then becomes kubectl through exec, which keeps that id:
    // the first line names the process to kill later. The names travel as "$@" arguments, so the
    // shell doesn't parse them as code.
    auto s = exec_start({"sh", "-c", "echo $$; exec kubectl logs \"$@\"", "logs", previous ? "--previous" : "-f", "--tail=2000",
                         "-n", ns, pod, "-c", container});
    if (!s) {
        emit(notice(fmt::format("Logs: {}", s.error().text())));
        return;
    }
    auto& in = s->conn.buffered();
    std::string first;
    char c;
    // Read byte by byte up to the line feed, so no log text is swallowed with the id; 64 bytes
    // bound a first line that never ends.
    while (first.size() < 64) {
        auto n = in.read_some(std::span(&c, 1));
        if (!n || *n == 0 || c == '\n') break;
        first.push_back(c);
    }
    std::string_view t = util::trim(first);
    if (t.starts_with('+')) t.remove_prefix(1);
    std::optional<std::uint32_t> pid;
    // Ten digits at most keep stoull from overflowing; 9999999999 still exceeds 32 bits and is
    // turned down by the next test.
    if (!t.empty() && t.size() <= 10 && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        std::uint64_t v = std::stoull(std::string(t));
        if (v <= UINT32_MAX) pid = static_cast<std::uint32_t>(v);
    }
    if (pid) {
        if (LOGS_GEN.load() != gen) {
            kill_remote(*pid);
            return;
        }
        {
            std::lock_guard lk(PID_MU);
            LOGS_PID = pid;
        }
        // A stop that came between the test and the store found nothing to kill: take it back here.
        if (LOGS_GEN.load() != gen) {
            std::optional<std::uint32_t> mine;
            {
                std::lock_guard lk(PID_MU);
                // Taken under the lock and just if it is still this reader's id, so stop_logs()
                // and this path don't both kill it.
                if (LOGS_PID == pid) mine = std::exchange(LOGS_PID, std::nullopt);
            }
            if (mine) kill_remote(*mine);
            return;
        }
    }
    // Both descriptors refer to one socket, so a shutdown through the duplicate also ends reads on
    // the original, and closing it leaves the reader's own descriptor valid.
    if (int dup = ::fcntl(s->conn.fd(), F_DUPFD_CLOEXEC, 3); dup >= 0) {
        std::lock_guard lk(SOCK_MU);
        LOGS_SOCK = util::UniqueFd(dup);
    }
    if (LOGS_GEN.load() != gen) return;
    // A zero timeout means that reads wait without limit: a followed log may be quiet for hours.
    timeval none{0, 0};
    ::setsockopt(s->conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);

    auto pipe = std::make_shared<Pipe>();
    if (!util::spawn_detached("zarv-k8s-lemit", [pipe, key, gen] { batcher(pipe, key, gen); })) return;
    std::string buf(PIECE, '\0');
    for (;;) {
        auto n = in.read_some(std::span(buf.data(), buf.size()));
        if (!n || *n == 0) break;
        if (LOGS_GEN.load() != gen) break;
        {
            std::lock_guard lk(pipe->mu);
            pipe->pieces.emplace_back(buf.data(), *n);
        }
        pipe->cv.notify_one();
    }
    if (LOGS_GEN.load() == gen) {
        // The process has ended by itself, so its id is forgotten; a later stop could otherwise
        // kill another process that got the same number.
        std::lock_guard lk(PID_MU);
        LOGS_PID.reset();
    }
    {
        std::lock_guard lk(pipe->mu);
        // Set under the mutex before the notify, so the batcher can't miss it between its test and
        // its wait. It empties the queue before it looks at `closed`, so the last pieces are still
        // sent.
        pipe->closed = true;
    }
    pipe->cv.notify_one();
}

}  // namespace

// {"lan":true,"tls_san":["a","b"],"port":7000} becomes set --lan on --tls-san a,b --port 7000.
// With no names the argument after --tls-san is empty text, and a missing or negative port leaves
// --port out.
std::vector<std::string> set_args(const json& value) {
    std::vector<std::string> a{"set", "--lan", flag_of(value, "lan") ? "on" : "off", "--tls-san"};
    std::string names;
    if (value.is_object() && value.contains("tls_san") && value["tls_san"].is_array())
        for (const auto& n : value["tls_san"])
            if (n.is_string()) {
                if (!names.empty()) names += ",";
                names += n.get<std::string>();
            }
    a.push_back(names);
    if (value.is_object() && value.contains("port")) {
        const json& p = value["port"];
        if (p.is_number_unsigned()) a.insert(a.end(), {"--port", std::to_string(p.get<std::uint64_t>())});
        else if (p.is_number_integer() && p.get<std::int64_t>() >= 0) a.insert(a.end(), {"--port", std::to_string(p.get<std::int64_t>())});
    }
    return a;
}

std::optional<std::string> current_op() {
    std::lock_guard lk(OP_MU);
    return OP;
}

// Test and claim happen under one lock, so of two calls at once one gets the notice. The claim is
// given back here if the thread can't start; otherwise op_thread() does it.
void op(std::string name, std::vector<std::string> args) {
    {
        std::lock_guard lk(OP_MU);
        if (OP) {
            emit(notice("Kubernetes is busy with another change; try again in a moment"));
            return;
        }
        OP = name;
    }
    auto r = util::spawn_detached("zarv-k8s-op", [name, args = std::move(args)] { op_thread(name, args); });
    if (!r) {
        std::lock_guard lk(OP_MU);
        OP.reset();
    }
}

// Offset of a "{" that opens a line: "note\n{" gives 5. Without one listing() takes the output for
// an error text.
std::optional<std::size_t> json_start(std::string_view output) {
    if (auto at = output.find("\n{"); at != std::string_view::npos) return at + 1;
    if (output.starts_with('{')) return 0;
    return std::nullopt;
}

std::string last_line(std::string_view output, std::string_view fallback) {
    std::string_view t = util::trim(output);
    if (t.empty()) return std::string(fallback);
    auto nl = t.rfind('\n');
    return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

void list() {
    if (LISTING.exchange(true)) return;
    if (!util::spawn_detached("zarv-k8s-list", listing)) LISTING = false;
}

// The first character must be a lower-case letter or digit, so a name can't be read by kubectl as
// an option: "web-0" passes; "-f", "Web" and the empty name fail.
bool valid_name(std::string_view n) {
    if (n.empty() || n.size() > 253) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(n[0])) return false;
    return std::all_of(n.begin(), n.end(), [&](char c) { return lower_or_digit(c) || c == '-' || c == '.'; });
}

void stop_logs() {
    // Raised before the id is taken: a reader that stores its id later sees the new number and
    // kills the process itself.
    LOGS_GEN.fetch_add(1);
    std::optional<std::uint32_t> pid;
    {
        std::lock_guard lk(PID_MU);
        pid = std::exchange(LOGS_PID, std::nullopt);
    }
    if (pid) kill_remote(*pid);
    std::lock_guard lk(SOCK_MU);
    if (LOGS_SOCK) {
        ::shutdown(LOGS_SOCK.get(), SHUT_RDWR);
        LOGS_SOCK.reset();
    }
}

void logs(const std::string& ns, const std::string& pod, const std::string& container, bool previous) {
    // Comes first, so the old stream ends even when the new names are refused, and the number
    // loaded below is the one this stop made.
    stop_logs();
    if (!valid_name(ns) || !valid_name(pod) || !valid_name(container)) return;
    std::uint64_t gen = LOGS_GEN.load();
    std::string key = fmt::format("{}/{}/{}{}", ns, pod, container, previous ? "/previous" : "");
    (void)util::spawn_detached("zarv-k8s-logs", [=] { reader(ns, pod, container, previous, key, gen); });
}

void remove_pod(const std::string& ns, const std::string& pod) {
    if (!valid_name(ns) || !valid_name(pod)) return;
    (void)util::spawn_detached("zarv-k8s-delete", [ns, pod] {
        // With --wait=false kubectl returns before the pod is gone, so the listing that follows
        // may still show it.
        auto r = kubectl({"delete", "pod", "-n", ns, pod, "--wait=false"});
        if (!r) emit(notice(r.error().text()));
        else if (r->exit_code != 0) emit(notice(last_line(r->output, "kubectl delete failed")));
        else emit(toast("ok", fmt::format("Deleting pod {}", pod)));
        list();
    });
}

// An unknown action does nothing. Missing or mistyped fields arrive as empty text or false, and
// the name checks in logs() and remove_pod() then refuse the empty names.
void handle(std::string_view action, const json& value) {
    if (action == "list") list();
    else if (action == "start") op("start", {"start"});
    else if (action == "stop") op("stop", {"stop"});
    else if (action == "set") op("set", set_args(value));
    else if (action == "deletecluster") op("deletecluster", {"delete"});
    else if (action == "logs")
        logs(text_of(value, "ns"), text_of(value, "pod"), text_of(value, "container"), flag_of(value, "previous"));
    else if (action == "logsstop") stop_logs();
    else if (action == "delete") remove_pod(text_of(value, "ns"), text_of(value, "pod"));
    else if (action == "copy") {
        std::string text = text_of(value, "text");
        auto s = window_services();
        if (s.copy && text.size() <= 4096) {
            s.copy(text);
            emit(toast("ok", fmt::format("Copied {}", text)));
        } else {
            emit(notice("Couldn't copy to the clipboard"));
        }
    }
}

}  // namespace zarv::ui::k8s
