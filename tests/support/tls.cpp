/*
 * Makes what a loopback TLS server needs: certificate files from the openssl program, a context
 * that loads them, and a listening socket. The caller frees the context and closes the socket.
 */
#include "support/tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <openssl/ssl.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    auto e = run(args);
    if (e.status != 0) throw std::runtime_error("openssl failed: " + e.err);
}

}  // namespace

TestCert make_test_cert(const fs::path& dir, const std::string& ca_name, const std::string& name,
                        const std::string& alt_name) {
    // The names are fixed, so a second call in the same folder replaces the first certificate.
    TestCert c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
    // The steps depend on each other: the CA signs itself, the server's request is made, then the
    // CA key signs that request. Keys are unencrypted (-nodes), so loading them asks for no
    // passphrase.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             ca_key.string(), "-out", c.ca.string(), "-days", "2", "-subj", "/CN=" + ca_name});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", c.key.string(), "-out",
             csr.string(), "-subj", "/CN=" + name});
    // The alternative name is supplied at signing, since clients check it against the host they
    // dial.
    write_file(ext, "subjectAltName=" + alt_name + "\nbasicConstraints=CA:FALSE\n");
    openssl({"x509", "-req", "-in", csr.string(), "-CA", c.ca.string(), "-CAkey", ca_key.string(), "-CAcreateserial",
             "-out", c.cert.string(), "-days", "2", "-extfile", ext.string()});
    return c;
}

SSL_CTX* server_tls_context(const TestCert& cert) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The certificate is loaded first, so that OpenSSL can check that the key belongs to it.
    if (!ctx || SSL_CTX_use_certificate_file(ctx, cert.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("the test server's TLS context");
    }
    return ctx;
}

Listener listen_loopback(int backlog) {
    Listener l;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0, so bind() lets the system choose one, and getsockname() then reads it
    // back.
    if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, backlog) != 0 ||
        ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (l.fd >= 0) ::close(l.fd);
        throw std::runtime_error("the test server's socket");
    }
    l.port = ntohs(a.sin_port);
    return l;
}

}  // namespace testing_support
