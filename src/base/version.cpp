/*
 * Returns the version text that the build supplies as ZARV_VERSION.
 */
#include "base/version.hpp"

namespace zarv::version {

std::string_view text() { return ZARV_VERSION; }

}  // namespace zarv::version
