// Share links of cluster services and pods: the engine forwards a loopback port to the cluster address,
// and that port is shared like a local one; the forward goes when the link ends.
#include <arpa/inet.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/client.hpp"
#include "ui/sharing/sharing.hpp"
#include "ui/worker.hpp"
#include "util/text.hpp"

namespace zarv::ui::sharing {

namespace {

using nlohmann::json;

util::Result<Resolved> forward(const std::string& key, const std::string& ip, std::uint16_t port,
                               const std::string& label) {
    // The page's address and port go into an engine request: only a dotted IPv4 address and a real port.
    in_addr a{};
    if (ip.size() > 15 || ::inet_pton(AF_INET, ip.c_str(), &a) != 1)
        return util::fail(util::Kind::invalid_input, fmt::format("{} has no cluster address to share", key));
    if (port == 0) return util::fail(util::Kind::invalid_input, fmt::format("{} names no port to share", key));
    auto r = client::app.send("POST", "/zarv/k8s/forward", json{{"ip", ip}, {"port", port}});
    if (!r) return std::unexpected(r.error());
    if (r->status == 404)
        return util::fail(util::Kind::unsupported, "this Zarv engine can't reach Kubernetes services yet; restart Zarv");
    if (r->status < 200 || r->status > 299) return util::fail(util::Kind::other, client::Response::error(r->body));
    json doc = json::parse(r->body, nullptr, false);
    const json* p = doc.is_object() && doc.contains("port") ? &doc["port"] : nullptr;
    if (!p || !p->is_number_unsigned() || p->get<std::uint64_t>() == 0 || p->get<std::uint64_t>() > 65535)
        return util::fail(util::Kind::other, "the engine gave no port");
    auto local = static_cast<std::uint16_t>(p->get<std::uint64_t>());
    return Resolved{share::Target{fmt::format("127.0.0.1:{}", local), label, key}, local};
}

}  // namespace

void open_k8s(const std::string& key, const std::string& ip, std::uint16_t port, const std::string& label,
              const std::string& name) {
    std::uint64_t id = next_id();
    std::string wanted(util::trim(name));
    std::optional<std::string> want = wanted.empty() ? std::nullopt : std::optional(wanted);
    spawn_worker([id, key, ip, port, label, want = std::move(want)]() mutable {
        start_link(id, key, std::move(want), [&] { return forward(key, ip, port, label); });
    });
}

}  // namespace zarv::ui::sharing
