#pragma once

namespace zarv {

// Warns on stderr when the running engine is of another version than this executable.
void engine_version_check();

}  // namespace zarv
