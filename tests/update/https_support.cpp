/*
 * Helpers for the update tests: running a command that must succeed, making a key pair through
 * such commands, and answering HTTPS on loopback. The server's constructor starts a thread that
 * accepts a connection and serves it to the end before taking the next. Tests fill a map of
 * answers while that thread reads it, so both sides take the same mutex. The destructor raises the
 * stop flag and joins the thread before it frees the socket and TLS context the thread uses.
 */
#include "https_support.hpp"

#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "support/process.hpp"
#include "support/tls.hpp"

namespace update_test {

namespace fs = std::filesystem;

std::string must(const std::vector<std::string>& argv, const std::string& input) {
    std::vector<std::string> a = argv;
    // A bare name such as "openssl" becomes "/usr/bin/openssl", while one with a slash is kept.
    // The list must not be empty, as its first item is read here.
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
    auto cert = testing_support::make_test_cert(dir, "zarv update test CA", "127.0.0.1", "IP:127.0.0.1");
    ca_ = cert.ca;
    ctx_ = testing_support::server_tls_context(cert);
    auto listener = testing_support::listen_loopback(16);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 50 ms limit lets the loop see stop_ when no client comes; without it the
            // destructor's join could wait for ever.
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
        // For "GET /feed.json HTTP/1.1" the spaces are at 3 and 14, so the path is the 10
        // characters from 4.
        auto sp = head.find(' '), sp2 = head.find(' ', sp + 1);
        std::string path = head.substr(sp + 1, sp2 - sp - 1);
        Answer ans{404, "not here", true};
        {
            std::lock_guard lock(mu_);
            // The answer is copied under the lock, so a slow client doesn't hold up set().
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
