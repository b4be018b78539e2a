// A loopback HTTPS stand-in of the sharing service's REST API (reports, sign-in, names, the account),
// with a test CA made by openssl. Each request is recorded and answered by the test's function.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace zarv::test {

struct Received {
    std::string method, path, head, body;
};

class ShareStandIn {
public:
    // The answer to each request: status and body.
    using Answer = std::function<std::pair<int, std::string>(const Received&)>;
    explicit ShareStandIn(Answer answer);
    ~ShareStandIn();
    ShareStandIn(const ShareStandIn&) = delete;
    ShareStandIn& operator=(const ShareStandIn&) = delete;

    // ZARV_SHARE_SERVER and ZARV_SHARE_CA for a client of this stand-in (and no proxy or other dial address).
    testing_support::EnvChanges env() const;
    std::vector<Received> received() const;

private:
    void serve();

    testing_support::TempDir dir_;
    Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    void* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Received> received_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace zarv::test
