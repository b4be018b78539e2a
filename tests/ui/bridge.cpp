// The test bridge: the app's own dispatcher, engine thread and event watcher against a real
// daemon, with the page served on loopback instead of inside a web view. Only the transport
// differs from the window:
//   GET /        the page
//   POST /msg    one page message (the JSON body) into the dispatcher, in arrival order
//   GET /events  text/event-stream, one "data: <event>" per event the app emits
// Its first line on standard output is "listening <port>"; later lines record what the page
// asked of the window ("window copy <json>", "window open <json>", …). SIGTERM or SIGINT quits
// as the window's Quit does (the engine thread is asked to end; the daemon is left running).
//
// Whoever reaches the port could drive the engine through it (a container through the host's
// address, a web page in a local browser), so its starter gives it a secret in ZARV_BRIDGE_TOKEN,
// and every request must carry it as the cookie "zarv-bridge=<token>"; a request without it, or
// with an Origin other than the bridge's own, gets 403 and reaches nothing.
//
// ZARV_BRIDGE_TOKEN=SECRET zarv-ui-bridge [--port N] [--start] [--view NAME] [--zarv PATH]
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ui/app/dispatch.hpp"
#include "ui/app/engine.hpp"
#include "ui/app/page.hpp"
#include "ui/app/power.hpp"
#include "ui/daemon.hpp"
#include "ui/emit.hpp"
#include "ui/host.hpp"
#include "util/channel.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"


