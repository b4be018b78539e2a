/*
 * Manages the files that let tools find the engine without a docker context, and the resolver file
 * for container names. docker_sock decides who holds the socket path, and the other functions act
 * on its answer: docker_socket_script makes a script only for a free path, which docker_socket
 * runs alone and domains appends to its own. Root's work is gathered into one shell script per
 * prompt, with its input files prepared beforehand in a private folder. The Testcontainers file
 * needs no administrator and stands in while the socket path is not ours.
 */
#include "setup/system_files.hpp"

#include <cstdio>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "diag/crash.hpp"
#include "net/dns.hpp"
#include "platform/sysroot.hpp"
#include "setup/admin.hpp"
#include "setup/command.hpp"
#include "setup/launch_agent.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::setup {

namespace fs = std::filesystem;

namespace {

// Linux has no group "wheel"; root's group is "root".
#ifdef __APPLE__
constexpr std::string_view ROOT_OWNER = "root:wheel";
#else
constexpr std::string_view ROOT_OWNER = "root:root";
#endif

void say(const std::string& line) { diag::out(line); }

fs::path sock_path() { return platform::system_path(DOCKER_SOCK); }
fs::path daemon_plist() { return platform::system_path(SOCKET_DAEMON_PLIST); }
fs::path resolver_file() { return platform::system_path("/etc/resolver") / std::string(net::dns::LOCAL_DOMAIN); }

std::string quote(const fs::path& p) { return shell_quote(p.string()); }

// The path's components, without the empty one a trailing slash adds.
std::vector<fs::path> components(const fs::path& p) {
    // "/a/b/" and "/a/b" both give "/", "a", "b", so a trailing slash does not make two paths
    // differ.
    std::vector<fs::path> out;
    for (const auto& c : p)
        if (!c.empty()) out.push_back(c);
    return out;
}

// Whole components are compared, so "/u/.dockerx/s" is not inside "/u/.docker", while a folder is
// inside itself. The comparison is on text alone: links and ".." are not resolved.
bool inside(const fs::path& target, const fs::path& folder) {
    auto t = components(target), f = components(folder);
    if (f.size() > t.size()) return false;
    for (std::size_t i = 0; i < f.size(); ++i)
        if (t[i] != f[i]) return false;
    return true;
}

// The socket folders of the other engines whose application is installed.
std::vector<fs::path> engine_folders() {
    std::vector<fs::path> out;
    auto home = util::env("HOME");
    if (!home || home->empty()) return out;
    static constexpr std::pair<std::string_view, std::string_view> engines[] = {
        {".docker", "/Applications/Docker.app"},
        {".orbstack", "/Applications/OrbStack.app"},
        {".rd", "/Applications/Rancher Desktop.app"},
    };
    for (auto [folder, app] : engines) {
        std::error_code ec;
        if (fs::exists(platform::system_path(app), ec)) out.push_back(fs::path(*home) / folder);
    }
    return out;
}

std::string testcontainers_text(const fs::path& engine) {
    return fmt::format("{}\ndocker.host=unix://{}\n", TESTCONTAINERS_MARKER, engine.string());
}

// The program's file: the marker line first, then only blank lines, comments and docker.host lines.
bool testcontainers_is_ours(std::string_view text) {
    auto first = text.substr(0, text.find('\n'));
    if (first != TESTCONTAINERS_MARKER) return false;
    // One other setting, such as "ryuk.disabled=true", makes the file the user's own, even under
    // our marker, and it is then neither rewritten nor removed. The line is tested untrimmed, so
    // an indented comment has the same effect.
    for (std::string_view line : util::lines(text)) {
        if (util::trim(line).empty() || line.starts_with("#") || line.starts_with("docker.host=")) continue;
        return false;
    }
    return true;
}

std::string local_names() { return fmt::format("containers answer at http://<name>.{}\n", net::dns::LOCAL_DOMAIN); }

}  // namespace

std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the string is closed, a quote is added
        // with a backslash, and the string is opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out += '\'';
}

SockOwner docker_sock(const fs::path& engine) {
    const fs::path path = sock_path();
    const SockOwner not_a_link{SockOwner::Other, std::string(DOCKER_SOCK)};
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    // A missing path is free, whether it comes back as an error or as a status. Any other error
    // counts as another owner, so that nothing is installed over a path that could not be
    // examined.
    if (ec) return ec == std::errc::no_such_file_or_directory ? SockOwner{} : not_a_link;
    if (!fs::exists(st)) return {};
    if (!fs::is_symlink(st)) return not_a_link;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return not_a_link;
    // Compared before looking at whether the target exists, so the link stays ours while the
    // engine is stopped and its socket is gone.
    if (components(target) == components(engine)) return {SockOwner::Ours, {}};
    // fs::exists follows the link: a live target belongs to someone else. A dangling one does so
    // only when it leads into the folder of an installed engine, which may just be stopped;
    // otherwise the path is free.
    if (fs::exists(path, ec)) return {SockOwner::Other, target.string()};
    for (const auto& folder : engine_folders())
        if (inside(target, folder)) return {SockOwner::Other, target.string()};
    return {};
}

