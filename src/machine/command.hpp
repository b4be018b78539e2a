/*
 * Receives the arguments that follow "machine" and returns any failure to the dispatcher.
 */
#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::machine {

util::Result<void> run(std::span<const std::string> args);

}  // namespace zarv::machine
