/*
 * Moves bytes between a socket and a TLS engine that itself touches only memory. dial resolves and
 * connects, sets the certificate checks, runs the handshake by hand and returns the finished Link.
 * From then on feed puts ciphertext in and takes plaintext out, write_all does the reverse, and
 * both pass the engine's output through flush_locked to send_all. They share one mutex and one
 * failure state: after a TLS error both refuse further work and repeat the stored text. Waiting in
 * recv happens outside the lock, so a blocked reader does not hold up writers.
 */
#include "share/link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "http1/tls.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"

namespace zarv::share {

util::Result<void> send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // May take less than offered: of 10 bytes with 4 taken, the loop goes on with the
        // remaining 6.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail_errno(errno);
        }
        if (n == 0) return util::fail(util::Kind::write_zero, "the connection took no bytes");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// Takes everything the engine has waiting to be sent. An empty memory buffer makes BIO_read return
// a value of 0 or less, which here means done, not failed.
std::string drain_wbio(SSL* ssl) {
    std::string out;
    BIO* w = SSL_get_wbio(ssl);
    char buf[16384];
    for (;;) {
        int n = BIO_read(w, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

// Connects within a time.
util::Result<util::UniqueFd> connect_one(const addrinfo& ai, std::chrono::milliseconds timeout) {
    // Non-blocking from the start, so that connect returns at once and the wait can be bounded.
    // The receives further down read EAGAIN as an elapsed time-out, which is right only for a
    // blocking socket.
    util::UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (!fd) return util::fail_errno(errno, "socket");
    ZARV_TRY(util::socket::connect_within(fd.get(), ai.ai_addr, ai.ai_addrlen, timeout));
    return fd;
}

namespace {

// Accepts labels of 1 to 63 characters and 253 in total. An empty label is refused at the dot that
// ends it, so "a..b" fails, while the single final dot of "a.b." passes.
bool valid_dns_name(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    // A name made only of digits and dots is an address, not a name.
    return s.find_first_not_of("0123456789.") != std::string_view::npos;
}

}  // namespace

// Frees the engine together with its two memory buffers; the socket closes afterwards, when the
// members are destroyed.
Link::~Link() { SSL_free(ssl_); }

// The name OpenSSL returns has no terminating zero, so the length has to go with it.
std::string Link::alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

// Takes no lock itself: write_all and feed already hold mu_, and locking it twice would deadlock.
// dial calls it without the lock while no other thread knows the link.
util::Result<void> Link::flush_locked() {
    std::string out = drain_wbio(ssl_);
    if (out.empty()) return {};
    return send_all(sock_.get(), out);
}

util::Result<void> Link::write_all(std::string_view plain) {
    std::lock_guard lk(mu_);
    if (failed_) return util::fail(util::Kind::invalid_data, "TLS: " + failure_);
    while (!plain.empty()) {
        // OpenSSL keeps its errors in a queue per thread; clearing it makes the text below
        // describe this write and not an earlier call.
        ERR_clear_error();
        std::size_t put = 0;
        if (SSL_write_ex(ssl_, plain.data(), plain.size(), &put) != 1 || put == 0) {
            failed_ = true;
            failure_ = http1::openssl_error_text();
            return util::fail(util::Kind::write_zero, "TLS: " + failure_);
        }
        plain.remove_prefix(put);
        // Each record goes out before the next is made, so memory stays at one record's worth.
        ZARV_TRY(flush_locked());
    }
    return {};
}

// A receive may end in the middle of a record. The engine keeps the part, asks for more, and the
// call succeeds with plain unchanged; a later feed completes it.
util::Result<Link::Fed> Link::feed(std::string_view cipher, std::string& plain) {
    std::lock_guard lk(mu_);
    Fed out;
    if (failed_) return util::fail(util::Kind::invalid_data, failure_);
    BIO* r = SSL_get_rbio(ssl_);
    while (!cipher.empty()) {
        // BIO_write takes an int, so larger input goes in by steps of 1 MiB.
        int n = BIO_write(r, cipher.data(), static_cast<int>(std::min<std::size_t>(cipher.size(), 1 << 20)));
        if (n <= 0) return util::fail(util::Kind::out_of_memory, "TLS: cannot buffer received bytes");
        cipher.remove_prefix(static_cast<std::size_t>(n));
    }
    char buf[16384];
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn a
        // plain wish for more data into a failure.
        ERR_clear_error();
        std::size_t got = 0;
        if (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
            plain.append(buf, got);
            // Goes on until the engine has no more, since one receive can hold several records.
            // Plaintext left inside would wait for the next bytes from the socket.
            continue;
        }
        int err = SSL_get_error(ssl_, 0);
        if (err == SSL_ERROR_WANT_READ) break;
        if (err == SSL_ERROR_ZERO_RETURN) {
            out.closed = true;
            break;
        }
        // Plaintext appended before the bad record stays in plain, though the call reports an
        // error.
        failed_ = true;
        failure_ = http1::openssl_error_text();
        (void)flush_locked();  // the alert, when there is one
        return util::fail(util::Kind::invalid_data, failure_);
    }
    ZARV_TRY(flush_locked());
    return out;
}

// Even when this returns false, plain may have grown, because the last data and the close
// notification can arrive in one receive. An end of the TCP stream without that notification gives
// false as well.
util::Result<bool> Link::read(std::string& plain) {
    char buf[16384];
    ssize_t n;
    do n = ::recv(sock_.get(), buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return util::fail(util::Kind::timed_out, "the server stopped answering");
        return util::fail_errno(errno);
    }
    if (n == 0) return false;
    auto fed = ZARV_TRY(feed(std::string_view(buf, static_cast<std::size_t>(n)), plain));
    return !fed.closed;
}

// Does not take mu_, so it can also free a writer that is stuck in send while holding the lock. A
// recv waiting on the socket wakes up too.
void Link::shutdown() { ::shutdown(sock_.get(), SHUT_RDWR); }

// The server's own connect text wins over the environment variable, and host and port come last. A
// host with a colon is an IPv6 address and gets brackets: "::1" and 443 become "[::1]:443", which
// connect_tcp can split.
std::string connect_text(const Server& server) {
    if (!server.connect.empty()) return server.connect;
    if (auto c = util::env("ZARV_SHARE_CONNECT"); c && util::valid_utf8(*c)) return *c;
    if (server.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", server.host, server.port);
    return fmt::format("{}:{}", server.host, server.port);
}

// Both descriptors refer to the same socket, so a time-out set or a shutdown made through one
// affects the other, while each is closed separately.
util::Result<util::UniqueFd> dup_fd(int fd) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (d < 0) return util::fail_errno(errno, "dup");
    return util::UniqueFd(d);
}

util::Result<util::UniqueFd> connect_tcp(std::string_view hostport, std::chrono::milliseconds per_address) {
    std::string host, port;
    // The last colon separates the port, so "[::1]:80" yields "[::1]" and "80"; the brackets are
    // then removed, as getaddrinfo expects the bare address.
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos)
        return util::fail(util::Kind::invalid_input, fmt::format("{} has no port", hostport));
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_NODATA)
            return util::fail(util::Kind::not_found, fmt::format("{} has no address", hostport));
        return util::fail(util::Kind::other, fmt::format("{}: {}", hostport, gai_strerror(rc)));
    }
    // Frees the address list on every way out below.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    std::optional<util::Error> last;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        auto c = connect_one(*ai, per_address);
        if (c) return c;
        // Each failure replaces the one before, so the caller sees that of the last address. The
        // time-out counts per address: three silent ones at 10 seconds take about 30.
        last = std::move(c).error();
    }
    if (last) return std::unexpected(*last);
    return util::fail(util::Kind::not_found, fmt::format("{} has no address", hostport));
}