// In `sh -c`, the argument after the script becomes $0 and the next one $1, so the engine path
// reaches ln as plain data and needs XML escaping but no shell quoting. The -L test is there
// because -e is false for a dangling link, which is to be left alone too.
std::string socket_daemon_text(const fs::path& engine) {
    const std::string s = quote(sock_path());
    const std::string link = fmt::format("[ -e {} ] || [ -L {} ] || ln -s \"$1\" {}", s, s, s);
    return std::string(PLIST_HEAD) + fmt::format(
        "  <key>Label</key><string>{}</string>\n"
        "  <key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string><string>{}</string>"
        "<string>zarv-docker-socket</string><string>{}</string></array>\n"
        "  <key>RunAtLoad</key><true/>\n"
        "</dict>\n"
        "</plist>\n",
        SOCKET_DAEMON_LABEL, plist_escape(link), plist_escape(engine.string()));
}

util::Result<std::optional<SocketScript>> docker_socket_script() {
    const fs::path engine = ZARV_TRY(paths::socket_path());
    if (flavor::is_dev()) return std::nullopt;
    if (docker_sock(engine).state != SockOwner::Free) return std::nullopt;
    // Root copies from here: a folder of our own, not a name anyone could take first in /tmp.
    auto dir = ZARV_TRY(platform::admin::PrivateDir::make());
    fs::path tmp = dir.path() / fmt::format("zarv-docker-socket-{}.plist", ::getpid());
    ZARV_TRY(util::write_atomic(tmp, socket_daemon_text(engine), 0644));
    // `[ ! -e … ]` looks again when root runs the script, as the path may have been taken while
    // the prompt was open; a live socket then ends the chain with a failure. A dangling link
    // passes the test, and rm -f clears it for ln.
    const std::string p = quote(daemon_plist()), s = quote(sock_path());
    // The folder of launch daemons is always there on a Mac, not on Linux.
    std::string script = fmt::format(
        "mkdir -p {} && cp {} {} && chown {} {} && chmod 644 {} && [ ! -e {} ] && rm -f {} && ln -s {} {}",
        quote(daemon_plist().parent_path()), quote(tmp), p, ROOT_OWNER, p, p, s, s, quote(engine), s);
    // The folder moves into the result because the script copies the plist from it: the caller has
    // to keep the result until the script has run.
    return SocketScript{LinkScript{std::move(script)}, std::move(dir), std::move(tmp)};
}

util::Result<void> docker_socket() {
    auto wanted = ZARV_TRY(docker_socket_script());
    if (!wanted) return {};
    auto done = as_admin(wanted->script.text,
                         "Zarv wants to answer at /var/run/docker.sock, for tools that look for Docker there.");
    // The temporary plist goes whether or not the prompt succeeded; only then is the outcome
    // returned.
    std::error_code ec;
    fs::remove(wanted->plist, ec);
    return done;
}

util::Result<void> remove_docker_socket() {
    const fs::path engine = ZARV_TRY(paths::socket_path());
    (void)testcontainers(engine, Wish::remove);
    const bool ours = docker_sock(engine).state == SockOwner::Ours;
    std::error_code ec;
    // A leftover daemon plist is reason enough to go on, even when the link is gone or another's.
    // With neither, no password is asked for.
    if (!ours && !fs::exists(fs::symlink_status(daemon_plist(), ec))) return {};
    // ";" instead of "&&" lets the plist be removed even when bootout fails because the daemon is
    // not loaded.
    std::string script = fmt::format("launchctl bootout system/{} 2>/dev/null; rm -f {}", SOCKET_DAEMON_LABEL,
                                     quote(daemon_plist()));
    // readlink checks the target again as root, so a link changed during the prompt stays; the
    // closing `true` keeps that case from counting as a failure.
    if (ours) {
        const std::string s = quote(sock_path());
        script += fmt::format("; [ \"$(readlink {})\" = {} ] && rm -f {}; true", s, quote(engine), s);
    }
    ZARV_TRY(as_admin(script, "Zarv wants to remove its /var/run/docker.sock."));
    say(fmt::format("removed {}\n", DOCKER_SOCK));
    return {};
}

