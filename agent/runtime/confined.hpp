// Paths a client gives, resolved inside a root folder: neither ".." nor a symbolic link can
// lead out of it (openat2 with RESOLVE_IN_ROOT, as if the root were "/").
#pragma once

#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace agent::runtime::confined {

// The components of a path, leading "/", "." and empty ones dropped. With `allow_dotdot`
// false a ".." component is refused ("{} leaves the destination").
util::Result<std::vector<std::string>> components(std::string_view path, bool allow_dotdot);

// Opens `path` below `rootfd`. `flags` as for openat; O_NOFOLLOW keeps a final symbolic link
// from being followed (use it with O_PATH to look at the link itself).
util::Result<util::UniqueFd> open(int rootfd, std::string_view path, int flags, mode_t mode = 0);

// The path, beginning with `root`, of what `path` leads to below the folder `root` (every link
// followed, resolved inside it): no link can lead out of `root`.
util::Result<std::string> real_path_below(const std::string& root, std::string_view path);

// The regular file at `path` below `rootfd`, open for reading. A final symbolic link is not
// followed, and anything but a regular file (a FIFO, a device, a folder) is refused before it is
// opened for reading: "{} is not a regular file".
util::Result<util::UniqueFd> open_regular(int rootfd, std::string_view path);
// The same for the entry `name` of the folder `dirfd`, taken as it is.
util::Result<util::UniqueFd> open_regular_at(int dirfd, const std::string& name);

// The folder `path` below `rootfd`, made with its missing parents (mode 0755).
util::Result<util::UniqueFd> make_dirs(int rootfd, const std::vector<std::string>& comps);

// The folder of a path, and the path's last component, for the *at calls on the leaf.
struct Parent {
    util::UniqueFd dir;
    std::string name;
};
util::Result<Parent> parent(int rootfd, const std::vector<std::string>& comps, bool create);

// "a/b/c" from components.
std::string join(const std::vector<std::string>& comps, std::size_t n = std::size_t(-1));

// The folder `name` in `dirfd`, opened without following a symbolic link, and the names in it
// but "." and "..". The folder stays open for the *at calls on what is in it. Errors name `what`.
struct Listing {
    std::unique_ptr<DIR, int (*)(DIR*)> dir{nullptr, ::closedir};
    std::vector<std::string> names;
    int fd() const { return ::dirfd(dir.get()); }
};
util::Result<Listing> list_dir(int dirfd, const std::string& name, const std::string& what);

// Removes what is at `name` in `dirfd`, a folder with everything below it; missing is fine.
util::Result<void> remove_tree(int dirfd, const std::string& name);

}  // namespace agent::runtime::confined
