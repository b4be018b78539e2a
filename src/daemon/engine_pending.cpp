// Engine operations that are declared for their callers but not built yet. Each one fails with
// "{operation} is not built yet" (or does nothing) until its real body replaces it here.
#include "daemon/engine.hpp"

namespace zarv::daemon::engine {

namespace {
Error pending(std::string_view op) { return Error(util::Error{util::Kind::unsupported, 0, fmt::format("{} is not built yet", op)}); }
}  // namespace

Result<std::string> Engine::create(std::optional<std::string>, Spec, const zarv_image::store::Image&) { return fail(pending("create")); }

Result<void> Engine::rename(std::string_view, std::string_view) { return fail(pending("rename")); }

Result<void> Engine::start_inner(std::string_view, StartBy) { return fail(pending("start")); }

void Engine::fail_start(std::string_view, const Spec&) {}

Result<void> Engine::stop(std::string_view, std::optional<std::int64_t>) { return fail(pending("stop")); }

Result<std::int64_t> Engine::stop_timeout(std::string_view) { return fail(pending("stop_timeout")); }

Result<void> Engine::kill(std::string_view, std::uint32_t) { return fail(pending("kill")); }

Result<std::int32_t> Engine::wait(std::string_view, std::string_view) { return fail(pending("wait")); }

Result<void> Engine::pause(std::string_view, bool) { return fail(pending("pause")); }

Result<void> Engine::remove(std::string_view, bool, bool) { return fail(pending("remove")); }

Result<void> Engine::resize(std::string_view, std::uint16_t, std::uint16_t) { return fail(pending("resize")); }

Result<std::string> Engine::attach(std::string_view, ChunkSender) { return fail(pending("attach")); }

Result<std::string> Engine::exec_create(std::string_view, ExecConfig) { return fail(pending("exec_create")); }

Result<ExecStarted> Engine::exec_start(std::string_view) { return fail(pending("exec_start")); }

Result<Captured> Engine::exec_capture(std::string_view, std::vector<std::string>) { return fail(pending("exec_capture")); }

Result<void> Engine::input(std::string_view, std::string_view) { return fail(pending("input")); }

Result<void> Engine::close_stdin(std::string_view) { return fail(pending("close_stdin")); }

Result<zarv_vmm::apple::VsockStream> Engine::copy(std::string_view, std::uint8_t, std::string_view, std::uint32_t) { return fail(pending("copy")); }

Result<StatsReading> Engine::stats(std::string_view) { return fail(pending("stats")); }

Result<LogsResult> Engine::logs(std::string_view, bool) { return fail(pending("logs")); }

void Engine::health_start(std::string_view) {}

void Engine::health_resume(std::string_view) {}

void Engine::on_guest_event(const vmlink::LinkEvent&) {}

std::shared_ptr<logfile::Log> Engine::make_log(const std::string&, const logfile::LogConfig&) { return nullptr; }

void Engine::flush_logs() {}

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
