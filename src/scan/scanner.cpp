/*
 * Runs the vulnerability scanner as a child process over a stored image and leaves its report and
 * SBOM in a run folder of their own. A scan claims the image id in a process-wide set, installs
 * the scanner if it is absent, updates the database, exports the image as a layout folder and runs
 * the scanner on it. Output is written under partial names and renamed once the scanner succeeds;
 * then old runs are pruned and a callback builds the summary.
 */
#include "scan/scanner.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <set>
#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "builds/image.hpp"
#include "diag/log.hpp"
#include "image/store.hpp"
#include "net/proxy.hpp"
#include "scan/folders.hpp"
#include "scan/oci_export.hpp"
#include "scan/reports.hpp"
#include "tools/fetch.hpp"
#include "tools/tools.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/leftovers.hpp"
#include "util/text.hpp"

#ifndef ZARV_SCAN_HOST
#define ZARV_SCAN_HOST "https://github.com"
#endif
#ifndef ZARV_SCAN_SHA256_LINUX
#define ZARV_SCAN_SHA256_LINUX "0000000000000000000000000000000000000000000000000000000000000000"
#endif

extern char** environ;

namespace zarv::scan {

namespace fs = std::filesystem;
using util::Kind;

namespace {

// Runs beyond this many per image are pruned after each scan.
constexpr std::size_t KEEP = 20;

// Errors are dropped, since this is only used to clean up and must not replace the result being
// returned. A path that does not exist is no error either.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The image ids being scanned by this process; `mu` must be held for any use of `ids`. Another
// process has a set of its own.
struct Running {
    std::mutex mu;
    std::set<std::string, std::less<>> ids;
};
Running& running_set() {
    static Running r;
    return r;
}

// Holds an image id in the running set for as long as it lives.
class Claim {
public:
    // Does not insert the id: `take` has done that under the lock, and a Claim made any other way
    // would erase an id it never claimed.
    explicit Claim(std::string id) : id_(std::move(id)) {}
    // A copy would erase the id when it died, freeing the image while the first claim still held
    // it.
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
        auto& r = running_set();
        std::lock_guard lock(r.mu);
        r.ids.erase(id_);
    }
    static util::Result<std::unique_ptr<Claim>> take(const std::string& id) {
        auto& r = running_set();
        std::lock_guard lock(r.mu);
        // Insert is the check and the claim in one step under the lock, so of two scans of one
        // image started together exactly one gets past here.
        if (!r.ids.insert(id).second) return util::fail(Kind::other, std::string(BUSY));
        return std::make_unique<Claim>(id);
    }

private:
    std::string id_;
};

// The inherited environment with `add` put in place of any variable of the same name.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& add) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Names are compared exactly and with case. A proxy variable that `add` does not mention
        // is therefore inherited as it stands.
        for (const auto& [k, v] : add) replaced = replaced || k == name;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [k, v] : add) out.push_back(k + "=" + v);
    return out;
}

