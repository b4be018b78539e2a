// Publishing ports on the host.
#include "daemon/ports.hpp"

#include <fmt/format.h>

namespace zarv::daemon::ports {

// The host listeners and their relays are not built yet: every publication is refused, so that
// callers report it instead of pretending the port is open.
util::Result<Forwards> start(const std::shared_ptr<vmlink::VmLink>&, std::string_view, const std::vector<Binding>&,
                             const std::array<std::uint8_t, 4>&) {
    return util::fail(util::Kind::unsupported, "publishing ports is not built yet");
}

}  // namespace zarv::daemon::ports
