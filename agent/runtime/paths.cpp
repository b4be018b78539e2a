/*
 * Keeps one process-wide pair of roots, built on first use and replaced by set_roots().
 */
#include "runtime/paths.hpp"

namespace agent::runtime::paths {

namespace {
Roots& current() {
    static Roots r;
    return r;
}
}  // namespace

const Roots& roots() { return current(); }
void set_roots(Roots r) { current() = std::move(r); }

}  // namespace agent::runtime::paths
