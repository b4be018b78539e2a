/*
 * Sends HTTP/1 requests, following redirects and reusing connections. Agent::send calls send_once
 * for each hop, which takes an idle connection from the Pool or has open_chain build one, through
 * a proxy tunnel and TLS where needed, then writes the request and parses the response head. The
 * Response then owns the connection while its body is read, and finish_body gives it back to the
 * Pool if it can carry another exchange; otherwise it is closed. The Agent owns the Pool and a
 * Response refers to it weakly, so a Response may outlive its Agent. The Pool's lists and count
 * are guarded by its mutex.
 */
#include "http1/client.hpp"

#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http1/tls.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace http1 {

namespace {

// Lets a Reader parse from a transport that has no Conn yet, as for a proxy's CONNECT answer. It
// borrows the transport, which must outlive it.
struct TransportSource final : Source {
    Transport* transport = nullptr;
    Timeout timeout;
    util::Result<std::size_t> read_some(std::span<char> buf) override { return transport->read(buf, timeout); }
};

std::string basic_auth(std::string_view user, std::string_view password) {
    std::string plain = fmt::format("{}:{}", user, password);
    // Base64 turns every 3 bytes, or a rest of them, into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero. "ab:c" has 4 bytes, so 9 are reserved; the call returns 8 and the resize
    // drops the zero.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.resize(static_cast<std::size_t>(n));
    return "Basic " + out;
}

// A CONNECT tunnel carries the target's bytes in the clear as far as the proxy, even when the
// link to the proxy is TLS: it never counts as encrypted, so the target still gets its own TLS.
class Tunnel final : public Transport {
public:
    explicit Tunnel(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
    util::Result<std::size_t> read(std::span<char> buf, const Timeout& t) override { return inner_->read(buf, t); }
    util::Result<void> write(std::string_view d, const Timeout& t) override { return inner_->write(d, t); }
    bool is_open() override { return inner_->is_open(); }
    bool secure() const override { return false; }
    void released() override { inner_->released(); }
    std::string peer() const override { return inner_->peer(); }

private:
    std::unique_ptr<Transport> inner_;
};

// Methods that send_once may repeat after a pooled connection fails. POST is absent because the
// server may already have acted on the first copy.
bool idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

}  // namespace

// A connection with the reader that belongs to it; bytes read ahead stay in that reader between
// calls. The reader refers back to this object, so a Conn must keep its address and is passed
// around by unique_ptr.
struct Conn final : Source {
    std::unique_ptr<Transport> transport;
    std::string key;
    Reader reader{*this};
    // Applies to the next read through the reader, so callers set it, or its step name, before
    // they read.
    Timeout timeout;
    Clock::time_point idle_since{};
    bool pooled = false;  // came out of the pool

    util::Result<std::size_t> read_some(std::span<char> buf) override { return transport->read(buf, timeout); }
};

// Idle connections by pool key. In each list the oldest is at the front and the newest at the
// back, and total_ equals the sum of the list lengths and stays within max_.
class Pool {
public:
    Pool(std::size_t max, std::size_t per_host, Duration age) : max_(max), per_host_(per_host), age_(age) {}

    // Tries the newest connection first, as the one least likely to have been closed by the
    // server. Unusable ones are dropped one by one until a usable one turns up or the list is
    // empty; null tells the caller to connect.
    std::unique_ptr<Conn> take(const std::string& key) {
        for (;;) {
            std::unique_ptr<Conn> c;
            {
                std::lock_guard lk(mu_);
                auto it = idle_.find(key);
                if (it == idle_.end() || it->second.empty()) return nullptr;
                c = std::move(it->second.back());
                it->second.pop_back();
                --total_;
                if (it->second.empty()) idle_.erase(it);
            }
            // Checked outside the lock: the re-use check touches the socket.
            if (Clock::now() - c->idle_since > age_) continue;
            if (!c->transport->is_open()) continue;
            c->pooled = true;
            return c;
        }
    }

