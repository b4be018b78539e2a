// What a machine is made of: the user it knows, the names it accepts, its start script.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "machine/machine.hpp"
#include "util/text.hpp"

namespace zarv::machine {

namespace {

// These tests accept ASCII only and do not depend on the locale, unlike the C library's isalpha.
bool lower_or_underscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The password database's name for `uid`, if it has one.
std::optional<std::string> account_name(uid_t uid) {
    // The strings in pw point into buf, so the name has to be copied out before buf is destroyed.
    std::vector<char> buf(16384);
    struct passwd pw, *found = nullptr;
    // An unknown uid is no error for getpwuid_r: it returns 0 and leaves found null, so both are
    // tested.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_name) return std::nullopt;
    return std::string(pw.pw_name);
}

}  // namespace

// The first character cannot be a digit or a dash, so the start script's commands cannot take the
// name for a number or an option.
bool valid_user_name(std::string_view name) {
    if (name.empty() || name.size() > 32 || !lower_or_underscore(name[0])) return false;
    for (char c : name)
        if (!lower_or_underscore(c) && !digit(c) && c != '-') return false;
    return true;
}

User user() {
    User u;
    u.uid = ::getuid();
    u.gid = ::getgid();
    // The login's name as its environment gives it, else as the password database has it.
    std::optional<std::string> name;
    // The first non-empty variable wins even if its value is refused later: USER=Bob with
    // LOGNAME=bob gives "user", not "bob".
    for (const char* var : {"USER", "LOGNAME"})
        if (auto v = util::env(var); v && !v->empty()) {
            name = std::move(v);
            break;
        }
    if (!name) name = account_name(u.uid);
    u.name = name && util::valid_utf8(*name) && valid_user_name(*name) ? *name : "user";
    return u;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name[0] == '-') return false;
    for (char c : name)
        if (!letter(c) && !digit(c) && c != '-') return false;
    return true;
}

Share users_share(const User& u) {
    auto home = util::env("HOME");
    if (!home || home->empty() || (*home)[0] != '/') return {"/home", "/Users"};
    auto parts = util::path_parts(*home);
    std::string host;
    for (auto p : parts) host += fmt::format("/{}", p);
    if (host.empty()) host = "/";
    // For alice, "/home/alice" is 11 characters; taking off 5 and the slash leaves "/home". Two
    // parts are required because "/alice" would leave an empty host.
    if (parts.size() >= 2 && parts.back() == u.name) return {host.substr(0, host.size() - u.name.size() - 1), "/Users"};
    return {host, "/Users/" + u.name};
}

std::string working_folder(const User& u, const Share& share, std::string_view cwd) {
    auto base = util::path_parts(share.host);
    auto here = util::path_parts(cwd);
    // Whole parts are compared, so "/home2" does not count as under "/home". The size test must
    // come first, since std::equal reads as many parts of here as base has.
    if (!cwd.empty() && cwd[0] == '/' && here.size() >= base.size() && std::equal(base.begin(), base.end(), here.begin())) {
        std::string out = share.inside;
        // With "/home" shared as "/Users", "/home/alice/src" becomes "/Users/alice/src".
        for (std::size_t i = base.size(); i < here.size(); ++i) out += fmt::format("/{}", here[i]);
        return out;
    }
    return "/Users/" + u.name;
}

// Both modes share this first half. The script runs under "set -e", so account steps that may fail
// on some images end in "|| true", and each tool has a fallback for distributions that lack it.
// Doubled braces are fmt's escape for the shell's own.
std::string start_script(const User& u, bool systemd) {
    // The name is a checked user name, so it needs no quoting in the script. An account that the image
    // already has for the uid (root's, or a default user's) is the user's: the shell enters by the ids,
    // and sudo knows the user by the uid.
    std::string s = fmt::format(
        "set -e\n"
        "if ! id -u {0} >/dev/null 2>&1 && ! getent passwd {2} >/dev/null 2>&1; then\n"
        "  getent group {1} >/dev/null 2>&1 || groupadd -g {1} {0} 2>/dev/null || addgroup -g {1} {0} 2>/dev/null || true\n"
        "  g=$(getent group {1} | cut -d: -f1)\n"
        "  useradd -M -u {2} -g \"${{g:-{1}}}\" -d /Users/{0} -s /bin/sh {0} 2>/dev/null || adduser -D -H -u {2} -G "
        "\"${{g:-{0}}}\" -h /Users/{0} {0} 2>/dev/null || true\n"
        "fi\n"
        "mkdir -p /etc/sudoers.d && echo '#{2} ALL=(ALL) NOPASSWD:ALL' > /etc/sudoers.d/zarv && chmod 440 /etc/sudoers.d/zarv\n"
        "# Slim images have no sudo: fetch it once, in the background.\n"
        "command -v sudo >/dev/null 2>&1 || (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "
        "sudo || apk add -q sudo || dnf -y -q install sudo || pacman -Sy --noconfirm sudo || zypper -n -q in sudo) "
        ">/dev/null 2>&1 &\n",
        u.name, u.gid, u.uid);
    // The sleep runs in the background because a shell handles a trap only after its foreground
    // command ends; wait is interrupted at once, so a stop does not take up to an hour.
    if (!systemd) return s + "trap 'exit 0' TERM INT\nwhile :; do sleep 3600 & wait $!; done";
    // The wait lets the background sudo install finish first, so two package managers do not
    // compete for one lock. exec keeps the shell's process id, which systemd needs to be 1. The
    // search runs again after the install because the first one found nothing.
    return s +
           "wait\n"
           "for i in /lib/systemd/systemd /usr/lib/systemd/systemd; do [ -x $i ] && exec $i; done\n"
           "(apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd systemd-sysv dbus || "
           "dnf -y -q install systemd || pacman -Sy --noconfirm systemd || zypper -n -q in systemd) >/dev/null 2>&1\n"
           "for i in /lib/systemd/systemd /usr/lib/systemd/systemd; do [ -x $i ] && exec $i; done\n"
           "echo 'no systemd for this distro' >&2; exit 1";
}

std::pair<std::string, std::string> split_image(std::string_view image) {
    std::size_t colon = image.rfind(':');
    // "app:1.2" gives "app" and "1.2". In "localhost:5000/app" a slash follows the colon, which
    // therefore marks a port, and the tag is "latest".
    if (colon != std::string_view::npos && image.substr(colon + 1).find('/') == std::string_view::npos)
        return {std::string(image.substr(0, colon)), std::string(image.substr(colon + 1))};
    return {std::string(image), "latest"};
}

std::string percent_encode(std::string_view text) {
    std::string out;
    // The bytes are unsigned so that those above 0x7F format as two digits: "é" in UTF-8 becomes
    // "%C3%A9".
    for (unsigned char c : text) {
        if (letter(static_cast<char>(c)) || digit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace zarv::machine
