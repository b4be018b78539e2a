/*
 * Installs the docker CLI and its Compose and buildx plug-ins into the tools folder, skipping
 * those already there. ensure() takes the folder's lock, makes a staging folder inside it and runs
 * install() for each row of table(). A tool is downloaded, verified and, for docker, unpacked in
 * staging, and only then renamed into place, so an unfinished file never appears under a tool's
 * final name. The first failure ends the run, and the staging folder is removed either way.
 */
#include "tools/tools.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "diag/log.hpp"
#include "http1/client.hpp"
#include "tools/fetch.hpp"
#include "util/fd.hpp"
#include "util/leftovers.hpp"
#include "util/text.hpp"

// The build's settings; the definitions come from the build, these stand in for a bare compile.
#ifndef ZARV_TOOLS_DOCKER_SITE
#define ZARV_TOOLS_DOCKER_SITE "https://download.docker.com"
#endif
#ifndef ZARV_TOOLS_CODE_HOST
#define ZARV_TOOLS_CODE_HOST "https://github.com"
#endif
#ifndef ZARV_TOOLS_SHA256_LINUX_DOCKER
#define ZARV_TOOLS_SHA256_LINUX_DOCKER ""
#endif
#ifndef ZARV_TOOLS_SHA256_LINUX_COMPOSE
#define ZARV_TOOLS_SHA256_LINUX_COMPOSE ""
#endif
#ifndef ZARV_TOOLS_SHA256_LINUX_BUILDX
#define ZARV_TOOLS_SHA256_LINUX_BUILDX ""
#endif

namespace zarv::tools {

namespace fs = std::filesystem;

namespace {

// `place` is relative to the tools folder, and `name` is what progress and the log show. Both
// views point at string literals, so a Row may outlive the Sources it was made from.
struct Row {
    std::string url;
    std::string_view name;
    std::string sha256;
    std::string_view place;
};

// The digests are matched by position: docker, Compose, buildx, the same order built_in() fills
// them in. A new version here needs the matching new digest from the build.
std::array<Row, 3> table(const Sources& s) {
    constexpr std::string_view DOCKER = "29.9.2", COMPOSE = "v5.6.1", BUILDX = "v0.38.1";
    return {{
        {fmt::format("{}/linux/static/stable/{}/docker-{}.tgz", s.docker_site, "x86_64", DOCKER), "docker", s.sha256[0],
         "docker"},
        {fmt::format("{}/docker/compose/releases/download/{}/docker-compose-linux-{}", s.code_host, COMPOSE, "x86_64"),
         "Compose", s.sha256[1], "cli-plugins/docker-compose"},
        {fmt::format("{}/docker/buildx/releases/download/{}/buildx-{}.linux-{}", s.code_host, BUILDX, BUILDX, "amd64"),
         "buildx", s.sha256[2], "cli-plugins/docker-buildx"},
    }};
}

util::Error unpack_failed() { return util::Error{util::Kind::other, 0, "could not unpack the docker CLI"}; }

// The docker tool out of its verified archive, unpacked inside the staging folder.
util::Result<fs::path> docker_member(const fs::path& part, const fs::path& staging) {
    fs::path out = staging / "unpacked";
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), out.string()));
    // The cause goes to the log only; the caller gets the general message.
    if (auto r = fetch::unpack(part, out); !r) {
        diag::warn("docker CLI archive not unpacked", {{"error", r.error().text()}});
        return util::fail(unpack_failed());
    }
    fs::path tool = out / "docker/docker";
    // A link would move into place as a link to nowhere; only the file itself will do.
    if (!fs::is_regular_file(fs::symlink_status(tool, ec))) return util::fail(unpack_failed());
    return tool;
}

