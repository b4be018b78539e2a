/*
 * Declares the function that carries out the update command.
 */
#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::update {

util::Result<void> run(std::span<const std::string> args);

}  // namespace zarv::update
