#include "https_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "support/process.hpp"

namespace update_test {

namespace fs = std::filesystem;

std::string must(const std::vector<std::string>& argv, const std::string& input) {
    std::vector<std::string> a = argv;
    if (a.front().find('/') == std::string::npos) a.front() = "/usr/bin/" + a.front();
    auto e = testing_support::run(a, {}, input);
    if (e.status != 0) throw std::runtime_error(fmt::format("{} failed: {}", argv.front(), e.err));
    return e.out;
}

KeyPair make_key(const fs::path& dir) {
    fs::path key = dir / fmt::format("key{}.pem", ::random());
    must({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key.string()});
    KeyPair k{testing_support::read_text(key), must({"openssl", "ec", "-in", key.string(), "-pubout"})};
    fs::remove(key);
    return k;
}

HttpsServer::HttpsServer(const fs::path& dir) {
    ca_ = dir / "ca.pem";
    fs::path ca_key = dir / "ca.key", key = dir / "server.key", csr = dir / "server.csr", cert = dir / "server.pem",
             ext = dir / "server.ext";
    must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
          ca_key.string(), "-out", ca_.string(), "-days", "2", "-subj", "/CN=zarv update test CA"});
    must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key.string(),
          "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
    must({"sh", "-c", fmt::format("printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > '{}'", ext.string())});
    must({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_.string(), "-CAkey", ca_key.string(),
          "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", ext.string()});

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("server TLS context");
    ctx_ = ctx;

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) serve(fd);
        }
    });
}

HttpsServer::~HttpsServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
}

std::string HttpsServer::url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

// One request per connection, answered and closed.
void HttpsServer::serve(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    std::string head;
    if (SSL_accept(ssl) == 1) {
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, std::size_t(n));
        }
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
        auto sp = head.find(' '), sp2 = head.find(' ', sp + 1);
        std::string path = head.substr(sp + 1, sp2 - sp - 1);
        Answer ans{404, "not here", true};
        {
            std::lock_guard lock(mu_);
            if (auto it = answers_.find(path); it != answers_.end()) ans = it->second;
        }
        std::string out = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", ans.status);
        if (ans.with_length) out += fmt::format("Content-Length: {}\r\n", ans.body.size());
        out += "\r\n" + ans.body;
        for (std::size_t off = 0; off < out.size();) {
            int n = SSL_write(ssl, out.data() + off, int(std::min<std::size_t>(out.size() - off, 1 << 20)));
            if (n <= 0) break;
            off += std::size_t(n);
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace update_test
