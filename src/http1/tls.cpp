/*
 * Runs OpenSSL client sessions over any Transport. tls_connect wraps the inner transport in a
 * TlsTransport, gives the session a custom BIO and sets the expected peer identity before the
 * handshake. From then on a read or write goes through OpenSSL into the BIO callbacks, which call
 * the inner transport. The BioLink shared by both sides carries the current time limits down and
 * the transport's own error back up, since a BIO callback can report no more than success or
 * failure.
 */
#include "http1/tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace http1 {

std::string openssl_error_text() {
    // Draining to zero matters because the queue belongs to the thread and leftovers would colour
    // a later report. Errors come out oldest first, joined with "; ".
    unsigned long e = ERR_get_error();
    std::string out;
    while (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
        e = ERR_get_error();
    }
    return out.empty() ? "unknown TLS error" : out;
}

namespace {

// The transport under a TLS session is reached through a BIO of our own, so that each wait keeps
// the inner transport's time limits and cancel registration.
struct BioLink {
    Transport* inner = nullptr;
    // Borrowed from the caller for one operation, so each operation sets it before entering
    // OpenSSL.
    const Timeout* timeout = nullptr;
    // Set by a failing callback and taken out by the operation that called OpenSSL.
    std::optional<util::Error> error;
};

int bio_write_ex(BIO* bio, const char* data, size_t len, size_t* written) {
    auto* link = static_cast<BioLink*>(BIO_get_data(bio));
    // With no retry flag set, OpenSSL treats a failure as final instead of asking for the call to
    // be repeated.
    BIO_clear_retry_flags(bio);
    auto r = link->inner->write(std::string_view(data, len), *link->timeout);
    if (!r) {
        link->error = std::move(r).error();
        return 0;
    }
    *written = len;
    return 1;
}

int bio_read_ex(BIO* bio, char* data, size_t len, size_t* got) {
    auto* link = static_cast<BioLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    auto r = link->inner->read(std::span(data, len), *link->timeout);
    if (!r) {
        link->error = std::move(r).error();
        *got = 0;
        return 0;
    }
    *got = *r;
    // End of stream also returns 0 but leaves link->error empty, which is how the callers tell it
    // from a transport failure.
    return *r > 0 ? 1 : 0;
}

// OpenSSL flushes the BIO during the handshake and needs success for that; other commands are
// answered with 0, unsupported.
long bio_ctrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* bio_method() {
    // Built once, on first use, and kept for the life of the process, because every BIO made from
    // it points to it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zarv transport");
        BIO_meth_set_write_ex(m, bio_write_ex);
        BIO_meth_set_read_ex(m, bio_read_ex);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

class TlsTransport final : public Transport {
public:
    TlsTransport(std::unique_ptr<Transport> inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {
        link_.inner = inner_.get();
    }
    // The destructor body runs before the members are destroyed, so the session goes while inner_
    // and link_ still exist.
    ~TlsTransport() override { SSL_free(ssl_); }

    // The BIO reaches this object's link; SSL_free frees the BIO before the link goes away.
    void attach(BIO* bio) {
        BIO_set_data(bio, &link_);
        // Passing the same BIO for both directions hands over a single reference, so SSL_free
        // alone releases it.
        SSL_set_bio(ssl_, bio, bio);
    }

    util::Result<void> handshake(const std::string& host, const Timeout& timeout) {
        link_.timeout = &timeout;
        ERR_clear_error();
        if (SSL_connect(ssl_) == 1) return {};
        // The transport's error comes first because it is the real cause, such as a time-out. The
        // exchange also empties the slot, so a later call cannot report it again.
        if (link_.error) return std::unexpected(*std::exchange(link_.error, std::nullopt));
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
            ERR_clear_error();
            return util::fail(util::Kind::other, fmt::format("TLS handshake with {} failed: certificate not trusted: {}",
                                                             host, X509_verify_cert_error_string(verify)));
        }
        std::string why = openssl_error_text();
        // This compares with the fallback text of openssl_error_text(), so the two strings must
        // change together. An empty queue here means the stream ended without a TLS error.
        if (why == "unknown TLS error") why = "the server closed the connection";
        return util::fail(util::Kind::other, fmt::format("TLS handshake with {} failed: {}", host, why));
    }

    util::Result<std::size_t> read(std::span<char> buf, const Timeout& timeout) override {
        link_.timeout = &timeout;
        // SSL_get_error looks at the thread's error queue, so an entry left by earlier work could
        // make it misjudge this read.
        ERR_clear_error();
        std::size_t got = 0;
        if (SSL_read_ex(ssl_, buf.data(), buf.size(), &got) == 1) return got;
        int err = SSL_get_error(ssl_, 0);
        // This check has to precede the end-of-stream cases below: a time-out inside the BIO can
        // also show up as SSL_ERROR_SYSCALL and would then pass for a normal end.
        if (link_.error) return std::unexpected(*std::exchange(link_.error, std::nullopt));
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_SYSCALL) return 0;
        return util::fail(util::Kind::invalid_data, fmt::format("TLS read failed: {}", openssl_error_text()));
    }

    util::Result<void> write(std::string_view data, const Timeout& timeout) override {
        link_.timeout = &timeout;
        while (!data.empty()) {
            ERR_clear_error();
            std::size_t put = 0;
            if (SSL_write_ex(ssl_, data.data(), data.size(), &put) != 1) {
                if (link_.error) return std::unexpected(*std::exchange(link_.error, std::nullopt));
                return util::fail(util::Kind::broken_pipe, fmt::format("TLS write failed: {}", openssl_error_text()));
            }
            data.remove_prefix(put);
        }
        return {};
    }

    // Decrypted bytes still waiting on an idle connection belong to no request and would be read
    // as the start of the next answer, so such a connection counts as closed.
    bool is_open() override { return SSL_pending(ssl_) == 0 && inner_->is_open(); }
    bool secure() const override { return true; }
    void released() override { inner_->released(); }
    std::string peer() const override { return inner_->peer(); }

private:
    std::unique_ptr<Transport> inner_;
    SSL* ssl_;
    BioLink link_;
};

}  // namespace

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