    void put(std::unique_ptr<Conn> c) {
        c->transport->released();
        c->idle_since = Clock::now();
        // Declared before the lock, so it is destroyed after the lock is released and closing the
        // evicted connection does not hold up other threads.
        std::unique_ptr<Conn> evicted;
        std::lock_guard lk(mu_);
        if (max_ == 0 || per_host_ == 0) return;
        auto& list = idle_[c->key];
        // A full list gives up its own oldest entry, which leaves the total unchanged. With
        // per_host_ at 2, a third connection for one key pushes out the first.
        if (list.size() >= per_host_) {
            evicted = std::move(list.front());
            list.pop_front();
            --total_;
        } else if (total_ >= max_) {
            // Drop the oldest idle connection of any host.
            auto oldest = idle_.end();
            // Each front is the oldest of its list, so comparing the fronts finds the oldest of
            // all. With max_ at 2, and A idle since second 10 and B since 20, adding C drops A.
            // Empty lists are skipped, since the lookup above may just have created one.
            for (auto it = idle_.begin(); it != idle_.end(); ++it)
                if (!it->second.empty() &&
                    (oldest == idle_.end() || it->second.front()->idle_since < oldest->second.front()->idle_since))
                    oldest = it;
            if (oldest != idle_.end()) {
                evicted = std::move(oldest->second.front());
                // A list emptied here stays in the map: it may be the very one `list` refers to,
                // and take treats an empty list like a missing one.
                oldest->second.pop_front();
                --total_;
            }
        }
        list.push_back(std::move(c));
        ++total_;
    }

    std::size_t size() const {
        std::lock_guard lk(mu_);
        return total_;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle_;
    std::size_t total_ = 0;
    std::size_t max_, per_host_;
    Duration age_;
};

util::Error body_limit_error(std::uint64_t limit) {
    return util::Error{util::Kind::invalid_data, 0,
                       fmt::format("the response body is larger than request limit: {}", limit)};
}

// Defined here because destroying the owned connection needs the complete Conn type.
Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

// Gives an empty text for a missing header and for one with a byte other than tab or printable
// ASCII. Agent::send therefore treats a redirect with such a Location as the final response.
std::string Response::header_text(std::string_view name) const {
    const std::string* v = header(name);
    if (!v) return {};
    for (char c : *v) {
        auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 32 && b <= 126))) return {};
    }
    return *v;
}

// Takes the connection out first, so a second call does nothing. Bytes left in the reader would be
// taken for the start of the next response, so such a connection is closed, as is one whose pool
// is gone.
void Response::finish_body() {
    if (!conn_) return;
    auto conn = std::move(conn_);
    if (!reusable_ || !conn->reader.buffered().empty()) return;
    if (auto pool = pool_.lock()) pool->put(std::move(conn));
}

// Returns 0 at the end of the body and on any later call, including calls after an error, because
// the connection is gone by then. The connection goes back to the pool on the read that reports
// the end, not on the one that delivers the last bytes.
util::Result<std::size_t> Response::read(std::span<char> buf) {
    if (!conn_) return 0;
    conn_->timeout.step = "receive body";
    auto n = body_.read(conn_->reader, buf);
    if (!n) {
        // After a failure the position in the stream is unknown, so the connection cannot serve
        // another request.
        conn_.reset();
        return n;
    }
    if (*n == 0 && body_.done()) finish_body();
    return n;
}

util::Result<std::string> Response::read_to_string(std::size_t limit) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        // Capping each read at the remaining room keeps `out` from growing past the limit. Once it
        // holds `limit` bytes the connection is dropped and the call fails.
        std::size_t room = limit - out.size();
        if (room == 0) {
            conn_.reset();
            return std::unexpected(body_limit_error(limit));
        }
        std::size_t n = ZARV_TRY(read(std::span(buf, std::min(room, sizeof buf))));
        if (n == 0) return out;
        out.append(buf, n);
    }
}

// Reads the rest of the body away so that the connection can be reused, but spends at most `limit`
// bytes on it; past that, closing is cheaper than reading on.
void Response::drain(std::size_t limit) {
    char buf[16 * 1024];
    std::size_t total = 0;
    while (conn_ && total < limit) {
        auto n = read(std::span(buf, std::min(sizeof buf, limit - total)));
        // Nothing is left to do: the read has already dropped the connection on an error, or
        // passed it to finish_body at the end.
        if (!n || *n == 0) return;
        total += *n;
    }
    conn_.reset();
}

// The pool is built from config_, since the parameter has been moved from; config_ must therefore
// stay declared before pool_.
Agent::Agent(Config config)
    : config_(std::move(config)),
      pool_(std::make_shared<Pool>(config_.max_idle, config_.max_idle_per_host, config_.idle_age)),
      shutdowns_(std::make_shared<ShutdownRegistry>()) {}

Agent::~Agent() = default;

