// Visitor streams: each is a TCP connection to the share's target, with "share-stream" copying the
// local service's bytes to the relay under credit and "share-stream-in" the visitor's to the service.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "share/session.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::share {

namespace sp = share_proto;

namespace {

// Bytes queued by all streams of the process, each chunk counted with its chunk_cost.
std::atomic<std::size_t> g_buffered{0};

}  // namespace

std::size_t buffered() { return g_buffered.load(); }

// Gives back what release never returned, such as chunks left in the queue of a killed stream;
// otherwise the process-wide total would creep up to buffer_cap.
Stream::~Stream() { g_buffered -= held_.load(); }

// Reserves room for a chunk of n bytes, or changes nothing and returns false. Each true result is
// paid back by release with the same n, or by the destructor.
bool Stream::hold(std::size_t n) {
    const std::size_t cost = n + chunk_cost;
    if (held_.load() + cost > stream_buffer_cap) return false;
    // fetch_add returns the value before the addition, hence the second `+ cost`. Adding first and
    // undoing on excess keeps streams on different threads from passing buffer_cap together.
    if (g_buffered.fetch_add(cost) + cost > buffer_cap) {
        g_buffered -= cost;
        return false;
    }
    held_ += cost;
    return true;
}

void Stream::release(std::size_t n) {
    const std::size_t cost = n + chunk_cost;
    held_ -= cost;
    g_buffered -= cost;
}

// Wakes whatever the stream's two threads may be blocked on: the credit wait and recv in open, the
// queue and the socket write in carry. It closes no descriptor and tells the relay nothing.
void Stream::kill() {
    killed = true;
    {
        // open tests `killed` under this mutex before it sleeps. Taking it once means open has
        // either seen the flag or is already waiting, so the notify below can't be missed.
        std::lock_guard lk(credit_mu);
    }
    credit_cv.notify_all();
    // The edge-to-local side ends too, whatever it waits for.
    queue.close();
    // sock is a duplicate of the local connection, and shutdown acts on the connection itself, so
    // both threads' descriptors are unblocked. Before open has stored it there is nothing to shut
    // down.
    std::lock_guard lk(sock_mu);
    if (sock) ::shutdown(sock.get(), SHUT_RDWR);
}

bool Lane::send(std::string frame) {
    const std::size_t n = frame.size();
    // Counted before the frame is handed over, so a consumer that takes it at once never finds it
    // uncounted; taken back if the queue refuses it.
    queued += n;
    if (queue.send(std::move(frame))) return true;
    queued -= n;
    return false;
}

// Needs the whole line in `bytes`: "GET /a HTTP/1.1" with its line end gives "GET" and "/a", while
// a line cut off before CR or LF gives nothing. Exactly two spaces are required, and the path
// between them may be empty.
std::optional<std::pair<std::string, std::string>> parse_request_line(std::string_view bytes) {
    auto eol = bytes.find_first_of("\r\n");
    if (eol == std::string_view::npos || eol > 8191) return std::nullopt;
    std::string_view line = bytes.substr(0, eol);
    if (!util::valid_utf8(line)) return std::nullopt;
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
    std::string_view method = line.substr(0, sp1), path = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (method.empty() || method.size() > 16) return std::nullopt;
    for (char c : method)
        if (c < 'A' || c > 'Z') return std::nullopt;
    if (version.size() < 5 || !version.starts_with("HTTP/")) return std::nullopt;
    return std::pair{std::string(method), std::string(path)};
}

// Reads three digits after the space at index 8: "HTTP/1.1 404 Not Found" builds 4, 40, 404. Fewer
// than 12 bytes give nothing.
std::optional<std::uint16_t> parse_status_line(std::string_view b) {
    if (b.size() < 12 || !b.starts_with("HTTP/1.") || b[8] != ' ') return std::nullopt;
    std::uint16_t v = 0;
    for (int i = 9; i < 12; ++i) {
        if (b[i] < '0' || b[i] > '9') return std::nullopt;
        v = static_cast<std::uint16_t>(v * 10 + (b[i] - '0'));
    }
    // Exactly 12 bytes pass, since the rest may still be on its way; a fourth digit does not.
    if (b.size() > 12 && b[12] != ' ' && b[12] != '\r' && b[12] != '\n') return std::nullopt;
    return v;
}

