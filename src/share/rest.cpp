#include "share/rest.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "http1/tls.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace zarv::share {

using nlohmann::json;

namespace {

// An answer larger than this is no answer of the service.
constexpr std::size_t ANSWER_LIMIT = 1 << 20;
constexpr std::string_view MALFORMED = "the Zarv Share server sent a malformed answer";

util::Error malformed() { return util::Error{util::Kind::invalid_data, 0, std::string(MALFORMED)}; }

// Adds every CERTIFICATE section of the PEM file at `path`; other sections are skipped.
util::Result<void> add_pem_file(X509_STORE* store, const std::string& path) {
    auto text = util::read_file(path, 16 << 20);
    if (!text) return util::fail(text.error().kind, text.error().text());
    BIO* mem = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    if (!mem) return util::fail(util::Kind::out_of_memory, http1::openssl_error_text());
    util::Result<void> out;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        ERR_clear_error();
        if (PEM_read_bio(mem, &name, &header, &data, &len) != 1) {
            unsigned long e = ERR_peek_last_error();
            if (ERR_GET_REASON(e) != PEM_R_NO_START_LINE) out = util::fail(util::Kind::invalid_data, http1::openssl_error_text());
            ERR_clear_error();
            break;
        }
        std::string label = name;
        if (label == "CERTIFICATE") {
            const unsigned char* p = data;
            X509* cert = d2i_X509(nullptr, &p, len);
            if (!cert || X509_STORE_add_cert(store, cert) != 1) {
                unsigned long e = ERR_peek_last_error();
                if (!cert || ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
                    out = util::fail(util::Kind::invalid_data, http1::openssl_error_text());
            }
            X509_free(cert);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!out) break;
    }
    BIO_free(mem);
    return out;
}

bool valid_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0 || host.size() > 1;
}

util::Result<util::UniqueFd> tcp_connect(const std::string& connect) {
    std::string host = connect, port = "443";
    if (auto colon = connect.rfind(':'); colon != std::string::npos && connect.find(']', colon) == std::string::npos) {
        host = connect.substr(0, colon);
        port = connect.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && !found))
        return util::fail(util::Kind::not_found, fmt::format("{} has no address", connect));
    if (rc != 0) return util::fail(util::Kind::other, fmt::format("{}: {}", connect, ::gai_strerror(rc)));
    util::Error last{util::Kind::not_found, 0, fmt::format("{} has no address", connect)};
    util::UniqueFd out;
    for (addrinfo* a = found; a && !out; a = a->ai_next) {
        util::UniqueFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) {
            last = util::sys_error(errno);
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = util::sys_error(errno);
                continue;
            }
            pollfd p{fd.get(), POLLOUT, 0};
            int n;
            do n = ::poll(&p, 1, 10000);
            while (n < 0 && errno == EINTR);
            if (n == 0) {
                last = util::Error{util::Kind::timed_out, ETIMEDOUT, "connection timed out"};
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (n < 0 || err != 0) {
                last = util::sys_error(n < 0 ? errno : err);
                continue;
            }
        }
        out = std::move(fd);
    }
    ::freeaddrinfo(found);
    if (!out) return std::unexpected(last);
    int flags = ::fcntl(out.get(), F_GETFL);
    ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(out.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return out;
}

util::Result<void> receive_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return util::fail_errno(errno, "SO_RCVTIMEO");
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return util::fail_errno(errno, "SO_SNDTIMEO");
    return {};
}

struct Connection {
    util::UniqueFd fd;
    SSL* ssl = nullptr;
    Connection() = default;
    Connection(Connection&& o) noexcept : fd(std::move(o.fd)), ssl(std::exchange(o.ssl, nullptr)) {}
    ~Connection() { SSL_free(ssl); }
};

std::string tls_failure(SSL* ssl, std::string_view host) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        ERR_clear_error();
        return fmt::format("TLS handshake with {} failed: certificate not trusted: {}", host,
                           X509_verify_cert_error_string(verify));
    }
    std::string why = http1::openssl_error_text();
    if (why == "unknown TLS error") why = "the server closed the connection";
    return fmt::format("TLS handshake with {} failed: {}", host, why);
}