util::Result<std::shared_ptr<Link>> dial(const Server& server, std::string_view alpn) {
    auto sock = ZARV_TRY(connect_tcp(connect_text(server), std::chrono::seconds(10)));
    int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Limits each receive, not the handshake as a whole.
    timeval tv{10, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // The server name: a DNS name, else an address literal.
    unsigned char ip[16];
    // Decides how the certificate is checked: an address literal must match an IP entry and sends
    // no server name, while a DNS name is both sent and matched.
    bool is_ip = inet_pton(AF_INET, server.host.c_str(), ip) == 1 || inet_pton(AF_INET6, server.host.c_str(), ip) == 1;
    if (!is_ip && !valid_dns_name(server.host))
        return util::fail(util::Kind::invalid_input, fmt::format("{}: invalid server name", server.host));

    auto ctx = ZARV_TRY(tls_config(alpn));
    SSL* ssl = SSL_new(ctx->get());
    if (!ssl) return util::fail(util::Kind::other, "TLS: " + http1::openssl_error_text());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    // From here the link owns socket and engine, so each early return below releases both. The
    // engine holds its own reference to the context, which may go when ctx does.
    auto link = std::make_shared<Link>(std::move(sock), ssl);
    if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, server.host.c_str());
        SSL_set1_host(ssl, server.host.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    SSL_set_connect_state(ssl);

    char buf[16384];
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl);
        // Sent before the result is looked at, so the last handshake message goes out on success
        // and the alert on failure.
        ZARV_TRY(link->flush_locked());
        if (r == 1) break;
        int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ) {
            // A rejected certificate shows up as a general handshake failure, so the verification
            // result is asked first to name the real cause.
            long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                return util::fail(util::Kind::other, fmt::format("TLS handshake with {} failed: certificate not trusted: {}",
                                                                 server.host, X509_verify_cert_error_string(verify)));
            return util::fail(util::Kind::other,
                              fmt::format("TLS handshake with {} failed: {}", server.host, http1::openssl_error_text()));
        }
        ssize_t n;
        do n = ::recv(link->fd(), buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return util::fail(util::Kind::timed_out, fmt::format("TLS handshake with {} timed out", server.host));
            return util::fail_errno(errno, fmt::format("TLS handshake with {}", server.host));
        }
        if (n == 0)
            return util::fail(util::Kind::unexpected_eof,
                              fmt::format("TLS handshake with {} failed: the server closed the connection", server.host));
        // Bytes that follow the handshake in the same receive stay in the engine and come out with
        // the first feed.
        BIO_write(SSL_get_rbio(ssl), buf, static_cast<int>(n));
    }
    return link;
}

}  // namespace zarv::share
