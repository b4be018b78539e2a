/*
 * Makes one JSON request per TLS connection and turns the reply into a status and a JSON body.
 * signed_in loads the stored settings and passes their token to api, which dials, sends head and
 * body together, reads until the server closes and gives everything to parse_http_response. An
 * HTTP error status is still a successful Answer, apart from the 401 that signed_in turns into an
 * error; api_error words a message from such an answer. tls_config supplies the certificate roots
 * and protocol name for each connection that dial makes.
 */
#include "share/rest.hpp"

#include <sys/socket.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/version.hpp"
#include "http1/message.hpp"
#include "http1/tls.hpp"
#include "share/link.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace zarv::share {

using nlohmann::json;

namespace {

// An answer larger than this is no answer of the service.
constexpr std::size_t ANSWER_LIMIT = 1 << 20;
constexpr std::string_view MALFORMED = "the Zarv Share server sent a malformed answer";

util::Error malformed() { return util::Error{util::Kind::invalid_data, 0, std::string(MALFORMED)}; }

// Adds every CERTIFICATE section of the PEM file at `path`; other sections are skipped.
util::Result<void> add_pem_file(X509_STORE* store, const std::string& path) {
    // The limit of 16 MiB also keeps the length within the int that the next OpenSSL call takes.
    auto text = util::read_file(path, 16 << 20);
    if (!text) return util::fail(text.error().kind, text.error().text());
    // Reads from text without copying it, so text has to outlive mem.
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
            // The end of the file is reported as a failure too, with "no start line" as its
            // reason. Any other reason means a damaged section. A file with no sections at all
            // therefore succeeds and adds nothing.
            unsigned long e = ERR_peek_last_error();
            if (ERR_GET_REASON(e) != PEM_R_NO_START_LINE) out = util::fail(util::Kind::invalid_data, http1::openssl_error_text());
            ERR_clear_error();
            break;
        }
        std::string label = name;
        if (label == "CERTIFICATE") {
            // d2i_X509 moves the pointer it is given, so it gets a copy, and data still points to
            // the start when it is freed.
            const unsigned char* p = data;
            X509* cert = d2i_X509(nullptr, &p, len);
            if (!cert || X509_STORE_add_cert(store, cert) != 1) {
                unsigned long e = ERR_peek_last_error();
                // A certificate the store already has, for instance among the built-in roots, is
                // accepted as it is.
                if (!cert || ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
                    out = util::fail(util::Kind::invalid_data, http1::openssl_error_text());
            }
            // The store keeps its own reference, so this one is released whether or not the
            // addition worked.
            X509_free(cert);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        // Comes after the three frees, so a failure leaks nothing.
        if (!out) break;
    }
    BIO_free(mem);
    return out;
}

std::optional<std::size_t> find_crlf(std::string_view s, std::size_t from) {
    auto at = s.find("\r\n", from);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

}  // namespace

// Connections made from the context hold their own references, so it lives on until the last of
// them is freed.
TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

util::Result<std::shared_ptr<TlsConfig>> tls_config(std::string_view alpn) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return util::fail(util::Kind::other, "cannot make a TLS context: " + http1::openssl_error_text());
    // Takes ownership at once, so the error returns below free the context.
    auto out = std::make_shared<TlsConfig>(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // With no callback of our own, a certificate chain that does not verify ends the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    http1::add_builtin_roots(store);
    if (auto ca = util::env("ZARV_SHARE_CA")) {
        // These certificates add to the built-in roots and do not replace them. A file that cannot
        // be used is an error, so a wrong setting does not go unnoticed.
        if (auto r = add_pem_file(store, *ca); !r)
            return util::fail(r.error().kind, fmt::format("ZARV_SHARE_CA: {}", r.error().text()));
    }
    // The protocol list wants each name after one length byte: "http/1.1" becomes the byte 8 and
    // its 8 characters, 9 in all. The name must have 1 to 255 characters.
    std::string list(1, static_cast<char>(alpn.size()));
    list += alpn;
    // Returns 0 for success, unlike most OpenSSL calls.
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
    // In "HTTP/1.1 200 OK" the digits stand at 9 to 11; the size test above makes these positions
    // exist.
    for (std::size_t i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9') return std::unexpected(malformed());
        status = std::uint16_t(status * 10 + (head[i] - '0'));
    }
    if (head.size() > 12 && head[12] != ' ' && head[12] != '\r' && head[12] != '\n') return std::unexpected(malformed());
    bool chunked = false;
    for (std::string_view line : util::lines(head)) {
        // Lower case and no blanks, so "Transfer-Encoding: chunked" matches however it is written
        // or spaced.
        std::string squeezed;
        for (char c : line)
            if (c != ' ') squeezed += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (squeezed == "transfer-encoding:chunked") chunked = true;
    }
    std::string_view rest = bytes.substr(end + 4);
    std::string body;
    if (!chunked) {
        // Content-Length is not consulted; the body is whatever came before the connection ended.
        body = rest;
    } else {
        for (;;) {
            if (rest.size() < 2) return std::unexpected(malformed());
            auto crlf = find_crlf(rest, 0);
            if (!crlf) return std::unexpected(malformed());
            std::string_view line = rest.substr(0, *crlf);
            if (!util::valid_utf8(line)) return std::unexpected(malformed());
            // Anything after a semicolon is a chunk extension and is dropped: "1a;x" leaves "1a",
            // which is 1 * 16 + 10 = 26 bytes.
            std::string_view size_text = util::trim(line.substr(0, line.find(';')));
            if (size_text.starts_with('+')) size_text.remove_prefix(1);
            if (size_text.empty()) return std::unexpected(malformed());
            std::uint64_t size = 0;
            for (char c : size_text) {
                int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                // Tested before the multiplication: up to this bound, size * 16 + 15 still fits in
                // 64 bits.
                if (v < 0 || size > (UINT64_MAX >> 4)) return std::unexpected(malformed());
                size = size * 16 + std::uint64_t(v);
            }
            rest.remove_prefix(*crlf + 2);
            // The zero chunk ends the body, and trailers behind it are not read.
            // "4\r\nabcd\r\n0\r\n\r\n" gives "abcd"; without the zero chunk the answer counts as
            // malformed, which reveals a body cut short.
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
    // Parses without exceptions. An empty or non-JSON body, such as a proxy's HTML page, becomes
    // null, so the caller still gets the status.
    out.body = json::parse(body, nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
}

util::Result<Answer> api(const Server& server, std::string_view method, std::string_view path,
                         const std::optional<json>& body, const std::optional<std::string>& token) {
    auto link = ZARV_TRY(dial(server, "http/1.1"));
    // Replaces the 10 seconds from dial, giving the service longer to answer, and limits sends as
    // well.
    timeval tv{30, 0};
    if (::setsockopt(link->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(link->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return util::fail_errno(errno, "SO_RCVTIMEO");
    // By default dump throws on invalid UTF-8; here it is replaced. Without a body the text is
    // empty and Content-Length is 0.
    std::string text = body ? body->dump(-1, ' ', false, json::error_handler_t::replace) : std::string();
    http1::Headers headers{{"Host", server.host},
                           {"User-Agent", fmt::format("zarv/{}", version::text())},
                           {"Accept", "application/json"}};
    if (token) headers.push_back({"Authorization", fmt::format("Bearer {}", *token)});
    headers.push_back({"Content-Type", "application/json"});
    headers.push_back({"Content-Length", std::to_string(text.size())});
    // The loop below stops only when the server closes, so the request has to ask for that.
    headers.push_back({"Connection", "close"});
    ZARV_TRY(link->write_all(http1::request_head(method, path, headers) + text));
    // Everything up to the service's close; an end without a close notification keeps what arrived.
    std::string got;
    for (bool more = true; more;) {
        more = ZARV_TRY(link->read(got));
        // Checked after each read, so the text can pass the limit by no more than what one receive
        // yields.
        if (got.size() > ANSWER_LIMIT)
            return util::fail(util::Kind::too_large, "the Zarv Share server sent a too large answer");
    }
    return parse_http_response(got);
}

util::Result<Answer> signed_in(std::string_view method, std::string_view path, const std::optional<json>& body) {
    auto config = ZARV_TRY(load());
    // Checked first, so no connection is made without a token.
    if (!config.token) return util::fail(util::Kind::permission_denied, std::string(NOT_SIGNED_IN));
    auto answer = ZARV_TRY(api(server(config), method, path, body, config.token));
    if (answer.status == 401) return util::fail(util::Kind::permission_denied, std::string(SIGN_IN_EXPIRED));
    return answer;
}

// Uses the service's own "error" text when there is one. A null body, a missing member or one that
// is not a string falls back to the status, as in "answered 502".
util::Error api_error(const json& body, std::uint16_t status) {
    if (body.is_object())
        if (auto it = body.find("error"); it != body.end() && it->is_string())
            return util::Error{util::Kind::other, 0, it->get<std::string>()};
    return util::Error{util::Kind::other, 0, fmt::format("the Zarv Share server answered {}", status)};
}

}  // namespace zarv::share
