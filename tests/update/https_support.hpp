// A loopback HTTPS server with a test CA, serving canned answers by path, for the update tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace update_test {

struct Answer {
    int status = 200;
    std::string body;
    bool with_length = true;  // else the body ends with the connection
};

class HttpsServer {
public:
    // Makes a CA and a certificate for 127.0.0.1 in `dir`; the CA's PEM is `ca()`.
    explicit HttpsServer(const std::filesystem::path& dir);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    void set(const std::string& path, Answer answer);
    std::string url(const std::string& path) const;
    const std::filesystem::path& ca() const { return ca_; }

private:
    void serve(int fd);

    std::filesystem::path ca_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::thread thread_;
};

// Runs a program and fails the test (by exception) unless it exits 0; returns its output.
std::string must(const std::vector<std::string>& argv, const std::string& input = {});

// An ECDSA P-256 key pair in PEM form.
struct KeyPair {
    std::string private_pem, public_pem;
};
KeyPair make_key(const std::filesystem::path& dir);

}  // namespace update_test
