/*
 * Holds the socket-level helpers of the client: converting addresses to and from text, resolving
 * hosts, and closing registered connections from outside. resolve() tries an IP literal, then the
 * overrides, then the system resolver, and stops at the first that yields an address. The registry
 * keeps weak handles, so it never prolongs a connection's life.
 */
#include "http1/transport.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

namespace http1 {

util::Error timeout_error(std::string_view step) {
    return util::Error{util::Kind::timed_out, 0, fmt::format("{} timed out", step)};
}

util::Result<void> ShutdownRegistry::add(std::weak_ptr<Shutdown> handle) {
    std::lock_guard lk(mu_);
    // Pruning on each add keeps the list from growing with every connection ever opened.
    std::erase_if(handles_, [](const auto& w) { return w.expired(); });
    handles_.push_back(std::move(handle));
    return {};
}

void ShutdownRegistry::shutdown_all() {
    std::vector<std::weak_ptr<Shutdown>> all;
    {
        std::lock_guard lk(mu_);
        // The handles are taken out under the lock but shut down after it is released, so a
        // shutdown() that reaches back into the registry cannot deadlock. A second call finds just
        // those added since.
        all.swap(handles_);
    }
    for (auto& w : all)
        if (auto s = w.lock()) s->shutdown();
}

std::string Address::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(a->sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
    }
    return "?";
}

std::optional<Address> Address::from_ip(std::string_view ip, std::uint16_t port) {
    std::string s(ip);
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    if (inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.len = sizeof(sockaddr_in);
        return a;
    }
    // The IPv4 attempt worked on the same storage, so it is zeroed again before being filled as
    // IPv6.
    a = Address{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.len = sizeof(sockaddr_in6);
        return a;
    }
    return std::nullopt;
}

util::Result<std::vector<Address>> resolve(
    std::string_view host, std::uint16_t port,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& overrides) {
    if (auto a = Address::from_ip(host, port)) return std::vector<Address>{*a};
    for (const auto& [name, ips] : overrides) {
        if (name != host) continue;
        std::vector<Address> out;
        for (const auto& ip : ips)
            if (auto a = Address::from_ip(ip, port)) out.push_back(*a);
        // An override whose texts are all unreadable does not count, and the search goes on, in
        // the end to the system resolver.
        if (!out.empty()) return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string h(host);
    std::string p = std::to_string(port);
    int rc = getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
    if (rc != 0) {
        return util::fail(util::Kind::not_found,
                          fmt::format("failed to look up address of {}: {}", host, gai_strerror(rc)));
    }
    std::vector<Address> out;
    // The limit counts addresses kept, not entries seen, so duplicates and skipped entries do not
    // use it up.
    for (addrinfo* ai = res; ai && out.size() < 16; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.len = static_cast<socklen_t>(ai->ai_addrlen);
        bool dup = false;
        for (const auto& b : out)
            if (b.len == a.len && std::memcmp(&b.storage, &a.storage, a.len) == 0) dup = true;
        if (!dup) out.push_back(a);
    }
    freeaddrinfo(res);
    if (out.empty()) return util::fail(util::Kind::not_found, fmt::format("no addresses for {}", host));
    return out;
}

}  // namespace http1
