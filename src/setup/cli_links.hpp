// The per-user command folder with its "zarv" and "docker" links, the guarded PATH line in each shell
// start-up file, and the system-wide "/usr/local/bin/zarv" link.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zarv::setup {

inline constexpr std::string_view PROFILE_MARKER =
    "# Added by Zarv: its docker and zarv commands (zarv setup --uninstall removes this)";
inline constexpr std::string_view SH_PATH_LINE =
    R"(case ":$PATH:" in *":$HOME/.zarv/bin:"*) ;; *) export PATH="$PATH:$HOME/.zarv/bin" ;; esac)";
inline constexpr std::string_view FISH_PATH_LINE = "fish_add_path --append $HOME/.zarv/bin";
// Never written, but removed with the others.
inline constexpr std::string_view PLAIN_PATH_LINE = R"(export PATH="$PATH:$HOME/.zarv/bin")";

// The value of HOME; "HOME is not set" when it is unset or empty.
util::Result<std::filesystem::path> home();
// "bin" in the per-user state folder of the running flavour, or of `flavour` (as flavor::flavor() gives it).
util::Result<std::filesystem::path> bin_dir();
util::Result<std::filesystem::path> bin_dir(const std::optional<std::string>& flavour);

// ZDOTDIR when it is set and not empty, else `home`.
std::filesystem::path zsh_dir(const std::filesystem::path& home);

struct Profile {
    std::filesystem::path file;
    std::string_view line;

    bool operator==(const Profile&) const = default;
};
// The shell start-up files that get a PATH line, in order, with the line each gets.
std::vector<Profile> profiles(const std::filesystem::path& home, const std::filesystem::path& zsh_dir);

// Adds the marker and the PATH line to every profile that lacks the marker. A file that exists but cannot
// be read is skipped; every write goes through a temporary file and a rename, at a link's target.
util::Result<void> add_path_lines(const std::filesystem::path& home, const std::filesystem::path& zsh_dir);
// The uninstall's step: takes the marker and its line (or the plain PATH line) out of every profile; a fish
// file left with nothing but white space is deleted. The first error ends it.
util::Result<void> remove_path_lines();
util::Result<void> remove_path_lines(const std::filesystem::path& home, const std::filesystem::path& zsh_dir);

// The folder the "docker" link points into: the bundle's "Resources/bin" when it holds a docker file, else
// the downloaded tools' folder when all of them are there; nothing otherwise.
std::optional<std::filesystem::path> tool_dir(const std::filesystem::path& contents);

// Points "/usr/local/bin/zarv" (under the system root) at `target` when it is missing, dangling or ours.
// Never fails: the folder commonly belongs to the administrator.
void system_link(const std::filesystem::path& target);
// Whether "/usr/local/bin/zarv" is a link to the command folder's "zarv"; any error counts as no.
bool system_link_is_ours();

// What the docker CLI's configuration learns once the "docker" link is made (release flavour): the
// default context, and the tool folder's "cli-plugins" folder. An empty step is not run.
struct DockerSteps {
    std::function<util::Result<void>()> default_context;
    std::function<util::Result<void>(const std::filesystem::path& plugins)> add_plugin_dir;
};

// The work of the command links for the bundle's Contents folder: the two links, and in the release
// flavour the profiles, the system link and docker's configuration. Never prompts.
util::Result<void> link_commands(const std::filesystem::path& contents, const DockerSteps& docker);
util::Result<void> link_commands(const std::filesystem::path& contents, const DockerSteps& docker,
                                 const std::optional<std::string>& flavour);

}  // namespace zarv::setup
