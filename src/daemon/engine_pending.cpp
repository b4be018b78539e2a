// Engine operations that are declared for their callers but not built yet. Each one fails with
// "{operation} is not built yet" (or does nothing) until its real body replaces it here.
#include "daemon/engine.hpp"

namespace zarv::daemon::engine {

namespace {
[[maybe_unused]] Error pending(std::string_view op) { return Error(util::Error{util::Kind::unsupported, 0, fmt::format("{} is not built yet", op)}); }
}  // namespace

}  // namespace zarv::daemon::engine
