#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::share {

util::Result<void> run(std::span<const std::string> args);
// True when the word is a port (1 to 65535) or a "HOST:PORT" form.
bool port_or_addr(std::string_view word);

}  // namespace zarv::share
