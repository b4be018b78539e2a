#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::k8s {

// `zarv k8s start [--use] | stop | status | delete | set …`.
util::Result<void> run(std::span<const std::string> args);
// Takes the program's context, cluster and user out of the user's kubeconfig; prints one line when there
// was something to do or it could not, and never fails.
void forget();
// Starts the detached thread that, once the daemon answers, gives a running node its host names and the
// user's kubeconfig its context again (the node's port may have changed while the daemon was down).
void sync_at_start();

}  // namespace zarv::k8s
