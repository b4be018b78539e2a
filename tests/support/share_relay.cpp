/*
 * Runs a TLS relay and a plain TCP public listener on loopback, joined by numbered streams. Each
 * accepted tunnel socket gets a serve() thread that decrypts, cuts the bytes into frames and
 * passes them to handle(), while a sender thread writes the encrypted output. Each public
 * connection gets a visitor() thread that turns its bytes into Data frames on the connection that
 * last sent a Hello, and a writer thread for the replies queued by handle(). The lock mu_ guards
 * the shared lists and the current tunnel; each Conn and Visitor has its own lock for its TLS
 * engine or credit.
 */
#include "support/share_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/tls.hpp"
#include "util/channel.hpp"

namespace testing_support {

namespace fs = std::filesystem;
namespace sp = zarv::share_proto;
using Msg = sp::Msg;

namespace {

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a false result instead of a SIGPIPE that would end the test process.
bool send_bytes(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

// Empties the memory BIO into which the TLS engine writes its records. Call it with the
// connection's lock held, or another thread's records could be taken out of turn.
std::string drain(SSL* ssl) {
    std::string out;
    char buf[16384];
    for (int n; (n = BIO_read(SSL_get_wbio(ssl), buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    return out;
}

// The client's list is a run of length-prefixed names. With "h2" first, the bytes are 2, 'h', '2',
// so i moves from 0 to 3 for the next name. The result points into that list, with no copy. An
// empty want or no match gives NOACK, and the handshake goes on without an agreed protocol.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void* arg) {
    const std::string& want = *static_cast<const std::string*>(arg);
    for (unsigned i = 0; !want.empty() && i < inlen;) {
        unsigned len = in[i];
        if (i + 1 + len > inlen) break;
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// One TLS connection from the client; the TLS engine runs over memory buffers so that its reader
// never waits for its writers, and a sender thread puts the records on the socket in order.
struct StandInRelay::Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::mutex mu;
    util::Channel<std::string> out;
    std::thread sender;
    std::atomic<bool> dead{false};
    // Set when the first decoded frame is a LaneHello; accepted follows only if its token matches.
    // drop_lane() needs both.
    std::atomic<bool> lane{false};
    std::atomic<bool> accepted{false};

    bool write(std::string_view plain) {
        // The lock is held until the records are queued, not just while encrypting. TLS numbers
        // its records implicitly, so two writers queueing in another order than they encrypted
        // would break the connection.
        std::lock_guard lk(mu);
        if (dead) return false;
        while (!plain.empty()) {
            std::size_t put = 0;
            if (SSL_write_ex(ssl, plain.data(), plain.size(), &put) != 1) return false;
            plain.remove_prefix(put);
        }
        return out.send(drain(ssl));
    }
    ~Conn() {
        SSL_free(ssl);
        ::close(fd);
    }
};

struct StandInRelay::Visitor {
    std::uint32_t id = 0;
    int fd = -1;
    std::weak_ptr<Conn> conn;
    std::mutex mu;
    std::condition_variable cv;
    // Bytes that may still be sent to the client. At 32768 bytes a read, the first 262144 allow
    // eight full reads before a Window frame is needed.
    std::uint64_t credit = 262144;
    bool reset = false;
    util::Channel<std::optional<std::string>> out;  // towards the visitor; none = the client's end
    std::uint32_t next_seq = 0;
    // Lane frames that came ahead of next_seq, keyed by sequence number; each holds its bytes and
    // whether it ends the stream.
    std::map<std::uint32_t, std::pair<std::string, bool>> pending;

    // Wakes every place where the visitor's threads can wait: the shutdown ends a blocked recv()
    // or send(), the notify ends the wait for credit, and closing the queue ends the writer's
    // loop.
    void end() {
        {
            std::lock_guard lk(mu);
            reset = true;
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
        cv.notify_all();
        out.close();
    }
    // Under the lock, so that end() never shuts down a descriptor number used again.
    void close_fd() {
        std::lock_guard lk(mu);
        ::close(fd);
        fd = -1;
    }
};

StandInRelay::StandInRelay(const fs::path& dir, Options options) : options_(std::move(options)) {
    fs::create_directories(dir);
    auto cert = make_test_cert(dir, "zarv share test CA", "127.0.0.1", "IP:127.0.0.1");
    ca_ = cert.ca;
    SSL_CTX* ctx = server_tls_context(cert);
    // The callback keeps a pointer to this member, so options_ has to stay in place as long as the
    // context is used.
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, &options_.alpn);
    ctx_ = ctx;
    answer_ = [this](int, const Msg::Hello&) { return std::vector<Msg>{live()}; };
    auto l = listen_loopback(64);
    listen_fd_ = l.fd;
    port_ = l.port;
    auto p = listen_loopback(512);
    public_fd_ = p.fd;
    public_port_ = p.port;
    // Started last, because the loops use the context, the sockets and answer_ set above.
    accept_thread_ = std::thread([this] { accept_loop(); });
    public_thread_ = std::thread([this] { public_loop(); });
}

StandInRelay::~StandInRelay() {
    stop_ = true;
    // Joining both accept loops first means that no connection, visitor or thread can be added
    // while the lists below are walked.
    accept_thread_.join();
    public_thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
        for (auto& [id, v] : visitors_) v->end();
        // The threads are moved out so that they can be joined without mu_; serve() and visitor()
        // take that lock on their way out, and joining under it would deadlock.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard lk(mu_);
    main_.reset();
    conns_.clear();
    visitors_.clear();
    ::close(listen_fd_);
    ::close(public_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void StandInRelay::on_hello(HelloAnswer answer) {
    std::lock_guard lk(mu_);
    answer_ = std::move(answer);
}

std::string StandInRelay::server() const { return fmt::format("127.0.0.1:{}", port_); }
std::string StandInRelay::public_url() const { return fmt::format("http://127.0.0.1:{}", public_port_); }

Msg::Live StandInRelay::live() const {
    Msg::Live l;
    l.url = public_url();
    l.remaining = UINT64_MAX;
    l.lanes = options_.lanes;
    l.lane_token = options_.lanes ? options_.lane_token : std::string();
    l.window = options_.window;
    return l;
}

bool StandInRelay::send(const Msg& msg) { return send_raw(sp::encode(msg)); }

bool StandInRelay::send_raw(const std::string& bytes) {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard lk(mu_);
        // The shared pointer is copied out so that the write runs without mu_ and the connection
        // outlives the call even if serve() drops it meanwhile.
        c = main_;
    }
    return c && c->write(bytes);
}

bool StandInRelay::round_trip() {
    std::uint64_t value;
    {
        std::lock_guard lk(mu_);
        // A fresh number for each call, so that a Pong left in received_ from an earlier round
        // trip cannot match.
        value = next_ping_++;
    }
    if (!send(Msg::Ping{value})) return false;
    return wait_for([&] {
        std::lock_guard lk(mu_);
        for (auto& m : received_)
            if (auto* p = m.get<Msg::Pong>(); p && p->value == value) return true;
        return false;
    });
}

bool StandInRelay::drop_lane() {
    std::lock_guard lk(mu_);
    for (auto& c : conns_)
        if (c->lane && c->accepted) {
            ::shutdown(c->fd, SHUT_RDWR);
            return true;
        }
    return false;
}

void StandInRelay::drop() {
    std::lock_guard lk(mu_);
    if (main_) ::shutdown(main_->fd, SHUT_RDWR);
}

std::vector<Msg::Hello> StandInRelay::hellos() {
    std::lock_guard lk(mu_);
    return hellos_;
}

std::vector<Msg> StandInRelay::received() {
    std::lock_guard lk(mu_);
    return received_;
}

bool StandInRelay::wait_for(const std::function<bool()>& done, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // done() runs without mu_, since conditions such as the one in round_trip() take it
    // themselves. A change noted between the check and the wait is therefore missed by the notify,
    // and the 50 ms limit picks it up.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::unique_lock lk(mu_);
        changed_.wait_for(lk, std::chrono::milliseconds(50));
    }
    return true;
}

void StandInRelay::note() { changed_.notify_all(); }

void StandInRelay::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short timeout lets the loop see stop_ soon after the destructor sets it.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        c->ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        // The SSL object takes over both BIOs, so SSL_free() in ~Conn releases them too.
        SSL_set_bio(c->ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_accept_state(c->ssl);
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] { serve(c); });
    }
}

void StandInRelay::serve(std::shared_ptr<Conn> c) {
    // When sending fails or the queue closes, the thread shuts the socket down, which also ends
    // the recv() below. The descriptor itself is closed only in ~Conn, once no thread holds the
    // connection.
    c->sender = std::thread([c] {
        while (auto bytes = c->out.recv())
            if (!send_bytes(c->fd, *bytes)) break;
        ::shutdown(c->fd, SHUT_RDWR);
        c->out.close();
    });
    std::string plain, rbuf(65536, '\0');
    bool first = true, ok = true;
    while (ok && !stop_) {
        ssize_t n = ::recv(c->fd, rbuf.data(), rbuf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            // write() uses the same SSL object from other threads, so feeding, reading and
            // draining it happen under one lock.
            std::lock_guard lk(c->mu);
            BIO_write(SSL_get_rbio(c->ssl), rbuf.data(), int(n));
            if (!SSL_is_init_finished(c->ssl)) {
                int r = SSL_do_handshake(c->ssl);
                if (r != 1 && SSL_get_error(c->ssl, r) != SSL_ERROR_WANT_READ) ok = false;
            }
            // Tested again rather than as an else branch, because the read that completes the
            // handshake may already carry the client's first frames.
            if (SSL_is_init_finished(c->ssl)) {
                char buf[16384];
                std::size_t got = 0;
                while (SSL_read_ex(c->ssl, buf, sizeof buf, &got) == 1) plain.append(buf, got);
            }
            // Handshake replies and alerts are put in the write BIO without any write() call, so
            // they are collected after every read.
            c->out.send(drain(c->ssl));
        }
        std::size_t pos = 0;
        // The 4-byte prefix counts the bytes after it. With len 10 a frame takes 14 bytes; if only
        // 12 are there, they stay in plain until the next read. Lengths below 2 or above 1048576
        // end the connection.
        while (ok && plain.size() - pos >= 4) {
            std::uint32_t len = sp::frame_len(std::string_view(plain).substr(pos));
            if (len < 2 || len > 1 << 20) {
                ok = false;
                break;
            }
            if (plain.size() - pos < len + 4u) break;
            auto m = sp::decode(std::string_view(plain).substr(pos, len + 4u));
            pos += len + 4u;
            // A frame that does not decode is skipped by its length, and it does not count as the
            // first frame.
            if (!m) continue;
            if (first) {
                first = false;
                if (m->get<Msg::LaneHello>()) c->lane = true;
            }
            handle(c, std::move(*m));
        }
        plain.erase(0, pos);
    }
    // Set before mu_ is taken below. visitor() checks it under that lock, so a new visitor either
    // sees the dead tunnel or is already listed for the cut-off here. main_ may go on holding this
    // connection, whose write() then returns false.
    c->dead = true;
    c->out.close();
    c->sender.join();
    std::lock_guard lk(mu_);
    std::erase(conns_, c);
    // The visitors of a tunnel that is gone are cut off, as a relay would.
    if (!c->lane)
        for (auto& [id, v] : visitors_)
            if (v->conn.lock() == c || v->conn.expired()) v->end();
    note();
}

void StandInRelay::handle(const std::shared_ptr<Conn>& c, Msg&& msg) {
    if (auto* h = msg.get<Msg::Hello>()) {
        std::vector<Msg> answer;
        {
            std::lock_guard lk(mu_);
            ++connections_;
            hellos_.push_back(*h);
            main_ = c;
            // The answer function runs with mu_ held, so it must not call members that lock it,
            // such as send() or hellos(). The frames it returns are written after the lock is
            // released.
            answer = answer_(hello_count_++, *h);
        }
        for (auto& m : answer) c->write(sp::encode(m));
        note();
        return;
    }
    if (auto* lh = msg.get<Msg::LaneHello>()) {
        ++lane_hellos_;
        // A wrong token gets no reply; the attempt still counts in lane_hellos_.
        if (lh->token == options_.lane_token) {
            ++lanes_accepted_;
            c->accepted = true;
            c->write(sp::encode(Msg::LaneAccepted{}));
        }
        note();
        return;
    }
    if (auto* d = std::get_if<Msg::Data>(&msg.v)) {
        deliver(d->id, std::move(d->bytes), false);
        return;
    }
    if (auto* ld = std::get_if<Msg::LaneData>(&msg.v)) {
        ++lane_data_;
        auto v = find(ld->id);
        if (!v) return;
        std::lock_guard lk(v->mu);
        // Lanes can overtake each other, so frames wait here for their turn. If 1 arrives before
        // 0, it is held; when 0 arrives, both are queued and next_seq becomes 2. Plain Data skips
        // this and is queued as it arrives.
        v->pending[ld->seq] = {std::move(ld->bytes), ld->end};
        for (auto it = v->pending.find(v->next_seq); it != v->pending.end(); it = v->pending.find(v->next_seq)) {
            if (!it->second.first.empty()) v->out.send(std::move(it->second.first));
            if (it->second.second) v->out.send(std::nullopt);
            v->pending.erase(it);
            ++v->next_seq;
        }
        return;
    }
    {
        std::lock_guard lk(mu_);
        // Recorded before it is acted on; hellos, lane hellos and data frames have already
        // returned above.
        received_.push_back(msg);
    }
    if (auto* w = msg.get<Msg::Window>()) {
        if (auto v = find(w->id)) {
            {
                std::lock_guard lk(v->mu);
                v->credit += w->credit;
            }
            v->cv.notify_all();
        }
    } else if (auto* e = msg.get<Msg::End>()) {
        deliver(e->id, {}, true);
    } else if (auto* r = msg.get<Msg::Reset>()) {
        if (auto v = find(r->id)) v->end();
    }
    note();
}

std::shared_ptr<StandInRelay::Visitor> StandInRelay::find(std::uint32_t id) {
    std::lock_guard lk(mu_);
    auto it = visitors_.find(id);
    return it == visitors_.end() ? nullptr : it->second;
}

void StandInRelay::deliver(std::uint32_t id, std::string bytes, bool end) {
    auto v = find(id);
    if (!v) return;
    if (!bytes.empty()) v->out.send(std::move(bytes));
    // The empty item stands behind all bytes queued so far, so the writer sends those before it
    // half-closes the socket.
    if (end) v->out.send(std::nullopt);
}

void StandInRelay::public_loop() {
    while (!stop_) {
        pollfd p{public_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(public_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        threads_.emplace_back([this, fd] { visitor(fd); });
    }
}

// One visitor: its bytes go to the client as Data within the credit the client returned; what the
// client sends back is written to it, each chunk's credit returned once written.
void StandInRelay::visitor(int fd) {
    auto v = std::make_shared<Visitor>();
    v->fd = fd;
    std::shared_ptr<Conn> c;
    {
        std::lock_guard lk(mu_);
        c = main_;
        // Choosing the tunnel and listing the visitor happen under one lock, so a closing tunnel
        // or the destructor, which walk visitors_ under it, cannot miss a visitor that passed this
        // check.
        if (!c || c->dead || stop_) {
            ::close(fd);
            return;
        }
        v->id = next_id_++;
        v->conn = c;
        visitors_[v->id] = v;
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen);
    // Sent before either direction starts, so the client learns of the stream before any of its
    // Data.
    c->write(sp::encode(Msg::Open{v->id, fmt::format("visitor 127.0.0.1:{}",
                                                     ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port))}));
    std::thread writer([v, c] {
        // Two levels of optional: no item means that the queue was closed, an item without a value
        // is the client's End. After End only the sending side is shut, so the visitor can go on
        // sending.
        while (auto item = v->out.recv()) {
            if (!*item) {
                ::shutdown(v->fd, SHUT_WR);
                break;
            }
            if (!send_bytes(v->fd, **item)) break;
            c->write(sp::encode(Msg::Window{v->id, static_cast<std::uint32_t>((*item)->size())}));
        }
    });
    std::string buf(32768, '\0');
    for (;;) {
        std::size_t allow;
        {
            std::unique_lock lk(v->mu);
            v->cv.wait(lk, [&] { return v->credit > 0 || v->reset; });
            if (v->reset) break;
            // Only this thread lowers the credit, so it can at most grow while recv() runs
            // unlocked, and the bytes read stay within it.
            allow = std::min<std::uint64_t>(v->credit, buf.size());
        }
        ssize_t n = ::recv(fd, buf.data(), allow, 0);
        if (n < 0 && errno == EINTR) continue;
        // The visitor has finished sending but may still await its reply, so only this loop stops.
        if (n == 0) {
            c->write(sp::encode(Msg::End{v->id}));
            break;
        }
        if (n < 0) {
            bool was_reset;
            {
                std::lock_guard lk(v->mu);
                was_reset = v->reset;
            }
            // After end() the stream is already over for the client, so a Reset is sent only for
            // the visitor's own failure.
            if (!was_reset) c->write(sp::encode(Msg::Reset{v->id}));
            break;
        }
        {
            std::lock_guard lk(v->mu);
            v->credit -= std::size_t(n);
        }
        c->write(sp::encode(Msg::Data{v->id, std::string(buf.data(), std::size_t(n))}));
    }
    // The visitor stays listed until the writer is done; otherwise find() would miss it and the
    // rest of the client's reply would be dropped.
    writer.join();
    {
        std::lock_guard lk(mu_);
        visitors_.erase(v->id);
    }
    v->close_fd();
}

// Counts the entries of /proc/self/task, one per thread. If the folder cannot be opened, the
// result is 0.
int thread_count() {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// The second field of statm is the resident size in pages: 2560 pages of 4096 bytes give 10485760.
// An unreadable file gives 0.
std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * std::size_t(::sysconf(_SC_PAGESIZE));
}

}  // namespace testing_support
