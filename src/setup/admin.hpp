// The one administrator prompt through which system files are written.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::setup {

// Runs the shell script as the administrator after the password prompt. A refused prompt fails
// with a text holding -128, which callers take as a cancel.
util::Result<void> as_admin(std::string_view script, std::string_view prompt);

// Runs AppleScript source. Linux has no AppleScript: the one statement this program uses,
// `do shell script "…" [with prompt "…"] [with administrator privileges]`, is understood and
// anything else fails with "bad AppleScript".
util::Result<void> apple_script(std::string_view source);

// The AppleScript string literal of a text (exposed for tests).
std::string apple_literal(std::string_view s);

// True when an error text is the cancel of a prompt.
bool is_cancel(const util::Error& e);

}  // namespace zarv::setup
