#include "share.hpp"

#include "util/text.hpp"

namespace zarv::share {

namespace {
bool is_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto v = util::parse_u64(s);
    return v && *v >= 1 && *v <= 65535;
}
}  // namespace

bool port_or_addr(std::string_view word) {
    if (is_port(word)) return true;
    auto colon = word.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = word.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !host.empty() && is_port(word.substr(colon + 1));
}

}  // namespace zarv::share