// Loading the certificates can fail, which a constructor could not report as a Result, so the TLS
// context is added here, once for all connections of the agent.
util::Result<std::shared_ptr<Agent>> Agent::make(Config config) {
    std::shared_ptr<Agent> a(new Agent(std::move(config)));
    a->tls_ = ZARV_TRY(TlsContext::make(a->config_.extra_ca_file));
    return a;
}

std::size_t Agent::idle_count() const { return pool_->size(); }

// Connections are interchangeable only under equal keys. The proxy is part of the key when it
// tunnels for this host, so a direct connection is not mistaken for a tunnelled one.
std::string Agent::pool_key(const Url& url) const {
    std::string key = url.scheme + "://" + url.authority();
    if (config_.proxy && config_.proxy->tunnels() && !config_.proxy->excludes(url.host))
        key += " via " + config_.proxy->text();
    return key;
}

// Builds the layers from the inside out: a tunnel if the proxy applies, then the connector, then
// TLS for a secure URL. The same deadline runs through all of them.
util::Result<std::unique_ptr<Transport>> Agent::open_chain(const Url& url, bool use_proxy, const Timeout& timeout) {
    std::unique_ptr<Transport> prev;
    const Proxy* proxy = config_.proxy ? &*config_.proxy : nullptr;
    if (use_proxy && proxy && proxy->tunnels() && !proxy->excludes(url.host)) {
        Url purl;
        purl.scheme = proxy->scheme;
        purl.host = proxy->host;
        purl.port = proxy->port;
        purl.target = "/";
        // Opens the link to the proxy with this same method, TLS included if its scheme asks for
        // it. Passing false keeps the proxy from being reached through itself and limits the
        // recursion to one level.
        auto pt = ZARV_TRY(open_chain(purl, false, timeout));
        // A colon in the host means an IPv6 literal, which needs brackets to set it apart from the
        // port: "::1" with port 443 becomes "[::1]:443".
        std::string authority = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
        authority += fmt::format(":{}", url.port);
        Headers h{{"Host", authority}};
        if (!config_.user_agent.empty()) h.push_back({"User-Agent", config_.user_agent});
        if (!proxy->user.empty()) h.push_back({"Proxy-Authorization", basic_auth(proxy->user, proxy->password)});
        ZARV_TRY(pt->write(request_head("CONNECT", authority, h), timeout));
        TransportSource src;
        src.transport = pt.get();
        src.timeout = timeout;
        Reader reader(src, 4096);
        auto head_text = read_head(reader);
        if (!head_text)
            return util::fail(head_text.error().kind,
                              fmt::format("proxy {}: {}", proxy->text(), head_text.error().message));
        auto head = parse_response_head(*head_text);
        if (!head) return util::fail(util::Kind::invalid_data, fmt::format("proxy {}: {}", proxy->text(), head.error().message));
        if (head->status / 100 != 2)
            return util::fail(util::Kind::connection_refused,
                              fmt::format("proxy {} refused the tunnel to {}: HTTP {}", proxy->text(), authority, head->status));
        // This reader is local and the tunnel reads from the transport directly, so bytes it had
        // read past the answer would be lost from the target's stream.
        if (!reader.buffered().empty())
            return util::fail(util::Kind::invalid_data, fmt::format("proxy {} sent bytes after its CONNECT answer", proxy->text()));
        prev = std::make_unique<Tunnel>(std::move(pt));
    }
    std::vector<Address> addrs;
    // Through a tunnel the target's name is left to the proxy to resolve, and the address list
    // stays empty.
    if (!prev) addrs = ZARV_TRY(resolve(url.host, url.port, config_.resolve));
    if (!config_.tcp) return util::fail(util::Kind::unsupported, "the HTTP client has no TCP connector");
    std::optional<Duration> limit;
    // Passes on what remains of the deadline, not the full time-out: if 4 of 10 seconds went on
    // the proxy, 6 are left. An expired deadline gives zero instead of a negative time.
    if (timeout.deadline) limit = std::max(Duration::zero(), *timeout.deadline - Clock::now());
    ConnectDetails details{url, addrs, limit, config_, *shutdowns_};
    auto t = ZARV_TRY(config_.tcp->connect(details, std::move(prev)));
    if (url.secure() && !t->secure()) t = ZARV_TRY(tls_connect(*tls_, std::move(t), url.host, timeout));
    return t;
}