// The pointers lead into the strings of `list`, which must outlive the result and stay unchanged.
// The closing null is how execve finds the end.
std::vector<char*> c_strings(std::vector<std::string>& list) {
    std::vector<char*> out;
    for (auto& s : list) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The whole seconds since 1970, 0 before it.
std::uint64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

// Makes the run folder of the current second, which no other scan may share: when that second's
// folder exists already, the next second is waited for.
util::Result<std::pair<std::uint64_t, fs::path>> new_run(const fs::path& scan_folder) {
    ZARV_TRY(util::create_dirs(scan_folder, 0777));
    for (;;) {
        std::uint64_t t = now_seconds();
        fs::path dir = run_dir(scan_folder, t);
        // mkdir both tests and takes the name, so two scans in the same second cannot end up with
        // one folder. If second 100 is taken, the loop sleeps in 50 ms steps until the clock shows
        // another second and tries that.
        if (::mkdir(dir.c_str(), 0777) == 0) return std::pair{t, dir};
        if (errno != EEXIST) return util::fail_errno(errno, dir.string());
        // A clock that stands still (or before 1970) would make this wait for ever.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (now_seconds() == t) {
            if (std::chrono::steady_clock::now() > limit) return util::fail_errno(EEXIST, dir.string());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

bool has_entries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that is missing or cannot be read sets `ec` and counts as empty.
    return !ec && it != fs::directory_iterator();
}

}  // namespace

Release built_in() {
    // The digest is the build's alone; only where the archive is fetched from may be changed, as the
    // tests do to serve it on loopback.
    auto host = util::env("ZARV_SCAN_HOST");
    // A variable that is set but empty counts as not set.
    return Release{host && !host->empty() ? *host : std::string(ZARV_SCAN_HOST), ZARV_SCAN_SHA256_LINUX};
}

std::string archive_name() { return fmt::format("grype_{}_{}_{}.tar.gz", SCANNER_VERSION, SCANNER_OS, SCANNER_ARCH); }

std::string archive_url(const Release& release) {
    return fmt::format("{}/anchore/grype/releases/download/v{}/{}", release.host, SCANNER_VERSION, archive_name());
}

// Both uses of the scanner, the database update and the scan, start from this, so they share one
// database folder and the same proxy settings.
util::Result<Command> command(std::vector<std::string> args) {
    fs::path dir = ZARV_TRY(scanner_dir());
    Command c;
    c.argv.push_back((dir / "grype").string());
    for (auto& a : args) c.argv.push_back(std::move(a));
    c.env.emplace_back("GRYPE_DB_CACHE_DIR", (dir / "db").string());
    c.env.emplace_back("GRYPE_CHECK_FOR_APP_UPDATE", "false");
    auto proxy = net::proxy::effective();
    if (proxy.https) c.env.emplace_back("HTTPS_PROXY", *proxy.https);
    if (proxy.http) c.env.emplace_back("HTTP_PROXY", *proxy.http);
    if (!proxy.no_proxy.empty()) {
        std::string joined;
        for (const auto& entry : proxy.no_proxy) joined += (joined.empty() ? "" : ",") + entry;
        c.env.emplace_back("NO_PROXY", std::move(joined));
    }
    return c;
}

// Finds the last line of the scanner's error output that still has text once colour codes are
// gone, as the message a user sees. Nothing usable gives an empty string.
std::string last_line(std::string_view err) {
    std::string text = util::lossy_utf8(err);
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string clean;
        for (char c : *it)
            if (c != '\x1b') clean.push_back(c);
        // What is left of a colour code at the start of the line.
        std::size_t i = clean.find_first_not_of("0123456789;[m");
        // With the escape byte gone, "[31mfailed" loses its leading "[31m" and leaves "failed". A
        // line that was only a reset code, "[0m", is used up entirely and the line before it is
        // tried.
        if (i == std::string::npos) continue;
        std::string_view kept = util::trim(std::string_view(clean).substr(i));
        if (!kept.empty()) return std::string(kept);
    }
    return {};
}

