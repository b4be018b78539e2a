// Bind mount sources: the one canonical form in which a source is compared and classified.
#pragma once

#include <string>
#include <string_view>

namespace zarv::daemon::binds {

// Runs of "/" become one, a final "/" goes (a lone "/" stays), and "." and ".." segments are
// resolved by the text alone, never against the file system, so "/Users/../etc" is "/etc" and a
// source cannot climb out of a folder it names. A relative path stays relative and keeps the
// leading ".." it cannot resolve.
std::string clean(std::string_view path);

}  // namespace zarv::daemon::binds
