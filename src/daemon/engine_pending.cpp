// Engine operations that are declared for their callers but not built yet. Each one fails with
// "{operation} is not built yet" (or does nothing) until its real body replaces it here.
#include "daemon/engine.hpp"

namespace zarv::daemon::engine {

namespace {
// Gives the stubs below one shared error of kind unsupported, so that a caller can tell an absent
// operation from one that refused its input. For "rename" the text reads "rename is not built
// yet".
Error pending(std::string_view op) { return Error(util::Error{util::Kind::unsupported, 0, fmt::format("{} is not built yet", op)}); }
}  // namespace

// The parameters stay unnamed because nothing reads them: no container is recorded and no name is
// taken before the error returns.
Result<std::string> Engine::create(std::optional<std::string>, Spec, const zarv_image::store::Image&) { return fail(pending("create")); }

Result<void> Engine::rename(std::string_view, std::string_view) { return fail(pending("rename")); }

// The error text reads "start is not built yet", without the "_inner" of the method's name.
Result<void> Engine::start_inner(std::string_view, StartBy) { return fail(pending("start")); }

// With no result to carry an error, this call is silent: nothing is logged and no state changes.
void Engine::fail_start(std::string_view, const Spec&) {}

Result<void> Engine::stop(std::string_view, std::optional<std::int64_t>) { return fail(pending("stop")); }

Result<std::int64_t> Engine::stop_timeout(std::string_view) { return fail(pending("stop_timeout")); }

Result<void> Engine::kill(std::string_view, std::uint32_t) { return fail(pending("kill")); }

// Returns the error at once instead of blocking, so no exit code ever comes from here.
Result<std::int32_t> Engine::wait(std::string_view, std::string_view) { return fail(pending("wait")); }

Result<void> Engine::pause(std::string_view, bool) { return fail(pending("pause")); }

Result<void> Engine::remove(std::string_view, bool, bool) { return fail(pending("remove")); }

Result<void> Engine::resize(std::string_view, std::uint16_t, std::uint16_t) { return fail(pending("resize")); }

// The error comes back before any chunk is handed to the sender.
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

// Guest events end here: each is dropped without a log line, and no container changes in answer to
// it.
void Engine::on_guest_event(const vmlink::LinkEvent&) {}

}  // namespace zarv::daemon::engine
