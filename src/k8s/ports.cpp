// The host port of the node's API server: one nothing else answers on and a listener can take.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "k8s/cluster.hpp"
#include "util/fd.hpp"
#include "util/socket.hpp"

namespace zarv::k8s {

namespace {

sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Something accepts connections on loopback: a listener bound there or on every interface.
bool answers(std::uint16_t port) {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in a = address("127.0.0.1", port);
    return util::socket::connect_within(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a, std::chrono::milliseconds(300))
        .has_value();
}

}  // namespace

bool port_free(std::uint16_t port, bool lan) {
    if (answers(port)) return false;
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // A connection of the node just removed may linger in TIME_WAIT; that does not hold the port.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address(lan ? "0.0.0.0" : "127.0.0.1", port);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

util::Result<std::uint16_t> pick_port(std::uint16_t wanted, bool lan, std::optional<std::uint16_t> freed) {
    unsigned last = std::min(65535u, unsigned(wanted) + 20);
    for (unsigned p = wanted; p <= last; ++p) {
        auto port = static_cast<std::uint16_t>(p);
        if (port == freed || port_free(port, lan)) return port;
    }
    return util::fail(util::Kind::addr_in_use,
                      fmt::format("ports {}–{} are all in use on this Mac, so the cluster's API server has none to "
                                  "take. Choose another in Settings → Kubernetes (or `zarv k8s set --port N`), or "
                                  "stop what holds them, such as another Zarv's Kubernetes",
                                  wanted, last));
}

}  // namespace zarv::k8s
