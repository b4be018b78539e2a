// Real and stand-in peers for the registry client tests: Debian's docker-registry on a loopback
// port (plain, htpasswd, TLS), a test CA, tinyproxy, and a small scriptable HTTP server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture_support.hpp"
#include "http1/message.hpp"

namespace registry_test {

std::uint16_t free_port();

// A child process killed (SIGTERM, then SIGKILL) and reaped when dropped.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::filesystem::path& log);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    int pid_ = -1;
};

// Waits until something accepts TCP connections on the loopback port.
bool wait_listening(std::uint16_t port, int millis = 10000);

struct Pki {
    std::filesystem::path ca_cert, cert, key;
};
// A test CA and a server certificate for `name`, made with the openssl tool.
Pki make_pki(const std::filesystem::path& dir, const std::string& name);

class TokenServer;

struct RegistryOptions {
    std::filesystem::path storage;  // empty: a folder of its own
    std::string user, password;     // htpasswd auth when user is set
    const Pki* tls = nullptr;
    const TokenServer* token = nullptr;  // token auth through this service
};

class Registry {
public:
    explicit Registry(RegistryOptions options = {});
    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& storage() const { return storage_; }

private:
    image_test::TempDir dir_;
    std::filesystem::path storage_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> child_;
};

// skopeo copy of an OCI layout entry to docker://{host}/{target}.
void seed(const Registry& reg, const std::string& target, const std::string& source = "",
          const std::string& creds = "", bool all = false);

// An OCI layout holding an index of the busybox image for linux/amd64 and linux/arm64 under the
// tag "multi"; returns the layout folder. `amd64_digest` gets the amd64 manifest's digest.
std::filesystem::path make_multi_arch(const std::filesystem::path& dir, std::string* amd64_digest);

// A loopback HTTP/1.1 server whose handler writes each answer by hand (faults included).
class Server {
public:
    struct Request {
        http1::RequestHead head;
        std::string body;
        const std::string* header(std::string_view name) const { return http1::find_header(head.headers, name); }
    };
    // Writes the answer to `fd`; returning false closes the connection.
    using Handler = std::function<bool(const Request&, int fd)>;

    explicit Server(Handler handler);
    ~Server();
    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<Request> requests() const;
    int connections() const { return connections_.load(); }
    // Blocks handlers that wait on it until released (for stalls); released on destruction.
    void release();
    void wait_released();

private:
    void serve(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    Handler handler_;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<Request> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
};

// A token service for docker-registry's token auth: ES256 JWTs signed with a key whose self-signed
// certificate the registry trusts, granting every scope asked for to `user` (to anyone when the
// user is empty); other credentials get 401, and no credentials a token that grants nothing.
class TokenServer {
public:
    static constexpr std::string_view SERVICE = "zarv-test-registry";
    static constexpr std::string_view ISSUER = "zarv-test-issuer";

    explicit TokenServer(std::string user = "", std::string password = "");
    std::string realm() const { return "http://" + server_->host() + "/token"; }
    const std::filesystem::path& certificate() const { return cert_; }
    std::vector<Server::Request> requests() const { return server_->requests(); }

private:
    bool answer(const Server::Request& r, int fd) const;
    std::string sign(std::string_view signing_input) const;

    image_test::TempDir dir_;
    std::filesystem::path cert_;
    std::string key_pem_, x5c_;
    std::string user_, password_;
    std::unique_ptr<Server> server_;
};

void send_all(int fd, std::string_view data);
std::string response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view body, bool with_length = true);

// A small image served by hand: a config and one layer of `layer_size` bytes.
struct HandImage {
    std::string config, layer, manifest;
    std::string config_digest, layer_digest, manifest_digest;
};
HandImage hand_image(std::size_t layer_size);

}  // namespace registry_test
