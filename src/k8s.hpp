#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::k8s {

util::Result<void> run(std::span<const std::string> args);
// Takes the engine's cluster, context and user out of the user's kubeconfig; says what it did, never fails.
void forget();

}  // namespace zarv::k8s
