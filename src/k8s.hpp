#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::k8s {

util::Result<void> run(std::span<const std::string> args);

}  // namespace zarv::k8s
