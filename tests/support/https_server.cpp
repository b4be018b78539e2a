/*
 * Serves canned answers over TLS from background threads. One thread accepts connections and gives
 * each its own worker, which reads a request head, looks the path up and writes the answer. Tests
 * change answers and read counters meanwhile, so the maps and the worker list are guarded by mu_.
 * The stop_ flag ends the accept loop as well as answers that stall or repeat, which lets the
 * destructor join every thread.
 */
#include "support/https_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "support/tls.hpp"

namespace testing_support {

namespace fs = std::filesystem;

HttpsServer::HttpsServer(const fs::path& dir) {
    auto cert = make_test_cert(dir, "zarv test CA", "127.0.0.1", "IP:127.0.0.1");
    ca_ = cert.ca;
    ctx_ = server_tls_context(cert);
    auto listener = listen_loopback(16);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    // Started last, because the thread and its workers use listen_fd_ and ctx_.
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 50 ms timeout makes the loop look at stop_ even when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mu_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

HttpsServer::~HttpsServer() {
    stop_ = true;
    // The accepting thread is joined first, so that no worker is added while the list is walked
    // without the lock. The listener and the TLS context go only when nothing uses them.
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
}

std::string HttpsServer::base() const { return fmt::format("https://127.0.0.1:{}", port_); }

int HttpsServer::hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path not asked for yet gets an entry of 0 here, which is why the method is not const.
    return hits_[path];
}

// One request per connection, answered and closed.
void HttpsServer::serve(int fd) {
    // A client that connects and then stays silent fails the read after 5 seconds, so it cannot
    // hold up the destructor's join.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A client that stops reading without going away does not hold the server's end for ever.
    timeval out{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &out, sizeof out);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    // SSL_free does not close a descriptor set this way, so the worker closes it itself.
    SSL_set_fd(ssl, fd);
    std::string head;
    if (SSL_accept(ssl) == 1) {
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            // A head cut short is neither counted nor answered.
            if (n <= 0) break;
            head.append(buf, std::size_t(n));
        }
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4:
        // "/a". A query string stays part of the path.
        auto sp = head.find(' '), sp2 = head.find(' ', sp + 1);
        std::string path = head.substr(sp + 1, sp2 - sp - 1);
        Answer ans{404, "not here"};
        {
            std::lock_guard lock(mu_);
            ++hits_[path];
            // Copied under the lock, so set() can replace the answer while this one is being sent.
            if (auto it = answers_.find(path); it != answers_.end()) ans = it->second;
        }
        std::string out = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", ans.status);
        // The length is that of the full body even when stall_after cuts it. With 10 bytes and
        // stall_after 4, the client is told 10, gets 4 and waits for the rest.
        if (ans.with_length) out += fmt::format("Content-Length: {}\r\n", ans.body.size());
        for (auto& [name, value] : ans.headers) out += fmt::format("{}: {}\r\n", name, value);
        std::string body = ans.body.substr(0, ans.stall_after.value_or(ans.body.size()));
        {
            std::lock_guard lock(mu_);
            // Counts from before the head until the last body write; the hold after a stalled body
            // is not included.
            ++sending_[path];
        }
        // Writes all of `bytes`; false once the client is gone.
        auto put = [&](const std::string& bytes, bool counted) {
            for (std::size_t off = 0; off < bytes.size();) {
                // Pieces of at most 1 MiB keep the length within int and let sent_ grow while a
                // large body is under way.
                int n = SSL_write(ssl, bytes.data() + off, int(std::min<std::size_t>(bytes.size() - off, 1 << 20)));
                if (n <= 0) return false;
                off += std::size_t(n);
                if (counted) {
                    std::lock_guard lock(mu_);
                    sent_[path] += std::uint64_t(n);
                }
            }
            return true;
        };
        bool open = put(out + "\r\n", false) && put(body, true);
        // An empty body would make this loop spin without a write, and so without noticing that
        // the client has gone.
        while (open && ans.endless && !stop_ && !body.empty()) {
            if (ans.pace.count() > 0) std::this_thread::sleep_for(ans.pace);
            open = put(body, true);
        }
        {
            std::lock_guard lock(mu_);
            --sending_[path];
        }
        while (ans.stall_after && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
}

std::uint64_t HttpsServer::sent(const std::string& path) {
    std::lock_guard lock(mu_);
    return sent_[path];
}

int HttpsServer::sending(const std::string& path) {
    std::lock_guard lock(mu_);
    return sending_[path];
}

}  // namespace testing_support
