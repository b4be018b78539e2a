// Commands whose subsystems are not built yet. Each says so plainly instead of pretending.
#include "buildwith.hpp"
#include "diag/report/report.hpp"
#include "k8s/k8s.hpp"
#include "run.hpp"
#include "ui/mac.hpp"
#include "update.hpp"

namespace zarv {

namespace {
util::Result<void> not_built(std::string_view what) {
    return util::fail(util::Kind::unsupported, fmt::format("{} is not built yet", what));
}
}  // namespace

util::Result<void> k8s::run(std::span<const std::string>) { return not_built("zarv k8s"); }
util::Result<void> ui::mac::run(bool, std::optional<std::string>) { return not_built("the desktop app"); }

}  // namespace zarv