// Fixes one deadline for name lookup, proxy, TCP and TLS together. Without a configured time-out
// there is none.
util::Result<std::unique_ptr<Conn>> Agent::connect(const Url& url) {
    Timeout t;
    t.step = "connect";
    if (config_.connect_timeout) t.deadline = Clock::now() + *config_.connect_timeout;
    auto c = std::make_unique<Conn>();
    c->transport = ZARV_TRY(open_chain(url, true, t));
    c->key = pool_key(url);
    return c;
}

// One request and its response head, without redirects. The body is left unread in the returned
// Response, which takes the connection with it.
util::Result<Response> Agent::send_once(const Request& req, const Url& url) {
    std::string key = pool_key(url);
    // The file body's real length is what goes on the wire.
    std::uint64_t file_len = 0;
    if (req.body.file) {
        struct stat st{};
        if (::stat(req.body.file->c_str(), &st) != 0) return util::fail_errno(errno, req.body.file->string());
        file_len = static_cast<std::uint64_t>(st.st_size);
        // Refused before anything is sent, since the announced length must match the bytes that
        // follow.
        if (file_len != req.body.file_size)
            return util::fail(util::Kind::invalid_data,
                              fmt::format("{} is {} bytes, expected {}", req.body.file->string(), file_len, req.body.file_size));
    }
    Headers h;
    h.push_back({"Host", url.authority()});
    bool has_ua = find_header(req.headers, "user-agent") != nullptr;
    if (!has_ua && !config_.user_agent.empty()) h.push_back({"User-Agent", config_.user_agent});
    if (!find_header(req.headers, "accept")) h.push_back({"Accept", "*/*"});
    bool sized_body = req.body.file || !req.body.bytes.empty();
    for (const auto& x : req.headers) {
        // The Host computed from the URL replaces the caller's, which matters after a redirect to
        // another host. A caller's Content-Length likewise gives way to the measured one when
        // there is a body.
        if (util::iequals(x.name, "host")) continue;
        if (sized_body && util::iequals(x.name, "content-length")) continue;
        h.push_back(x);
    }
    if (req.body.file) h.push_back({"Content-Length", std::to_string(file_len)});
    else if (!req.body.bytes.empty()) h.push_back({"Content-Length", std::to_string(req.body.bytes.size())});
    std::string head = request_head(req.method, url.target, h);

    // At most two rounds: the pool is asked in the first alone, so the second runs on a new
    // connection and its failure is final.
    for (int attempt = 0;; ++attempt) {
        auto conn = std::unique_ptr<Conn>();
        if (attempt == 0) conn = pool_->take(key);
        if (!conn) conn = ZARV_TRY(connect(url));
        bool was_pooled = conn->pooled;
        Timeout send_t{std::nullopt, config_.per_read, config_.per_write, "send request"};
        conn->timeout = send_t;
        auto sent = [&]() -> util::Result<void> {
            if (req.body.file) {
                ZARV_TRY(conn->transport->write(head, send_t));
                util::UniqueFd fd(::open(req.body.file->c_str(), O_RDONLY | O_CLOEXEC));
                if (!fd) return util::fail_errno(errno, req.body.file->string());
                std::vector<char> buf(256 * 1024);
                std::uint64_t sent_bytes = 0;
                for (;;) {
                    std::size_t n = ZARV_TRY(util::read_some(fd.get(), buf));
                    if (n == 0) break;
                    // A file that has grown is cut at the announced length. With 300000 announced
                    // and 400000 present, full reads bring 262144 and then 137856 bytes, of which
                    // 37856 are sent. One that has shrunk fails the check after the loop.
                    if (sent_bytes + n > file_len) n = static_cast<std::size_t>(file_len - sent_bytes);
                    ZARV_TRY(conn->transport->write(std::string_view(buf.data(), n), send_t));
                    sent_bytes += n;
                    if (sent_bytes == file_len) break;
                }
                if (sent_bytes != file_len)
                    return util::fail(util::Kind::unexpected_eof,
                                      fmt::format("{} changed while it was sent", req.body.file->string()));
                return {};
            }
            // A small body is joined to the head and goes out in one write; a larger one is
            // written separately to avoid copying it.
            if (req.body.bytes.size() <= 64 * 1024)
                return conn->transport->write(head + req.body.bytes, send_t);
            ZARV_TRY(conn->transport->write(head, send_t));
            return conn->transport->write(req.body.bytes, send_t);
        }();
        util::Result<ResponseHead> rh = std::unexpected(util::Error{});
        if (sent) {
            conn->timeout.step = "receive response";
            for (;;) {
                auto text = read_head(conn->reader);
                if (!text) {
                    rh = std::unexpected(std::move(text).error());
                    break;
                }
                rh = parse_response_head(*text);
                // Interim 1xx answers are read past until the real response comes. 101 ends the
                // loop as well, because no further HTTP response follows a protocol switch.
                if (!rh || rh->status / 100 != 1 || rh->status == 101) break;
            }
        } else {
            rh = std::unexpected(std::move(sent).error());
        }
        if (!rh) {
            // A pooled connection the server closed meanwhile: once more on a new one.
            auto k = rh.error().kind;
            bool stale = k == util::Kind::unexpected_eof || k == util::Kind::connection_reset ||
                         k == util::Kind::broken_pipe || k == util::Kind::connection_aborted;
            // A new connection that fails this way points to a real fault, so only a pooled one is
            // retried. A file body is opened afresh inside the lambda and starts again from its
            // first byte.
            if (attempt == 0 && was_pooled && stale && idempotent(req.method)) continue;
            return std::unexpected(std::move(rh).error());
        }
        // The method matters as well as the headers: a HEAD response may state a length but
        // carries no body.
        auto frame = ZARV_TRY(response_framing(*rh, req.method));
        Response r;
        r.status = rh->status;
        r.reason = rh->reason;
        r.headers = std::move(rh->headers);
        r.url = url.text();
        r.pool_ = pool_;
        r.body_ = BodyReader(frame);
        bool close = header_has_token(r.headers, "connection", "close") ||
                     header_has_token(req.headers, "connection", "close");
        // From HTTP/1.1 on a connection persists unless either side says "close"; with HTTP/1.0
        // the server has to say "keep-alive".
        bool keep = rh->minor >= 1 ? !close : header_has_token(r.headers, "connection", "keep-alive");
        // A body that ends when the connection closes leaves nothing to reuse, whatever the
        // headers say.
        r.reusable_ = keep && frame.framing != Framing::close;
        r.conn_ = std::move(conn);
        // Without a body the caller has no reason to read, so the connection goes back at once.
        // This must follow the assignments above, which finish_body depends on.
        if (frame.framing == Framing::none) r.finish_body();
        return r;
    }
}

