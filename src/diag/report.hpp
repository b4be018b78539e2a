#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::diag::report {

// "logs …" and "report …": log viewer and diagnostics report.
util::Result<void> run(std::span<const std::string> args);

}  // namespace zarv::diag::report
