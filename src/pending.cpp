// PLACEHOLDER until the helpers' modules land.
#include "k8s.hpp"
#include "setup/system_files.hpp"
namespace zarv {
// An empty result counts as success, so these four setup steps report success to their callers
// while changing nothing on the system.
util::Result<void> setup::domains() { return {}; }
util::Result<void> setup::remove_domains() { return {}; }
util::Result<void> setup::docker_socket() { return {}; }
util::Result<void> setup::remove_docker_socket() { return {}; }
std::string setup::docker_socket_fallback(const std::filesystem::path&) { return "pending"; }
void k8s::forget() {}
}
