/*
 * Answers HTTPS requests on loopback, one per connection. An acceptor thread starts a thread for
 * each socket, which reads a request, asks the answer function for a status and body, records the
 * request and replies. The list of requests is shared under a lock, and the threads are joined
 * only in the destructor.
 */
#include "support/share_service.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "support/tls.hpp"

namespace zarv::test {

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

std::size_t content_length(const std::string& head) {
    std::string lower;
    for (char c : head) lower += char(std::tolower(static_cast<unsigned char>(c)));
    // Lowercasing keeps every offset, so the position also fits head. The leading line break keeps
    // longer names such as X-Content-Length from matching. The pattern has 17 characters, and
    // stoul skips the space after it; without the header the body counts as empty.
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 17));
}

}  // namespace

ShareStandIn::ShareStandIn(Answer answer) : answer_(std::move(answer)) {
    auto cert = make_test_cert(dir_.path(), "zarv share test CA", "localhost", "DNS:localhost");
    ctx_ = server_tls_context(cert);
    auto listener = listen_loopback(64);
    listener_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { serve(); });
}

ShareStandIn::~ShareStandIn() {
    // Set before the shutdown makes accept4() fail, so that serve() reads the failure as the end.
    // Once the acceptor is joined, nothing adds to threads_, and it can be walked without a lock.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

EnvChanges ShareStandIn::env() const {
    // The host is the name in the certificate, so a client that checks names accepts it.
    return {{"ZARV_SHARE_SERVER", "localhost:" + std::to_string(port_)},
            {"ZARV_SHARE_CA", (dir_ / "ca.pem").string()},
            {"ZARV_SHARE_CONNECT", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"https_proxy", std::nullopt},
            {"ALL_PROXY", std::nullopt}};
}

std::vector<Received> ShareStandIn::received() const {
    std::lock_guard lk(mu_);
    return received_;
}

void ShareStandIn::serve() {
    for (;;) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (stop_) return;
            continue;
        }
        threads_.emplace_back([this, c] {
            SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                std::string in;
                char buf[16384];
                Received r;
                std::size_t head_end = std::string::npos;
                for (;;) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    in.append(buf, std::size_t(n));
                    // Searched from the start each time, so an empty line split over two reads is
                    // found. With a head of 100 bytes and a length of 20, the request is complete
                    // at 124 bytes.
                    if (head_end == std::string::npos) head_end = in.find("\r\n\r\n");
                    if (head_end != std::string::npos && in.size() >= head_end + 4 + content_length(in.substr(0, head_end)))
                        break;
                }
                if (head_end != std::string::npos) {
                    r.head = in.substr(0, head_end);
                    r.body = in.substr(head_end + 4);
                    // For "POST /x HTTP/1.1" the spaces are at 4 and 7, which gives "POST" and the
                    // 2 characters "/x".
                    auto sp1 = r.head.find(' '), sp2 = r.head.find(' ', sp1 + 1);
                    r.method = r.head.substr(0, sp1);
                    r.path = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
                    // Called without the lock and from several threads when connections overlap,
                    // so the function must guard its own state.
                    auto [status, body] = answer_(r);
                    {
                        std::lock_guard lk(mu_);
                        // Recorded before the reply is written, so a client that has its answer
                        // can count on received() holding the request.
                        received_.push_back(r);
                    }
                    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                    SSL_write(ssl, out.data(), int(out.size()));
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(c);
        });
    }
}

}  // namespace zarv::test