util::Result<Response> Agent::send(Request req) {
    auto url = ZARV_TRY(Url::parse(req.url));
    if (url.scheme != "http" && url.scheme != "https")
        return util::fail(util::Kind::invalid_input, fmt::format("unsupported URL scheme {}", url.scheme));
    // Counts the redirects already followed: with a maximum of 10, up to 11 requests are sent, and
    // a redirect in the eleventh response is an error.
    for (int redirects = 0;; ++redirects) {
        auto r = ZARV_TRY(send_once(req, url));
        bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
        // For methods other than GET and HEAD the redirect response itself goes to the caller, so
        // a request body is not sent to a new place unasked.
        if (!req.follow_redirects || !redirect || (req.method != "GET" && req.method != "HEAD")) return r;
        std::string location = r.header_text("location");
        if (location.empty()) return r;
        if (redirects >= config_.max_redirects)
            return util::fail(util::Kind::other, fmt::format("too many redirects ({})", config_.max_redirects));
        auto next = ZARV_TRY(resolve_reference(url, location));
        if (next.scheme != "http" && next.scheme != "https")
            return util::fail(util::Kind::invalid_input, fmt::format("redirect to unsupported URL {}", location));
        // Done before the next request so that a hop to the same host can pick this connection up
        // from the pool.
        r.drain();
        // Credentials stay with the host they were meant for, and never go out in the clear.
        bool same_origin = next.scheme == url.scheme && next.host == url.host && next.port == url.port;
        // Moving from http to https on the same host keeps the credentials, and the port may
        // change with it. The opposite direction drops them.
        bool upgrade_only = url.scheme == "http" && next.scheme == "https" && next.host == url.host;
        if (!same_origin && !upgrade_only) {
            // Erased from the request itself, so they stay gone for later hops, even one that
            // leads back to the first host.
            std::erase_if(req.headers, [](const Header& h) {
                return util::iequals(h.name, "authorization") || util::iequals(h.name, "cookie");
            });
        }
        url = std::move(next);
    }
}

}  // namespace http1