namespace {

using namespace zarv;
using namespace std::chrono_literals;

// Lines on standard output, whole.
void say(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Events to every connected event stream; kept while none is connected, so that the events of
// a page that posts before its stream is open are not lost.
class Events {
public:
    using Queue = util::Channel<std::string>;
    void push(std::string ev) {
        std::lock_guard lk(mu_);
        if (clients_.empty()) {
            backlog_.push_back(std::move(ev));
            if (backlog_.size() > 5000) backlog_.pop_front();
            return;
        }
        for (auto& c : clients_) c->send(ev);
    }
    std::shared_ptr<Queue> join() {
        auto q = std::make_shared<Queue>();
        std::lock_guard lk(mu_);
        for (auto& ev : backlog_) q->send(std::move(ev));
        backlog_.clear();
        clients_.push_back(q);
        return q;
    }
    void leave(const std::shared_ptr<Queue>& q) {
        std::lock_guard lk(mu_);
        clients_.remove(q);
    }

private:
    std::mutex mu_;
    std::list<std::shared_ptr<Queue>> clients_;
    std::deque<std::string> backlog_;
};

Events EVENTS;
// Page messages, for the main thread; an empty optional asks it to quit.
util::Channel<std::optional<std::string>> MESSAGES;

struct Request {
    std::string method, target, body;
    std::optional<std::string> origin, cookie;
};

std::optional<Request> read_request(int fd) {
    std::string buf;
    char chunk[8192];
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > 65536) return std::nullopt;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    Request r;
    std::string_view head(buf.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t length = 0;
    for (auto l : util::lines(head.substr(line_end == std::string_view::npos ? head.size() : line_end + 2))) {
        auto colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        auto name = util::trim(l.substr(0, colon));
        auto value = util::trim(l.substr(colon + 1));
        if (util::iequals(name, "content-length")) length = util::parse_u64(value).value_or(0);
        // Several of one kind are as suspect as a foreign one: the last would win unseen.
        else if (util::iequals(name, "origin")) r.origin = r.origin ? "" : std::string(value);
        else if (util::iequals(name, "cookie")) r.cookie = r.cookie ? std::string(*r.cookie + "; ").append(value) : std::string(value);
    }
    if (length > (4u << 20)) return std::nullopt;
    r.body = buf.substr(end + 4);
    while (r.body.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        r.body.append(chunk, static_cast<std::size_t>(n));
    }
    r.body.resize(length);
    return r;
}

void reply(int fd, std::string_view status, std::string_view type, std::string_view body) {
    (void)util::write_all(fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                                          "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                                          status, type, body.size()));
    (void)util::write_all(fd, body);
}

std::string TOKEN;
std::string OWN_ORIGINS[2];  // http://127.0.0.1:PORT and http://localhost:PORT

// The same bytes, in a time that does not tell how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The token in the request's cookies, and no page of another origin behind it.
bool allowed(const Request& r) {
    if (r.origin && *r.origin != OWN_ORIGINS[0] && *r.origin != OWN_ORIGINS[1]) return false;
    if (!r.cookie) return false;
    bool found = false;
    std::string_view rest = *r.cookie;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        auto item = util::trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        if (item.starts_with("zarv-bridge=") && same_secret(item.substr(12), TOKEN)) found = true;
    }
    return found;
}

void stream_events(int fd) {
    if (!util::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                             "Connection: close\r\n\r\n: zarv\n\n"))
        return;
    auto q = EVENTS.join();
    for (;;) {
        auto ev = q->recv_for(10s);
        std::string out;
        if (ev) {
            for (auto line : util::lines(*ev)) out += fmt::format("data: {}\n", line);
            out += "\n";
        } else {
            out = ": keep-alive\n\n";
        }
        if (!util::write_all(fd, out)) break;
    }
    EVENTS.leave(q);
}

void serve(util::UniqueFd conn) {
    int fd = conn.get();
    auto r = read_request(fd);
    if (!r) return;
    if (!allowed(*r)) {
        reply(fd, "403 Forbidden", "text/plain", "forbidden\n");
        return;
    }
    std::string_view path = std::string_view(r->target).substr(0, r->target.find('?'));
    if (r->method == "GET" && (path == "/" || path == "/index.html")) {
        reply(fd, "200 OK", "text/html; charset=utf-8", ui::page_html());
    } else if (r->method == "POST" && path == "/msg") {
        MESSAGES.send(std::move(r->body));
        reply(fd, "204 No Content", "text/plain", "");
    } else if (r->method == "GET" && path == "/events") {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
        stream_events(fd);
    } else {
        reply(fd, "404 Not Found", "text/plain", "not found\n");
    }
}

void window_calls() {
    auto record = [](std::string what, const std::string& arg) { say(fmt::format("window {} {}", what, ui::dump(arg))); };
    ui::WindowServices s;
    s.copy = [=](const std::string& t) { record("copy", t); };
    s.drag = [=] { record("drag", ""); };
    s.zoom = [=] { record("zoom", ""); };
    s.set_appearance = [=](const std::string& t) { record("appearance", t); };
    s.open = [=](const std::string& t) { record("open", t); };
    s.reveal = [=](const std::string& t) { record("reveal", t); };
    ui::set_window_services(std::move(s));
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool start = false;
    std::optional<std::string> view;
    std::optional<std::string> program;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (a == "--start") start = true;
        else if (a == "--view" && i + 1 < argc) view = argv[++i];
        else if (a == "--zarv" && i + 1 < argc) program = argv[++i];
        else {
            std::cerr << "usage: ZARV_BRIDGE_TOKEN=SECRET zarv-ui-bridge [--port N] [--start] [--view NAME] [--zarv PATH]\n";
            return 2;
        }
    }
    // Anything short enough to guess would open the engine to whoever guesses it.
    if (auto t = util::env("ZARV_BRIDGE_TOKEN"); t && t->size() >= 16) {
        TOKEN = *t;
    } else {
        std::cerr << "zarv-ui-bridge: ZARV_BRIDGE_TOKEN must give a secret of 16 characters or more\n";
        return 2;
    }
    // Not for the engine program and whatever else it starts.
    ::unsetenv("ZARV_BRIDGE_TOKEN");
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t quit_signals;
    sigemptyset(&quit_signals);
    sigaddset(&quit_signals, SIGTERM);
    sigaddset(&quit_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    ui::set_engine_program(program ? std::filesystem::path(*program) : exe.parent_path() / "zarv");
    ui::set_sink([](std::string ev) { EVENTS.push(std::move(ev)); });
    window_calls();

    util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("zarv-ui-bridge: listen");
        return 1;
    }

    auto engine = ui::EngineThread::start();
    if (!engine) {
        std::cerr << "zarv-ui-bridge: " << engine.error().text() << "\n";
        return 1;
    }
    OWN_ORIGINS[0] = fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port));
    OWN_ORIGINS[1] = fmt::format("http://localhost:{}", ntohs(a.sin_port));
    say(fmt::format("listening {}", ntohs(a.sin_port)));

    int lfd = listener.get();
    (void)util::spawn_detached("bridge-accept", [lfd] {
        for (;;) {
            int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                std::this_thread::sleep_for(50ms);
                continue;
            }
            auto conn = std::make_shared<util::UniqueFd>(c);
            if (!util::spawn_detached("bridge-conn", [conn] { serve(std::move(*conn)); })) conn->reset();
        }
    });
    (void)util::spawn_detached("bridge-signals", [quit_signals] {
        int sig = 0;
        sigwait(&quit_signals, &sig);
        MESSAGES.send(std::nullopt);
    });

    // The main thread plays the window's main loop: one page message at a time, in order.
    const ui::Sender& tx = engine->sender();
    for (;;) {
        auto m = MESSAGES.recv();
        if (!m || !*m) break;
        ui::handle(**m, tx, start, view);
    }
    bool ended = engine->quit(std::chrono::seconds(10));
    std::fflush(stdout);
    std::_Exit(ended ? 0 : 3);
}
