// TLS for the client: a context trusting the built-in roots (plus an optional extra file), and the
// chain link that wraps a transport in a verified TLS session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http1/transport.hpp"
#include "util/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

namespace http1 {

// OpenSSL's queued errors as one text (the queue is emptied).
std::string openssl_error_text();

// The PEM text of the built-in public roots, generated at build time.
std::string_view builtin_roots_pem();
// Adds every certificate of builtin_roots_pem() to a store.
void add_builtin_roots(X509_STORE* store);

class TlsContext {
public:
    // TLS 1.2 at least, peer verification on, trusting the built-in roots and the certificates of
    // `extra_ca_file` when it is not empty (an unreadable file is an error).
    static util::Result<std::shared_ptr<TlsContext>> make(const std::string& extra_ca_file);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* get() const { return ctx_; }

private:
    explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    SSL_CTX* ctx_;
};

// Runs the handshake over `inner` for `host` (SNI for names; the certificate must match the
// name or the IP address) and returns the encrypted transport.
util::Result<std::unique_ptr<Transport>> tls_connect(const TlsContext& ctx, std::unique_ptr<Transport> inner,
                                                     const std::string& host, const Timeout& timeout);

}  // namespace http1