util::Result<bool> testcontainers(const fs::path& engine, Wish wish) {
    auto home = util::env("HOME");
    if (!home || home->empty()) return util::fail(util::Kind::other, "HOME is not set");
    const fs::path file = fs::path(*home) / ".testcontainers.properties";
    const std::string ours = testcontainers_text(engine);
    auto text = util::read_file(file.string(), 1 << 20);
    if (!text) {
        // Only a missing file may be created. Any other read error is passed on, so a file that
        // could not be read is not overwritten.
        if (text.error().kind != util::Kind::not_found) return util::fail(text.error());
        if (wish == Wish::remove) return false;
        ZARV_TRY(util::write_atomic(file, ours, 0644));
        return true;
    }
    if (!testcontainers_is_ours(*text)) return false;
    if (wish == Wish::write) {
        // The text differs when the engine's socket path has changed since the file was written;
        // an equal file is left untouched.
        if (*text != ours) ZARV_TRY(util::write_atomic(file, ours, 0644));
        return true;
    }
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return util::fail_errno(ec.value(), file.string());
    return false;
}

std::string docker_socket_fallback(const fs::path& engine) {
    auto owner = docker_sock(engine);
    switch (owner.state) {
        case SockOwner::Ours:
            (void)testcontainers(engine, Wish::remove);
            return fmt::format("{} → Zarv (docker-py, Testcontainers and other tools that ignore docker contexts)",
                               DOCKER_SOCK);
        case SockOwner::Free:
            // An error and a user's own file both give false here, and the advice then falls back
            // to DOCKER_HOST.
            if (testcontainers(engine, Wish::write).value_or(false))
                return fmt::format("{} is not Zarv's yet (`zarv setup --docker-socket` asks for the password); "
                                   "Testcontainers finds Zarv through ~/.testcontainers.properties",
                                   DOCKER_SOCK);
            return fmt::format("{} is not Zarv's yet (`zarv setup --docker-socket` asks for the password); "
                               "until then DOCKER_HOST=unix://{} points a tool at Zarv",
                               DOCKER_SOCK, engine.string());
        case SockOwner::Other:
            break;
    }
    (void)testcontainers(engine, Wish::remove);
    return fmt::format("{} is another engine's ({}) and stays so; DOCKER_HOST=unix://{} points a tool at Zarv",
                       DOCKER_SOCK, owner.text, engine.string());
}

util::Result<void> domains() {
    if (net::dns::installed()) {
        say(local_names());
        return {};
    }
    const fs::path resolver = resolver_file();
    // Root copies from here: a folder of our own, not a name anyone could take first in /tmp.
    auto dir = ZARV_TRY(platform::admin::PrivateDir::make());
    const fs::path copy = dir.path() / fmt::format("zarv-resolver-{}", ::getpid());
    ZARV_TRY(util::write_atomic(copy,
                                fmt::format("# Zarv: container names (zarv setup --uninstall removes this)\n"
                                            "nameserver 127.0.0.1\n"
                                            "port {}\n",
                                            net::dns::PORT),
                                0644));
    auto link = ZARV_TRY(docker_socket_script());
    std::string script = fmt::format("mkdir -p {} && cp {} {} && chmod 644 {}", quote(resolver.parent_path()),
                                     quote(copy), quote(resolver), quote(resolver));
    // The link's failure must not fail the resolver file, nor hide a failure of the resolver file.
    if (link) script += fmt::format(" && ( ({}) || true )", link->script);
    // The prompt mentions docker.sock only when the script includes the link, so the user is asked
    // for just what will be done.
    std::string prompt =
        link ? fmt::format("Zarv wants to give your containers names like myapp.{}, and to answer at "
                           "/var/run/docker.sock for tools that look for Docker there.",
                           net::dns::LOCAL_DOMAIN)
             : fmt::format("Zarv wants to give your containers names like myapp.{}.", net::dns::LOCAL_DOMAIN);
    // The outcome is held back until the temporary files are gone and the Testcontainers file
    // matches whoever now holds the socket path; a refused prompt must not skip that tidying.
    auto done = as_admin(script, prompt);
    std::error_code ec;
    fs::remove(copy, ec);
    if (link) {
        fs::remove(link->plist, ec);
        const fs::path engine = ZARV_TRY(paths::socket_path());
        (void)docker_socket_fallback(engine);
    }
    ZARV_TRY(std::move(done));
    say(local_names());
    return {};
}

util::Result<void> remove_domains() {
    const fs::path resolver = resolver_file();
    std::error_code ec;
    // symlink_status sees the entry itself, so a dangling link is removed too. When nothing is
    // there, the function succeeds without a prompt.
    auto st = fs::symlink_status(resolver, ec);
    if (ec || !fs::exists(st)) return {};
    ZARV_TRY(as_admin(fmt::format("rm -f {}", quote(resolver)),
                      fmt::format("Zarv wants to remove its *.{} names.", net::dns::LOCAL_DOMAIN)));
    say(fmt::format("removed *.{}\n", net::dns::LOCAL_DOMAIN));
    return {};
}

}  // namespace zarv::setup
