#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::k8s {

util::Result<void> run(std::span<const std::string> args);
// Takes the program's context, cluster and user out of the user's kubeconfig; prints one line when there
// was something to do or it could not, and never fails.
void forget();

}  // namespace zarv::k8s
