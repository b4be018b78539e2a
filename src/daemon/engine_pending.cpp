// Engine operations that are declared for their callers but not built yet. Each one fails with
// "{operation} is not built yet" (or does nothing) until its real body replaces it here.
#include "daemon/engine.hpp"

namespace zarv::daemon::engine {

namespace {
Error pending(std::string_view op) { return Error(util::Error{util::Kind::unsupported, 0, fmt::format("{} is not built yet", op)}); }
}  // namespace

Result<Listening> Engine::listening(std::string_view) { return fail(pending("listening")); }

Result<void> Engine::network_remove(std::string_view) { return fail(pending("network_remove")); }

Result<std::vector<NetworkMember>> Engine::network_members(std::string_view) { return fail(pending("network_members")); }

Result<void> Engine::attach_extra(const std::shared_ptr<vmlink::VmLink>&, std::string_view, std::size_t, const ExtraNetwork&) { return fail(pending("attach_extra")); }

void Engine::release_ip(std::string_view, const network::Ip4&) {}

std::optional<volumes::Volume> Engine::volume_get(std::string_view) { return std::nullopt; }

Result<volumes::Volume> Engine::volume_ensure_with(std::string_view, nlohmann::json, std::map<std::string, std::string>) { return fail(pending("volume_ensure_with")); }

std::vector<volumes::Volume> Engine::volume_list() { return {}; }

std::vector<std::string> Engine::volume_users(std::string_view) { return {}; }

Result<void> Engine::volume_remove(std::string_view, bool) { return fail(pending("volume_remove")); }

std::vector<std::string> Engine::domains() { return {}; }

std::optional<std::pair<std::string, network::Ip4>> Engine::route(std::string_view) { return std::nullopt; }

Result<std::uint16_t> Engine::k8s_forward(const network::Ip4&, std::uint16_t) { return fail(pending("k8s_forward")); }

void Engine::k8s_unforward(std::uint16_t) {}

Result<void> Engine::route_k8s(const network::Ip4&) { return fail(pending("route_k8s")); }

void Engine::start_balloon() {}

void Engine::start_cpu_meter() {}

void Engine::start_k8s_lb() {}

}  // namespace zarv::daemon::engine