// Starts the command, waits for it to end, and turns a non-zero exit or a signal into an error
// built from `context` and the last line of its error output. Input and normal output go to
// /dev/null.
util::Result<void> run(const Command& cmd, std::string_view context) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    util::UniqueFd read_end(p[0]), write_end(p[1]);
    // Copied and turned into pointer lists before the fork, because the child of a process with
    // threads must not allocate memory.
    std::vector<std::string> argv = cmd.argv;
    std::vector<std::string> envv = environment(cmd.env);
    auto args = c_strings(argv);
    auto envs = c_strings(envv);
    // Tells the engine why an exec failed; closed by a successful one.
    if (::pipe2(p, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    util::UniqueFd exec_read(p[0]), exec_write(p[1]);
    const pid_t parent = ::getpid();
    const int err_fd = write_end.get(), report_fd = exec_write.get();
    // Not posix_spawn: the scanner must die with the engine, or a stopped engine would leave it
    // running. Only async-signal-safe calls follow the fork in the child.
    pid_t pid = ::fork();
    if (pid < 0) return util::fail_errno(errno, "fork");
    if (pid == 0) {
        // The death signal covers only a parent that ends after prctl. If the parent ended before
        // it, getppid no longer matches and the child leaves by itself.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // dup2 clears close-on-exec on the copies, so 0, 1 and 2 stay open in the scanner while
        // the pipes and the original descriptors close.
        if (in >= 0 && out >= 0 && ::dup2(in, 0) >= 0 && ::dup2(out, 1) >= 0 && ::dup2(err_fd, 2) >= 0)
            ::execve(args[0], args.data(), envs.data());
        // Kept before the write below, which could overwrite errno.
        int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    // The parent's copy must go first, or the read below would never see the end of the pipe after
    // a successful exec.
    exec_write.reset();
    int exec_errno = 0;
    // Waits until the child has started the scanner or given up. A full int is the errno of a
    // failed start; end of file means exec closed the pipe.
    if (util::read_some(exec_read.get(), {reinterpret_cast<char*>(&exec_errno), sizeof exec_errno}).value_or(0) ==
        sizeof exec_errno) {
        // The failed child is still collected, so it does not stay behind as a zombie.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return util::fail_errno(exec_errno, cmd.argv[0]);
    }
    // As long as this end is open here, the read loop could not reach end of file even after the
    // scanner had exited.
    write_end.reset();

    // Read to the end so the scanner never blocks on a full pipe, keeping only the tail.
    std::string err;
    char buf[8192];
    for (;;) {
        auto got = util::read_some(read_end.get(), buf);
        if (!got || *got == 0) break;
        err.append(buf, *got);
        // Cutting only at twice the limit moves the kept bytes once per STDERR_LIMIT of new output
        // and not on each read; the cut after the loop brings the rest down to the limit.
        if (err.size() > 2 * STDERR_LIMIT) err.erase(0, err.size() - STDERR_LIMIT);
    }
    if (err.size() > STDERR_LIMIT) err.erase(0, err.size() - STDERR_LIMIT);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return util::fail_errno(errno, "waitpid");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return util::fail(Kind::other, fmt::format("{}: {}", context, last_line(err)));
}

// Downloads, checks and unpacks in a staging folder, then renames the program into place, so
// `target` is either absent or complete. One install runs at a time in this process; those that
// waited find the file and return early.
util::Result<void> install(const Release& release, const Progress& progress, const Stop& stop) {
    fs::path dir = ZARV_TRY(scanner_dir());
    fs::path target = dir / "grype";
    static std::mutex mu;
    std::lock_guard lock(mu);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {};

    ZARV_TRY(util::create_dirs(dir, 0777));
    util::remove_left_by_ended(dir, ".download-");
    fs::path staging = dir / fmt::format(".download-{}", ::getpid());
    // A process id can come round again, and a folder left under the same name would make mkdir
    // fail.
    remove_tree(staging);
    if (::mkdir(staging.c_str(), 0777) != 0) return util::fail_errno(errno, staging.string());
    // Clears the staging folder on each return below, success included, as the archive is still in
    // it then. It is destroyed before the lock is released, so the next caller can use the same
    // name.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { remove_tree(path); }
    } cleanup{staging};

    fs::path archive = staging / "grype.tar.gz";
    auto agent = ZARV_TRY(tools::agent());
    ZARV_TRY(tools::download(
        *agent, archive_url(release), archive,
        [&](std::uint8_t pct) {
            if (progress) progress("scanner", pct);
        },
        fetch::SCANNER_CAP, stop));
    // Must come before the unpacking: an archive with the wrong digest is dropped before anything
    // is taken out of it.
    ZARV_TRY(tools::verify(archive, release.sha256));
    fs::path unpacked = staging / "grype";
    if (auto r = fetch::unpack(archive, staging); !r) {
        diag::warn("scanner archive did not unpack", {{"error", r.error().text()}});
        return util::fail(Kind::other, "could not unpack Grype");
    }
    // lstat, so an archive that holds a link under this name is refused and not installed.
    if (::lstat(unpacked.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return util::fail(Kind::other, "could not unpack Grype");
    if (::chmod(unpacked.c_str(), 0755) != 0) return util::fail_errno(errno, unpacked.string());
    // Staging lies inside the scanner folder, so this is a rename within one folder tree and not a
    // copy that could stop halfway.
    if (::rename(unpacked.c_str(), target.c_str()) != 0) return util::fail_errno(errno, target.string());
    return {};
}

bool running(std::string_view id) {
    auto& r = running_set();
    std::lock_guard lock(r.mu);
    return r.ids.contains(id);
}

util::Result<nlohmann::json> scan(std::string_view name, const Progress& progress, const Summarize& summarize,
                                  const Release& release, const Stop& stop) {
    auto report = [&](std::string_view phase, std::uint8_t pct) {
        if (progress) progress(phase, pct);
    };
    fs::path root = ZARV_TRY(paths::data_dir());
    auto store = ZARV_TRY(zarv_image::store::Store::open(root));
    auto found = ZARV_TRY(builds::stored(store, name));
    const std::string id = found.image.config_digest;
    // Held until the function returns. It is taken before the slow install, so a second request
    // for the image is turned away at once.
    auto claim = ZARV_TRY(Claim::take(id));

    fs::path scanner = ZARV_TRY(scanner_dir());
    ZARV_TRY(install(release, progress, stop));

    report("database", 0);
    // Looked up before the update, which may itself create the folder. Only a database that was
    // there beforehand excuses a failed update.
    bool had_db = has_entries(scanner / "db");
    if (auto r = run(ZARV_TRY(command({"db", "update", "-q"})), "Could not update the vulnerability database"); !r) {
        if (!had_db) return std::unexpected(r.error());
        diag::info("vulnerability database update failed; the old one is used", {{"error", r.error().text()}});
    }

    report("scanning", 0);
    fs::path folder = ZARV_TRY(scan_dir(id));
    remove_unfinished(folder);
    auto [time, run_folder] = ZARV_TRY(new_run(folder));

    fs::path exported = ZARV_TRY(export_dir(store, id));
    remove_ended_exports(store);
    // The folder's name depends only on the process and the image, so an earlier scan in this
    // process may have left it.
    remove_tree(exported);
    // The run folder is this scan's alone, so an empty one is not left behind.
    if (auto r = layout(store, found.image, exported); !r) {
        remove_tree(run_folder);
        return std::unexpected(r.error());
    }

    // The scanner writes under partial names, which readers do not look for, so a run becomes
    // visible only once its report is renamed.
    fs::path report_part = run_folder / fmt::format("{}{}", REPORT, PART);
    fs::path sbom_part = run_folder / fmt::format("{}{}", SBOM, PART);
    Command cmd = ZARV_TRY(command({"-q", "oci-dir:" + exported.string(), "-o", "json=" + report_part.string(), "-o",
                                    "cyclonedx-json=" + sbom_part.string()}));
    // The update step has just run, and a failed one was accepted on purpose, so the scan must not
    // try again.
    cmd.env.emplace_back("GRYPE_DB_AUTO_UPDATE", "false");
    auto ran = run(cmd, "The scan failed");
    // Removed before the result is looked at, so success and failure both clear the export.
    remove_tree(exported);
    if (!ran) {
        remove_tree(run_folder);
        return std::unexpected(ran.error());
    }
    // A run without its report is never left to be listed.
    if (::rename(report_part.c_str(), (run_folder / REPORT).c_str()) != 0) {
        int e = errno;
        remove_tree(run_folder);
        if (e == ENOENT) return util::fail(Kind::other, "the scan wrote no report");
        return util::fail_errno(e, run_folder.string());
    }
    // A missing SBOM is accepted: the run keeps its report, and its package count is then 0.
    if (::rename(sbom_part.c_str(), (run_folder / SBOM).c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        remove_tree(run_folder);
        return util::fail_errno(e, run_folder.string());
    }

    auto times = scan_times(folder);
    // Times run from newest to oldest, so with 22 runs the entries at 20 and 21, the two oldest,
    // are removed.
    for (std::size_t i = KEEP; i < times.size(); ++i) remove_tree(run_dir(folder, times[i]));

    auto summary = ZARV_TRY(summarize(name, time));
    if (!summary) return util::fail(Kind::other, "the scan wrote no report");
    return std::move(*summary);
}

util::Result<nlohmann::json> scan(std::string_view name, const Progress& progress, const Release& release,
                                  const Stop& stop) {
    // Here `open` is this namespace's own function, not the system call. It reads the new run back
    // from disk, which also lists its advisory addresses for opening.
    return scan(name, progress, [](std::string_view n, std::uint64_t at) { return open(n, at); }, release, stop);
}

}  // namespace zarv::scan