// The REST client's connection: TCP to `connect`, then TLS for `host` with one ALPN name.
util::Result<Connection> connect_tls(const Server& server, std::string_view alpn) {
    auto fd = ZARV_TRY(tcp_connect(server.connect));
    ZARV_TRY(receive_timeout(fd.get(), 10));
    unsigned char ip[16];
    bool is_ip = inet_pton(AF_INET, server.host.c_str(), ip) == 1 || inet_pton(AF_INET6, server.host.c_str(), ip) == 1;
    if (!is_ip && !valid_dns_name(server.host))
        return util::fail(util::Kind::invalid_input, fmt::format("{}: invalid server name", server.host));
    auto config = ZARV_TRY(tls_config(alpn));
    Connection c;
    c.ssl = SSL_new(config->get());
    if (!c.ssl) return util::fail(util::Kind::other, "cannot start a TLS session: " + http1::openssl_error_text());
    if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), server.host.c_str());
    } else {
        SSL_set_tlsext_host_name(c.ssl, server.host.c_str());
        SSL_set1_host(c.ssl, server.host.c_str());
        SSL_set_hostflags(c.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    SSL_set_fd(c.ssl, fd.get());
    ERR_clear_error();
    if (SSL_connect(c.ssl) != 1) return util::fail(util::Kind::other, tls_failure(c.ssl, server.host));
    c.fd = std::move(fd);
    return c;
}

std::optional<std::size_t> find_crlf(std::string_view s, std::size_t from) {
    auto at = s.find("\r\n", from);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

}  // namespace

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

util::Result<std::shared_ptr<TlsConfig>> tls_config(std::string_view alpn) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return util::fail(util::Kind::other, "cannot make a TLS context: " + http1::openssl_error_text());
    auto out = std::make_shared<TlsConfig>(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    std::string_view pem = http1::builtin_roots_pem();
    BIO* mem = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    BIO_free(mem);
    ERR_clear_error();
    if (auto ca = util::env("ZARV_SHARE_CA")) {
        if (auto r = add_pem_file(store, *ca); !r)
            return util::fail(r.error().kind, fmt::format("ZARV_SHARE_CA: {}", r.error().text()));
    }
    std::string list(1, static_cast<char>(alpn.size()));
    list += alpn;
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(list.data()), unsigned(list.size())) != 0)
        return util::fail(util::Kind::other, "cannot set the TLS protocol name: " + http1::openssl_error_text());
    return out;
}

util::Result<Answer> parse_http_response(std::string_view bytes) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::unexpected(malformed());
    std::string_view head = bytes.substr(0, end);
    if (!util::valid_utf8(head)) return std::unexpected(malformed());
    // "HTTP/1.x NNN", then the end of the head, a space, CR or LF.
    if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') return std::unexpected(malformed());
    std::uint16_t status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9') return std::unexpected(malformed());
        status = std::uint16_t(status * 10 + (head[i] - '0'));
    }
    if (head.size() > 12 && head[12] != ' ' && head[12] != '\r' && head[12] != '\n') return std::unexpected(malformed());
    bool chunked = false;
    for (std::string_view line : util::lines(head)) {
        std::string squeezed;
        for (char c : line)
            if (c != ' ') squeezed += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (squeezed == "transfer-encoding:chunked") chunked = true;
    }
    std::string_view rest = bytes.substr(end + 4);
    std::string body;
    if (!chunked) {
        body = rest;
    } else {
        for (;;) {
            if (rest.size() < 2) return std::unexpected(malformed());
            auto crlf = find_crlf(rest, 0);
            if (!crlf) return std::unexpected(malformed());
            std::string_view line = rest.substr(0, *crlf);
            if (!util::valid_utf8(line)) return std::unexpected(malformed());
            std::string_view size_text = util::trim(line.substr(0, line.find(';')));
            if (size_text.starts_with('+')) size_text.remove_prefix(1);
            if (size_text.empty()) return std::unexpected(malformed());
            std::uint64_t size = 0;
            for (char c : size_text) {
                int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                if (v < 0 || size > (UINT64_MAX >> 4)) return std::unexpected(malformed());
                size = size * 16 + std::uint64_t(v);
            }
            rest.remove_prefix(*crlf + 2);
            if (size == 0) break;
            if (rest.size() < size) return std::unexpected(malformed());
            body.append(rest.substr(0, size));
            rest.remove_prefix(size);
            if (rest.size() < 2) return std::unexpected(malformed());
            rest.remove_prefix(2);
            if (rest.size() < 2) return std::unexpected(malformed());
        }
    }
    Answer out;
    out.status = status;
    out.body = json::parse(body, nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
}

