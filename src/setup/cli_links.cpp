/*
 * Makes the docker and zarv commands reachable from a terminal. The command folder holds links
 * into the bundle or the downloaded tools; in the release flavour, shell start-up files put that
 * folder on PATH and the system-wide link points at the folder's own zarv link. A marker line in
 * the start-up files ties adding and removing together: adding skips a file that has it, and
 * removing touches only files that do. A profile is read whole, changed in memory and written
 * back.
 */
#include "setup/cli_links.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "diag/crash.hpp"
#include "diag/log.hpp"
#include "platform/sysroot.hpp"
#include "tools/tools.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SYSTEM_LINK = "/usr/local/bin/zarv";

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Replaces whatever is at `link` by a symbolic link to `target`.
util::Result<void> relink(const fs::path& link, const fs::path& target) {
    std::error_code ec;
    // The result is not looked at here: create_symlink sets `ec` anew and fails itself when
    // something is still at `link`. Nothing at `link` is no error.
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    if (ec) return util::fail_errno(ec.value(), link.string());
    return {};
}

// The file a profile path stands for: a link is followed to its last target, so that a start-up file
// kept elsewhere (a dotfiles checkout) is edited there instead of being replaced by a copy.
fs::path write_target(fs::path p) {
    // A relative target counts from the link's own folder: ~/.zshrc pointing to dotfiles/zshrc
    // gives ~/dotfiles/zshrc. The limit of 40 hops ends a circle of links, and a link to a missing
    // file yields that missing path.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(p, ec)) break;
        fs::path next = fs::read_symlink(p, ec);
        if (ec) break;
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p;
}

// A profile's text; nothing when the file does not exist, an error when it exists but cannot be read.
util::Result<std::optional<std::string>> read_profile(const fs::path& p) {
    auto text = util::read_file(p.string());
    if (text) return std::optional<std::string>(std::move(*text));
    if (text.error().kind == util::Kind::not_found) return std::optional<std::string>();
    return util::fail(text.error());
}

// Writes a profile through a temporary file beside it and a rename, keeping the file's permission bits.
util::Result<void> write_profile(const fs::path& p, std::string_view text) {
    fs::path target = write_target(p);
    struct stat st{};
    bool existed = ::stat(target.c_str(), &st) == 0;
    // stat follows links, so these are the bits of the file behind them; a new file asks for 0644.
    mode_t mode = existed ? (st.st_mode & 07777) : 0644;
    fs::path tmp = target;
    tmp += ".zarv-tmp";
    ZARV_TRY(util::write_atomic(target, text, tmp, mode));
    // The umask may have narrowed the temporary file's bits.
    if (existed) ::chmod(target.c_str(), mode);
    return {};
}

// Judges by the target's text alone, so a link is still recognised after its bundle was moved or
// deleted: "/Applications/Zarv.app/Contents/MacOS/zarv" passes, "/opt/tools/zarv" does not.
bool ours_by_name(const std::string& target) {
    return target.ends_with("/zarv") &&
           (target.find(".app/Contents/MacOS/") != std::string::npos ||
            target.find("/.zarv/bin/") != std::string::npos || target.find("/.zarv-dev/bin/") != std::string::npos);
}

}  // namespace

util::Result<fs::path> home() {
    auto h = util::env("HOME");
    if (!h || h->empty()) return util::fail(util::Kind::other, "HOME is not set");
    return fs::path(*h);
}

util::Result<fs::path> bin_dir(const std::optional<std::string>& flavour) {
    return ZARV_TRY(home()) / std::string(flavor::spell(flavor::STATE_DIR, flavour)) / "bin";
}

util::Result<fs::path> bin_dir() { return bin_dir(flavor::flavor()); }

fs::path zsh_dir(const fs::path& home) {
    if (auto z = util::env("ZDOTDIR"); z && !z->empty()) return fs::path(*z);
    return home;
}

std::vector<Profile> profiles(const fs::path& home, const fs::path& zsh) {
    std::vector<Profile> out{{zsh / ".zprofile", SH_PATH_LINE}, {zsh / ".zshrc", SH_PATH_LINE}};
    fs::path bash = home / ".bash_profile";
    // A login bash reads only the first of these it finds. Creating .bash_profile beside an
    // existing .profile would make bash pass over the user's file, so a new .bash_profile is
    // chosen only when none of the three is there.
    for (const char* name : {".bash_profile", ".bash_login", ".profile"}) {
        if (is_regular(home / name)) {
            bash = home / name;
            break;
        }
    }
    out.push_back({bash, SH_PATH_LINE});
    if (is_regular(home / ".bashrc")) out.push_back({home / ".bashrc", SH_PATH_LINE});
    std::error_code ec;
    if (fs::is_directory(home / ".config/fish", ec))
        out.push_back({home / ".config/fish/conf.d/zarv.fish", FISH_PATH_LINE});
    return out;
}

