// The user's kubectl configuration, edited by lines and indentation only: everything the program does not
// own (other entries, comments, blank lines, key order, quoting) stays byte for byte, and layouts kubectl
// itself would not write (JSON, flow lists) are refused rather than rewritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zarv::kubeconfig {

// One top-level block: its key and its lines, the key line first. The preamble has the empty key.
struct Top {
    std::string key;
    std::vector<std::string_view> lines;
};

// A list block split into items, each item's first line being its dash line.
struct Items {
    std::vector<std::string_view> head;               // between the key line and the first item
    std::vector<std::vector<std::string_view>> items;
    std::size_t indent = 0;                            // spaces before the first item's dash
};

// The three lists that carry the program's entries, in the order they are written.
inline constexpr std::string_view LISTS[] = {"clusters", "contexts", "users"};

// The first non-empty entry of KUBECONFIG, else ".kube/config" in HOME, else nothing.
std::optional<std::filesystem::path> path();
// The file an edit of `path` must replace: the target of a link (so the link stays), else `path` itself.
std::filesystem::path real(const std::filesystem::path& path);

// The text's blocks; the first is always the preamble (possibly without lines). Lines are views into `text`.
std::vector<Top> tops(std::string_view text);
// The block as a list, or invalid data "`{key}` is not a list kubectl writes; not changing it".
util::Result<Items> items(const Top& top);
// The "name:" of an item at its own level, or nothing.
std::optional<std::string_view> item_name(std::span<const std::string_view> item, std::size_t indent);
// The blank and comment lines after an item's last content line.
std::span<const std::string_view> trailing(std::span<const std::string_view> item);
// The plain value of a one-line YAML scalar: unquoted (no escapes) or cut at " #".
std::string_view scalar(std::string_view text);
// Blank or comment line: nothing but white space, or "#" first.
bool is_content(std::string_view line);

// Writes `backup` (when given) to "{name}.bak.zarv" and then `text` onto `path`, each through
// `put_private`; both end with permission bits 0600.
util::Result<void> write(const std::filesystem::path& path, std::optional<std::string_view> backup,
                         std::string_view text);
// Replaces `path` with `text` through a fresh temporary file beside it, ".{name}.zarv-{pid}-{random}"
// (`name` empty: the path's own), made 0600 with O_EXCL|O_NOFOLLOW, synced and renamed: the cluster's
// key in it is never readable by others, no planted link is followed, and a reader sees a whole file.
util::Result<void> put_private(const std::filesystem::path& path, std::string_view text, std::string_view name = {});

// One line of k3s's own kubeconfig, renamed to `context` and pointed at the host port.
std::string from_k3s(std::string_view line, std::string_view context, std::uint16_t port);

// `old` with the entries named `context` of `ours` (a complete kubeconfig) merged into its lists, and
// `context` made current when `use`; a blank `old` gives `ours` itself. Errors are the refusals, prefixed
// with `shown` (the file's path).
util::Result<std::string> merge(std::string_view old, std::string_view ours, std::string_view context, bool use,
                                std::string_view shown);
// Merges `ours` into the kubeconfig at `path` (which becomes `ours` exactly when missing or blank); true
// when the file was written.
util::Result<bool> install(const std::filesystem::path& path, std::string_view ours, std::string_view context,
                           bool use);

// `text` without the entries named `context` (a current context of that name emptied); nothing when there
// is nothing to take out. Errors are the refusals, prefixed with `shown`.
util::Result<std::optional<std::string>> without(std::string_view text, std::string_view context,
                                                 std::string_view shown);
// The kubeconfig's text at `path` (already resolved): nothing when the file is missing; a file that is
// not UTF-8 is invalid data.
util::Result<std::optional<std::string>> read(const std::filesystem::path& path);

}  // namespace zarv::kubeconfig