util::Result<Answer> api(const Server& server, std::string_view method, std::string_view path,
                         const std::optional<json>& body, const std::optional<std::string>& token) {
    auto c = ZARV_TRY(connect_tls(server, "http/1.1"));
    ZARV_TRY(receive_timeout(c.fd.get(), 30));
    std::string text = body ? body->dump(-1, ' ', false, json::error_handler_t::replace) : std::string();
    std::string auth = token ? fmt::format("Authorization: Bearer {}\r\n", *token) : std::string();
    std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: zarv/{}\r\nAccept: application/json\r\n{}Content-Type: "
        "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        method, path, server.host, version::text(), auth, text.size(), text);
    for (std::string_view left = request; !left.empty();) {
        ERR_clear_error();
        std::size_t put = 0;
        if (SSL_write_ex(c.ssl, left.data(), left.size(), &put) != 1) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return util::fail(util::Kind::timed_out, "the Zarv Share server stopped reading");
            return util::fail(util::Kind::broken_pipe, fmt::format("TLS write failed: {}", http1::openssl_error_text()));
        }
        left.remove_prefix(put);
    }
    std::string got;
    char buf[16384];
    for (;;) {
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        if (SSL_read_ex(c.ssl, buf, sizeof buf, &n) == 1) {
            got.append(buf, n);
            if (got.size() > ANSWER_LIMIT)
                return util::fail(util::Kind::too_large, "the Zarv Share server sent a too large answer");
            continue;
        }
        int err = SSL_get_error(c.ssl, 0);
        if (err == SSL_ERROR_ZERO_RETURN) break;
        if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
            return util::fail(util::Kind::timed_out, "the Zarv Share server did not answer in time");
        if (err == SSL_ERROR_WANT_READ && (errno == EAGAIN || errno == EWOULDBLOCK))
            return util::fail(util::Kind::timed_out, "the Zarv Share server did not answer in time");
        // The connection ended without a close notification: what arrived is the answer.
        if (!got.empty()) {
            ERR_clear_error();
            break;
        }
        return util::fail(util::Kind::unexpected_eof, fmt::format("TLS read failed: {}", http1::openssl_error_text()));
    }
    return parse_http_response(got);
}

util::Result<Answer> signed_in(std::string_view method, std::string_view path, const std::optional<json>& body) {
    auto config = ZARV_TRY(load());
    if (!config.token) return util::fail(util::Kind::permission_denied, std::string(NOT_SIGNED_IN));
    auto answer = ZARV_TRY(api(server(config), method, path, body, config.token));
    if (answer.status == 401) return util::fail(util::Kind::permission_denied, std::string(SIGN_IN_EXPIRED));
    return answer;
}

util::Error api_error(const json& body, std::uint16_t status) {
    if (body.is_object())
        if (auto it = body.find("error"); it != body.end() && it->is_string())
            return util::Error{util::Kind::other, 0, it->get<std::string>()};
    return util::Error{util::Kind::other, 0, fmt::format("the Zarv Share server answered {}", status)};
}

}  // namespace zarv::share
