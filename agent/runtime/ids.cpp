/*
 * Checks the ids, digests and names that a request supplies, by length and by character, using
 * plain ASCII ranges that do not depend on the locale. The bool functions only judge; check_id and
 * digest_hex return an invalid_input error that quotes the refused text.
 */
#include "runtime/ids.hpp"

#include <fmt/format.h>

namespace agent::runtime::ids {

namespace {
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

bool valid_id(std::string_view id) {
    if (id.size() < 12 || id.size() > 64) return false;
    for (char c : id)
        if (!lower_hex(c)) return false;
    return true;
}

util::Result<void> check_id(std::string_view id) {
    if (!valid_id(id)) return util::fail(util::Kind::invalid_input, fmt::format("invalid id \"{}\"", id));
    return {};
}

util::Result<std::string> digest_hex(std::string_view digest) {
    constexpr std::string_view prefix = "sha256:";
    // The length must be exactly 7 + 64 = 71, so the part after the prefix is always 64
    // characters. Upper-case digits are refused, which leaves each digest one spelling.
    bool ok = digest.size() == prefix.size() + 64 && digest.starts_with(prefix);
    if (ok)
        for (char c : digest.substr(prefix.size()))
            if (!lower_hex(c)) ok = false;
    if (!ok) return util::fail(util::Kind::invalid_input, fmt::format("invalid layer digest \"{}\"", digest));
    return std::string(digest.substr(prefix.size()));
}

bool valid_volume_name(std::string_view name) {
    // A letter or digit in front rules out ".", ".." and names that start with a dash.
    if (name.empty() || !alnum(name[0])) return false;
    for (char c : name)
        if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

bool valid_ifname(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name)
        if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

}  // namespace agent::runtime::ids