// `index` counts from 1 for progress, while the part files count from 0. A regular file already in
// place is reported as 100 percent and is neither downloaded nor checked again.
util::Result<void> install(const Row& row, unsigned index, http1::Agent& agent, const fs::path& dir,
                           const fs::path& staging, const Progress& progress) {
    fs::path place = dir / row.place;
    std::error_code ec;
    if (fs::is_regular_file(place, ec)) {
        if (progress) progress(row.name, index, 3, 100);
        return {};
    }
    fs::path part = staging / fmt::format("{}.part", index - 1);
    ZARV_TRY(download(
        agent, row.url, part,
        [&](std::uint8_t p) {
            if (progress) progress(row.name, index, 3, p);
        },
        fetch::TOOL_CAP));
    ZARV_TRY(verify(part, row.sha256));
    fs::path file = part;
    // Only docker comes as an archive; the plug-ins are downloaded as the executables themselves.
    if (row.place == "docker") file = ZARV_TRY(docker_member(part, staging));
    // Made executable before the rename, so the tool is ready to run the moment it appears.
    // Staging lies inside `dir`, which lets the rename replace the name in one step without
    // copying.
    if (::chmod(file.c_str(), 0755) != 0) return util::fail_errno(errno, file.string());
    if (::rename(file.c_str(), place.c_str()) != 0) return util::fail_errno(errno, place.string());
    diag::info("tool installed", {{"tool", std::string(row.name)}});
    return {};
}

// Holds the tools folder's install lock: one install at a time, between threads and processes alike,
// since each holder opens a description of its own.
util::Result<util::UniqueFd> lock(const fs::path& dir) {
    // The folder itself is locked, so no lock file is needed. The lock lasts as long as the
    // returned descriptor stays open.
    util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return util::fail_errno(errno, dir.string());
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return util::fail_errno(errno, dir.string());
    }
    return fd;
}

}  // namespace

Sources built_in() {
    // The digests are the build's alone; only where the files are fetched from may be changed, as the
    // tests do to serve them on loopback.
    auto site = [](const char* name, const char* fallback) {
        // A variable that is set but empty counts as unset.
        auto v = util::env(name);
        return v && !v->empty() ? *v : std::string(fallback);
    };
    return {site("ZARV_TOOLS_DOCKER_SITE", ZARV_TOOLS_DOCKER_SITE), site("ZARV_TOOLS_CODE_HOST", ZARV_TOOLS_CODE_HOST),
            {ZARV_TOOLS_SHA256_LINUX_DOCKER, ZARV_TOOLS_SHA256_LINUX_COMPOSE, ZARV_TOOLS_SHA256_LINUX_BUILDX}};
}

util::Result<void> ensure(const Progress& progress) { return ensure(progress, built_in()); }

util::Result<void> ensure(const Progress& progress, const Sources& sources) {
    fs::path dir = ZARV_TRY(folder());
    std::error_code ec;
    fs::create_directories(dir / "cli-plugins", ec);
    if (ec) return util::fail(util::sys_error(ec.value(), (dir / "cli-plugins").string()));
    // Held until return, so the cleanup, the installs and the final removal of staging all run
    // under the lock. It is also what lets the staging name use the process id alone: two threads
    // of one process never use that folder at once.
    auto held = ZARV_TRY(lock(dir));

    util::remove_left_by_ended(dir, ".download-");
    fs::path staging = dir / fmt::format(".download-{}", ::getpid());
    // Clears what an earlier run with the same process id may have left. An error here is not
    // looked at; the create below sets `ec` anew.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), staging.string()));

    auto rows = table(sources);
    util::Result<void> result;
    auto a = agent();
    if (!a) result = std::unexpected(a.error());
    // Without an agent the loop doesn't run and `result` keeps the agent's error. When a later
    // tool fails, those already moved into place stay, and the next run skips them.
    for (unsigned i = 0; a && i < rows.size(); ++i) {
        result = install(rows[i], i + 1, **a, dir, staging, progress);
        if (!result) break;
    }
    fs::remove_all(staging, ec);
    if (!result) diag::warn("docker tools not installed", {{"error", result.error().text()}});
    return result;
}

}  // namespace zarv::tools