util::Result<std::shared_ptr<TlsContext>> TlsContext::make(const std::string& extra_ca_file) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return util::fail(util::Kind::other, "cannot make a TLS context: " + openssl_error_text());
    // Ownership passes to the shared_ptr at once, so the error returns below free the context.
    std::shared_ptr<TlsContext> out(new TlsContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Servers often close without close_notify; the HTTP framing detects real truncation.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    add_builtin_roots(store);
    if (!extra_ca_file.empty()) {
        // Checking the file first reports a missing one with its errno, apart from a file that
        // exists but holds no usable certificates.
        struct stat st{};
        if (::stat(extra_ca_file.c_str(), &st) != 0)
            return util::fail_errno(errno, fmt::format("trust file {}", extra_ca_file));
        if (X509_STORE_load_file(store, extra_ca_file.c_str()) != 1)
            return util::fail(util::Kind::invalid_data,
                              fmt::format("trust file {} holds no certificates: {}", extra_ca_file, openssl_error_text()));
    }
    return out;
}

util::Result<std::unique_ptr<Transport>> tls_connect(const TlsContext& ctx, std::unique_ptr<Transport> inner,
                                                     const std::string& host, const Timeout& timeout) {
    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) return util::fail(util::Kind::other, "cannot start a TLS session: " + openssl_error_text());
    // The transport owns `ssl` from here on, so a failure in any later step frees the session and
    // the inner transport together.
    auto t = std::make_unique<TlsTransport>(std::move(inner), ssl);
    BIO* bio = BIO_new(bio_method());
    if (!bio) return util::fail(util::Kind::other, "cannot start a TLS session: " + openssl_error_text());
    t->attach(bio);
    unsigned char ip[16];
    bool is_ip = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
    if (is_ip) {
        // An address is matched against the certificate's IP entries, and no server name is sent
        // because SNI carries only host names.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
        // A certificate for "*.example.com" still matches, one for "w*.example.com" does not.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    ZARV_TRY(t->handshake(host, timeout));
    return std::unique_ptr<Transport>(std::move(t));
}

void add_builtin_roots(X509_STORE* store) {
    std::string_view pem = builtin_roots_pem();
    BIO* mem = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        // The store holds its own reference, so ours is dropped.
        X509_free(cert);
    }
    BIO_free(mem);
    // The loop ends when PEM reading fails, which leaves an error queued even after a complete
    // pass.
    ERR_clear_error();
}

}  // namespace http1
