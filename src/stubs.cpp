// Commands whose subsystems are not built yet. Each says so plainly instead of pretending.
#include "buildwith.hpp"
#include "diag/report/report.hpp"
#include "run.hpp"
#include "share.hpp"
#include "update.hpp"

namespace zarv {

namespace {
util::Result<void> not_built(std::string_view what) {
    return util::fail(util::Kind::unsupported, fmt::format("{} is not built yet", what));
}
}  // namespace

util::Result<void> share::run(std::span<const std::string>) { return not_built("zarv share"); }

}  // namespace zarv
