// A loopback HTTPS server with a test CA for the download tests: canned answers by path, redirects,
// answers that stall part-way, and a count of the requests each path got.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Send only this many bytes of the body, then hold the connection open until the server stops.
    std::optional<std::size_t> stall_after;
    bool with_length = true;  // else the body ends with the connection
    // After the body, the same bytes again and again until the client goes away, with a pause
    // between two of them when `pace` is set.
    bool endless = false;
    std::chrono::milliseconds pace{0};
};

class HttpsServer {
public:
    // Makes a CA and a certificate for 127.0.0.1 in `dir`; the CA's PEM is `ca()`.
    explicit HttpsServer(const std::filesystem::path& dir);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    void set(const std::string& path, Answer answer);
    // "https://127.0.0.1:PORT", no slash at the end.
    std::string base() const;
    std::string url(const std::string& path) const { return base() + path; }
    const std::filesystem::path& ca() const { return ca_; }
    // Requests that asked for `path` so far.
    int hits(const std::string& path);
    // Bytes of bodies sent for `path` so far, and the answers to it still being sent.
    std::uint64_t sent(const std::string& path);
    int sending(const std::string& path);

private:
    void serve(int fd);

    std::filesystem::path ca_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> hits_;
    std::map<std::string, std::uint64_t> sent_;
    std::map<std::string, int> sending_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace testing_support
