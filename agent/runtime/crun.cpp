#include "runtime/crun.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/paths.hpp"
#include "runtime/procs.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace agent::runtime::crun {

using util::Kind;
using util::UniqueFd;

namespace {

// crun guards itself against a container overwriting its binary: unless it runs from a sealed
// in-memory copy it makes one and runs itself again, once or twice per launch (a start launches it
// three times). One sealed copy made here, and crun run from it, saves those copies.
std::string sealed_crun() {
    std::string found;
    std::string_view path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    while (found.empty() && !path.empty()) {
        auto colon = path.find(':');
        auto dir = path.substr(0, colon);
        path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
        std::string candidate = fmt::format("{}/crun", dir);
        if (dir.starts_with('/') && ::access(candidate.c_str(), X_OK) == 0) found = candidate;
    }
    if (found.empty()) return "crun";
    UniqueFd src(::open(found.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd mem(::memfd_create("crun", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!src || !mem) return found;
    auto bytes = util::read_to_end(src.get(), 64u << 20);
    if (!bytes || !util::write_all(mem.get(), *bytes)) return found;
    if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) return found;
    // Close-on-exec: the kernel opens the program by this path before it closes the descriptor, so
    // crun runs, and nothing it starts inherits the copy.
    return fmt::format("/proc/self/fd/{}", mem.release());
}

}  // namespace

const std::string& bin() {
    static const std::string bin = sealed_crun();
    return bin;
}

std::vector<std::string> argv(std::vector<std::string> args) {
    std::vector<std::string> argv = {bin(), "--root", paths::crun_root().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

util::Result<void> launch(const std::vector<std::string>& argv, stdio::Streams& io, const std::filesystem::path& log,
                          std::string_view fallback) {
    auto child = procs::spawn(argv, io.child_ends());
    if (!child) return std::unexpected(child.error());
    int st = procs::wait(*child);
    io.close_child_ends();
    if (procs::exit_code(st) != 0) return util::fail(util::Error{Kind::other, 0, error(log, fallback)});
    return {};
}

std::string error(const std::filesystem::path& log, std::string_view fallback) {
    auto text = util::read_file(log.string(), 1 << 16);
    if (!text || util::trim(*text).empty()) return std::string(fallback);
    // Each line is a record; the last error says most.
    std::string_view t = util::trim(*text);
    auto nl = t.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? t : t.substr(nl + 1);
    // JSON-less text format: "2024-…: error: msg" -- keep what follows the level.
    if (auto at = line.find("error: "); at != std::string_view::npos) line = line.substr(at + 7);
    // A missing command in Docker's words, which the docker tool turns into status 127.
    constexpr std::string_view missing = "executable file `";
    if (auto at = line.find(missing); at != std::string_view::npos) {
        auto name = line.substr(at + missing.size());
        if (auto end = name.find('`'); end != std::string_view::npos)
            return fmt::format("exec: \"{}\": executable file not found in $PATH", name.substr(0, end));
    }
    return std::string(line);
}

util::Result<pid_t> read_pid(const std::filesystem::path& file) {
    auto text = ZARV_TRY(util::read_file(file.string(), 64));
    auto v = util::parse_u64(util::trim(text));
    if (!v || *v == 0) return util::fail(Kind::invalid_data, "crun wrote no process id");
    return pid_t(*v);
}

bool knows(const std::string& id) {
    struct stat st{};
    return ::stat((paths::crun_root() / id).c_str(), &st) == 0;
}

}  // namespace agent::runtime::crun