util::Result<void> add_path_lines(const fs::path& home, const fs::path& zsh) {
    for (const Profile& p : profiles(home, zsh)) {
        auto old = read_profile(p.file);
        if (!old) {
            // Writing it as if it were empty would lose the user's text.
            diag::warn("shell profile left alone: it cannot be read",
                       {{"path", p.file.string()}, {"error", old.error().text()}});
            continue;
        }
        std::string text = old->value_or(std::string());
        // Running setup again leaves such a file as it is, so the line is not added twice.
        if (text.find(PROFILE_MARKER) != std::string::npos) continue;
        ZARV_TRY(util::create_dirs(p.file.parent_path(), 0755));
        // Text "a" becomes "a\n" before the blank line, the marker and the PATH line are added, so
        // the user's last line is not joined to them.
        if (!text.empty() && !text.ends_with('\n')) text += '\n';
        text += fmt::format("\n{}\n{}\n", PROFILE_MARKER, p.line);
        ZARV_TRY(write_profile(p.file, text));
    }
    return {};
}

util::Result<void> remove_path_lines(const fs::path& home, const fs::path& zsh) {
    for (const Profile& p : profiles(home, zsh)) {
        auto old = read_profile(p.file);
        if (!old || !*old) continue;
        std::string text = std::move(**old);
        if (text.find(PROFILE_MARKER) == std::string::npos) continue;
        for (std::string_view line : {p.line, PLAIN_PATH_LINE}) {
            // The first pattern takes in the newline before the marker and gives one back, so the
            // user's preceding line stays ended; the second catches a marker on the file's first
            // line.
            text = util::replace_all(text, fmt::format("\n{}\n{}\n", PROFILE_MARKER, line), "\n");
            text = util::replace_all(text, fmt::format("{}\n{}\n", PROFILE_MARKER, line), "");
        }
        // Among the profiles only zarv.fish has this extension, a file that exists for the PATH
        // line alone. An emptied .zshrc is written back, not deleted.
        if (util::trim(text).empty() && p.file.extension() == ".fish") {
            std::error_code ec;
            fs::remove(p.file, ec);
            if (ec) return util::fail_errno(ec.value(), p.file.string());
        } else {
            ZARV_TRY(write_profile(p.file, text));
        }
    }
    return {};
}

util::Result<void> remove_path_lines() {
    fs::path h = ZARV_TRY(home());
    return remove_path_lines(h, zsh_dir(h));
}

std::optional<fs::path> tool_dir(const fs::path& contents) {
    fs::path bundled = contents / "Resources/bin";
    if (is_regular(bundled / "docker")) return bundled;
    auto downloaded = tools::folder();
    if (!downloaded || !tools::installed()) return std::nullopt;
    return *downloaded;
}

void system_link(const fs::path& target) {
    fs::path link = platform::system_path(SYSTEM_LINK);
    std::error_code ec;
    fs::path current = fs::read_symlink(link, ec);
    if (ec) {
        // Not a link: anything else there (or a place that cannot be looked at) is left alone.
        auto st = fs::symlink_status(link, ec);
        if (st.type() != fs::file_type::not_found) return;
    } else {
        if (current == target) return;
        // exists() follows the link, so a foreign link that leads somewhere stays, while a
        // dangling one is replaced.
        if (!ours_by_name(current.string()) && fs::exists(link, ec)) return;
    }
    (void)relink(link, target);
}

bool system_link_is_ours() {
    auto bin = bin_dir();
    if (!bin) return false;
    std::error_code ec;
    fs::path current = fs::read_symlink(platform::system_path(SYSTEM_LINK), ec);
    // Compares the link's text, so the answer holds even when the folder's zarv is already gone.
    return !ec && current == *bin / "zarv";
}

util::Result<void> link_commands(const fs::path& contents_in, const DockerSteps& docker,
                                 const std::optional<std::string>& flavour) {
    const bool release = !flavour.has_value();
    // A symbolic link with a relative target would be looked up from the command folder, not from
    // the caller's working directory.
    const fs::path contents = fs::absolute(contents_in);
    fs::path bin = ZARV_TRY(bin_dir(flavour));
    ZARV_TRY(util::create_dirs(bin));
    ZARV_TRY(relink(bin / "zarv", contents / "MacOS/zarv"));
    if (release) {
        fs::path h = ZARV_TRY(home());
        ZARV_TRY(add_path_lines(h, zsh_dir(h)));
        system_link(bin / "zarv");
    }
    auto tools = tool_dir(contents);
    // Without tools the zarv link still stands; the docker link and docker's configuration are
    // left as they were.
    if (!tools) return {};
    ZARV_TRY(relink(bin / "docker", *tools / "docker"));
    if (release) {
        if (docker.default_context) ZARV_TRY(docker.default_context());
        if (docker.add_plugin_dir) ZARV_TRY(docker.add_plugin_dir(*tools / "cli-plugins"));
        diag::out(fmt::format("docker and zarv commands: {} (on PATH in new terminal windows)\n", bin.string()));
    } else {
        diag::out(fmt::format("docker and zarv commands: {}\n", bin.string()));
    }
    return {};
}

util::Result<void> link_commands(const fs::path& contents, const DockerSteps& docker) {
    return link_commands(contents, docker, flavor::flavor());
}

}  // namespace zarv::setup