// The end travels like the data: an empty lane frame with the end flag and the next sequence
// number, or an End message when there is no lane.
void Session::send_end(Stream& s, std::uint32_t& seq) {
    if (auto lane = lanes.pick()) {
        std::string frame;
        sp::append_lane_data_header(frame, s.id, seq, true, 0);
        if (!lane->send(std::move(frame))) s.kill();
        return;
    }
    (void)send(sp::Msg::End{s.id});
}

// Runs one stream from connecting to its Request event. The calling thread copies local to relay
// and joins the second thread, which runs carry. Both ways out remove the stream and lower alive_,
// so the caller must have counted it.
void Session::open(std::shared_ptr<Stream> s) {
    const auto start = std::chrono::steady_clock::now();
    const auto at = std::chrono::system_clock::now();
    auto since = [&] {
        return std::uint64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    auto conn = connect_tcp(target.addr, std::chrono::seconds(3));
    if (!conn) {
        // Only the first to set the flag sends the Reset; if the stream was killed before, none
        // goes out from here.
        bool was = s->killed.exchange(true);
        remove(s);
        if (!was) (void)send(sp::Msg::Reset{s->id});
        // The visitor's first bytes still tell what was asked for.
        if (auto c = s->queue.recv_for(std::chrono::milliseconds(200)); c && *c) {
            if (auto req = parse_request_line(**c)) {
                Event::Request ev;
                ev.method = std::move(req->first);
                ev.path = std::move(req->second);
                ev.ms = since();
                ev.bytes_in = (*c)->size();
                ev.at = at;
                callback(Event(std::move(ev)));
            }
        }
        s->queue.close();
        bool notice = false;
        {
            // At most one notice in five seconds for the whole session, however many streams fail.
            // It is decided under the lock and reported after it, so a slow callback holds up no
            // other stream.
            std::lock_guard lk(notice_mu_);
            auto now = std::chrono::steady_clock::now();
            if (!last_unreachable_ || now - *last_unreachable_ > std::chrono::seconds(5)) {
                last_unreachable_ = now;
                notice = true;
            }
        }
        if (notice)
            callback(Event(Event::Notice{fmt::format("nothing is answering on {} ({})", target.addr, conn.error().message)}));
        --alive_;
        return;
    }
    util::UniqueFd local = std::move(*conn);
    int one = 1;
    ::setsockopt(local.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // carry owns one duplicate and kill uses the other, so no thread can touch a descriptor number
    // that another has closed.
    auto in_fd = dup_fd(local.get());
    auto kill_fd = dup_fd(local.get());
    std::optional<std::thread> in_thread;
    if (in_fd && kill_fd) {
        {
            std::lock_guard lk(s->sock_mu);
            s->sock = std::move(*kill_fd);
            // A kill that came before sock was stored found nothing to shut down; this check under
            // the same mutex makes up for it.
            if (s->killed) ::shutdown(s->sock.get(), SHUT_RDWR);
        }
        auto t = util::spawn("share-stream-in", [self = shared_from_this(), s, fd = std::make_shared<util::UniqueFd>(
                                                                                   std::move(*in_fd))]() mutable {
            self->carry(s, std::move(*fd));
        });
        if (t) in_thread = std::move(*t);
    }
    if (!in_thread) fail(s);

    std::string buf(chunk, '\0');
    std::uint32_t seq = 0;
    bool first = true;
    while (in_thread) {
        std::uint32_t allow;
        {
            std::unique_lock lk(s->credit_mu);
            // No credit means no read, which pushes back on the local service. The wait also keeps
            // `allow` above zero: a recv of zero bytes would return 0 and look like the end.
            s->credit_cv.wait(lk, [&] { return s->credit > 0 || s->killed; });
            if (s->killed) break;
            allow = std::min<std::uint32_t>(s->credit, chunk);
        }
        ssize_t n;
        do n = ::recv(local.get(), buf.data(), allow, 0);
        while (n < 0 && errno == EINTR);
        if (n == 0) {
            if (!s->killed) send_end(*s, seq);
            break;
        }
        if (n < 0) {
            fail(s);
            break;
        }
        std::string_view bytes(buf.data(), static_cast<std::size_t>(n));
        if (first) {
            first = false;
            if (auto st = parse_status_line(bytes)) {
                std::lock_guard lk(s->req_mu);
                s->status = *st;
            }
        }
        {
            std::lock_guard lk(s->credit_mu);
            s->credit -= static_cast<std::uint32_t>(n);
        }
        std::string frame;
        frame.reserve(bytes.size() + 15);
        bool ok;
        // Each frame picks its lane anew, so one stream's frames may take different lanes and the
        // sequence number carries their order. Frames sent on the session itself have no number
        // and don't advance seq.
        if (auto lane = lanes.pick()) {
            sp::append_lane_data_header(frame, s->id, seq, false, bytes.size());
            frame.append(bytes);
            ok = lane->send(std::move(frame));
            ++seq;
        } else {
            sp::append_data_header(frame, s->id, bytes.size());
            frame.append(bytes);
            ok = send_frame(frame).has_value();
        }
        // A frame that cannot go out fails the stream: the visitor must not get a hole.
        if (!ok) {
            fail(s);
            break;
        }
        s->bytes_out += static_cast<std::uint64_t>(n);
    }
    // carry writes the request and may still be passing on the visitor's bytes after the service
    // has finished, so the request is read only after the join.
    if (in_thread) in_thread->join();
    remove(s);
    std::optional<std::pair<std::string, std::string>> req;
    std::uint16_t status;
    {
        std::lock_guard lk(s->req_mu);
        req = std::move(s->request);
        status = s->status;
    }
    {
        std::lock_guard lk(s->sock_mu);
        s->sock.reset();
    }
    local.reset();
    // Traffic whose first chunk held no complete request line ends without a Request event.
    if (req) {
        Event::Request ev;
        ev.method = std::move(req->first);
        ev.path = std::move(req->second);
        ev.status = status;
        ev.ms = since();
        ev.bytes_in = s->bytes_in.load();
        ev.bytes_out = s->bytes_out.load();
        ev.at = at;
        callback(Event(std::move(ev)));
    }
    --alive_;
}

// An item without a string is the visitor's end: only the sending half is shut, so the service can
// still answer. No item at all means the queue was closed.
void Session::carry(std::shared_ptr<Stream> s, util::UniqueFd local) {
    std::uint64_t unreturned = 0;
    bool first = true;
    for (;;) {
        auto item = s->queue.recv();
        if (!item) break;
        if (!*item) {
            ::shutdown(local.get(), SHUT_WR);
            break;
        }
        const std::string& c = **item;
        if (first) {
            first = false;
            auto req = parse_request_line(c);
            std::lock_guard lk(s->req_mu);
            s->request = std::move(req);
        }
        if (!send_all(local.get(), c)) {
            fail(s);
            break;
        }
        // Room is freed only once the service's socket has taken the bytes.
        s->release(c.size());
        unreturned += c.size();
        // Credit goes back in batches: with chunks of 16384 bytes the fourth makes 65536 and sends
        // one Window.
        if (unreturned > 65535 && !s->killed) {
            if (!send(sp::Msg::Window{s->id, static_cast<std::uint32_t>(unreturned)})) break;
            unreturned = 0;
        }
    }
    // Data for a stream nobody carries any more is refused from now on, and what is left goes (it
    // counts until the stream itself goes).
    s->queue.finish();
}

}  // namespace zarv::share
