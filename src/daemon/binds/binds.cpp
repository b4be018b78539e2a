/*
 * Builds the canonical form in one pass over the segments, with the kept ones as a stack that a
 * resolvable ".." pops.
 */
#include "daemon/binds/binds.hpp"

#include <vector>

#include "util/text.hpp"

namespace zarv::daemon::binds {

std::string clean(std::string_view path) {
    if (path.empty()) return {};
    bool absolute = path.front() == '/';
    std::vector<std::string_view> segs;
    for (auto seg : util::path_parts(path)) {
        if (seg == "..") {
            // A kept ".." is never popped: "a/../../b" drops "a", keeps the second ".." and gives
            // "../b".
            if (!segs.empty() && segs.back() != "..") {
                segs.pop_back();
                continue;
            }
            if (absolute) continue;  // the root's parent is the root
        }
        segs.push_back(seg);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < segs.size(); ++k) {
        if (k) out += '/';
        out += segs[k];
    }
    if (out.empty()) out = ".";
    return out;
}

}  // namespace zarv::daemon::binds
