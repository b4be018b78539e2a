/*
 * Brings a newer release into a staging folder beside the running Zarv.app. `download` finds the
 * running bundle, `download_for` takes the lock on its parent folder, and `stage` empties the
 * staging folder and has `fill` do the work: fetch the archive while hashing it, compare the hash,
 * unpack, set modes, run `check` and move the bundle up. When `fill` fails, `stage` removes the
 * folder. While the archive is being written, signal handlers do that cleanup if the process is
 * told to end.
 */
#include "update/download.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/version.hpp"
#include "diag/log.hpp"
#include "http1/client.hpp"
#include "tools/fetch.hpp"
#include "update/check.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::update {

namespace fs = std::filesystem;

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string digest_hex(EVP_MD_CTX* ctx) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
    return out;
}


// While one lives, a TERM, INT or HUP of the process first removes the partial archive, and the staging
// folder when nothing else is in it yet; then the signal takes the course it had before. Only what a
// handler may call runs in it. One at a time: the update lock is held around every download.
constexpr std::array<int, 3> ENDING{SIGTERM, SIGINT, SIGHUP};
// Fixed arrays, since a signal handler must not allocate; they are filled before the handlers are
// installed.
char g_partial[PATH_MAX];
char g_partial_folder[PATH_MAX];
std::atomic<bool> g_armed{false};
// What each signal in ENDING did before, at the same index; g_replaced tells which slots have to
// be put back.
std::array<struct sigaction, ENDING.size()> g_before{};
std::array<bool, ENDING.size()> g_replaced{};

void remove_partial_then_end(int sig) {
    int saved = errno;
    // The exchange lets the removal happen once, even when a second signal comes in during the
    // first.
    if (g_armed.exchange(false)) {
        ::unlink(g_partial);
        ::rmdir(g_partial_folder);
    }
    for (std::size_t i = 0; i < ENDING.size(); ++i) {
        if (ENDING[i] == sig) ::sigaction(sig, &g_before[i], nullptr);
    }
    // Blocked until this handler returns, then handled as before (by default: the end of the process).
    ::raise(sig);
    // If the earlier handling lets the process go on, the interrupted code finds errno as it was.
    errno = saved;
}

class PartialOnSignal {
public:
    PartialOnSignal(const fs::path& file, const fs::path& folder) {
        const std::string& f = file.native();
        const std::string& d = folder.native();
        // A path too long for the arrays installs nothing, and the destructor then restores
        // nothing; the download goes on, only without cleanup on a signal.
        if (f.size() >= sizeof g_partial || d.size() >= sizeof g_partial_folder) return;
        std::memcpy(g_partial, f.c_str(), f.size() + 1);
        std::memcpy(g_partial_folder, d.c_str(), d.size() + 1);
        g_armed = true;
        struct sigaction sa {};
        sa.sa_handler = remove_partial_then_end;
        ::sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < ENDING.size(); ++i) {
            struct sigaction before {};
            // Only asks at first, so an ignored signal is never caught, not even briefly.
            if (::sigaction(ENDING[i], nullptr, &before) != 0) continue;
            // An ignored signal ends nothing, so it removes nothing either.
            if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_IGN) continue;
            // Saved before the handler goes in, because a signal may arrive at once and the
            // handler reads this slot.
            g_before[i] = before;
            g_replaced[i] = ::sigaction(ENDING[i], &sa, nullptr) == 0;
        }
    }
    ~PartialOnSignal() {
        // Disarmed first, so a signal during the restoring removes nothing.
        g_armed = false;
        for (std::size_t i = 0; i < ENDING.size(); ++i) {
            if (g_replaced[i]) ::sigaction(ENDING[i], &g_before[i], nullptr);
            g_replaced[i] = false;
        }
    }
    PartialOnSignal(const PartialOnSignal&) = delete;
    PartialOnSignal& operator=(const PartialOnSignal&) = delete;
};

// Steps after the staging folder exists; the caller cleans up on failure.
util::Result<void> fill(const fs::path& running, const fs::path& staging, const Release& release,
                        const Progress& progress, const std::atomic<bool>& cancel) {
    auto a = ZARV_TRY(agent());
    http1::Request req;
    req.url = release.url;
    auto resp = ZARV_TRY(a->send(std::move(req)));
    if (resp.status >= 400)
        return util::fail(util::Kind::other, fmt::format("{}: status code {}", release.url, resp.status));
    auto bound = ZARV_TRY(fetch::Bound::of(resp, fetch::UPDATE_CAP, release.url));
    const std::optional<std::uint64_t> total = bound.announced();

    fs::path archive_path = staging / "Zarv.tar.gz";
    // Optional, so the guard can end once the archive is complete. It starts before the open,
    // which leaves no moment when the file exists unguarded.
    std::optional<PartialOnSignal> partial;
    partial.emplace(archive_path, staging);
    int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return util::fail_errno(errno, archive_path.string());
    util::UniqueFd file(fd);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(fetch::PIECE);

    if (cancel.load()) return util::fail(util::Kind::interrupted, "cancelled");
    for (;;) {
        std::size_t n = ZARV_TRY(resp.read(buf));
        if (n == 0) break;
        // Counted before the write, so a piece that `add` refuses never reaches the disk.
        ZARV_TRY(bound.add(n));
        EVP_DigestUpdate(md.get(), buf.data(), n);
        if (auto w = util::write_all(fd, std::string_view(buf.data(), n)); !w)
            return util::fail(util::with_context(w.error(), archive_path.string()));
        if (progress) progress(bound.count(), total);
        // Looked at after each piece, so a cancel takes effect only when the read in progress has
        // returned.
        if (cancel.load()) return util::fail(util::Kind::interrupted, "cancelled");
    }
    // Late write errors may show up only here or at the close, so both are checked before the
    // archive counts as complete.
    if (::fsync(fd) != 0) return util::fail_errno(errno, archive_path.string());
    ZARV_TRY(file.close());
    partial.reset();

    std::string got = digest_hex(md.get());
    // `got` is lowercase hex, so the feed's value is brought to the same form: " AB12 " becomes
    // "ab12".
    if (util::ascii_lower(util::trim(release.sha256)) != got)
        return util::fail(util::Kind::invalid_data, fmt::format("download does not match its SHA-256 (got {})", got));

    // Unpacked one level down, so a bundle reaches the staging folder's own Zarv.app only after it
    // has passed `check`.
    fs::path unpacked = staging / "unpacked";
    std::error_code ec;
    fs::create_directories(unpacked, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), unpacked.string()));
    ZARV_TRY(unpack(archive_path, unpacked));
    fs::remove(archive_path, ec);
    ZARV_TRY(give_modes(unpacked / "Zarv.app"));

    ZARV_TRY(check(unpacked / "Zarv.app", running, release.version));
    fs::rename(unpacked / "Zarv.app", staging / "Zarv.app", ec);
    if (ec) return util::fail(util::sys_error(ec.value(), (staging / "Zarv.app").string()));
    fs::remove_all(unpacked, ec);
    // Written last, once the bundle has passed and been moved.
    ZARV_TRY(util::write_atomic(staging / "version", release.version, 0644));
    return {};
}

}  // namespace

util::Result<fs::path> app_of(const fs::path& exe) {
    std::error_code ec;
    fs::path p = fs::canonical(exe, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), exe.string()));
    // From /Applications/Zarv.app/Contents/MacOS/zarv this climbs through MacOS and Contents and
    // stops at Zarv.app. The innermost .app wins when they are nested.
    for (; !p.empty(); p = p.parent_path()) {
        if (p.extension() == ".app") return p;
        // The parent of the root is the root itself, so without this the loop would not end.
        if (p == p.root_path()) break;
    }
    return util::fail(util::Kind::other, "Zarv updates replace Zarv.app; this binary is not running from one");
}

util::Result<fs::path> app() { return app_of("/proc/self/exe"); }

// The lock sits on the parent folder itself, so no lock file is left behind; it lasts until the
// returned descriptor is closed.
util::Result<util::UniqueFd> lock(const fs::path& parent) {
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return util::fail_errno(errno, parent.string());
    util::UniqueFd held(fd);
    // An open file description of its own, so a second lock in this process is refused as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return util::fail(util::Kind::would_block,
                              fmt::format("another update of Zarv is under way in {}", parent.string()));
        return util::fail_errno(errno, parent.string());
    }
    return held;
}

util::Result<void> unpack(const fs::path& archive_path, const fs::path& dir) {
    // The archive's modes are not signed: the updater gives its own.
    auto r = fetch::unpack(archive_path, dir, fetch::Modes::plain);
    if (!r) return util::fail(r.error().kind, fmt::format("could not unpack the update: {}", r.error().text()));
    return {};
}

util::Result<void> download_for(const fs::path& running, const Release& release, const Progress& progress,
                                const std::atomic<bool>& cancel) {
    fs::path parent = running.parent_path();
    if (parent.empty() || parent == running) return util::fail(util::Kind::other, "Zarv.app has no parent directory");
    // Held until `stage` has returned. A caller that needs the lock for longer takes it and calls
    // `stage` directly, since a second lock is refused.
    auto held = ZARV_TRY(lock(parent));
    return stage(running, release, progress, cancel);
}

// The caller must hold the lock on the parent folder: the staging folder is emptied here, which
// would destroy the work of another update.
util::Result<void> stage(const fs::path& running, const Release& release, const Progress& progress,
                         const std::atomic<bool>& cancel) {
    if (!newer(release.version, version::text()))
        return util::fail(util::Kind::other,
                          fmt::format("Zarv {} is not newer than this {}", release.version, version::text()));
    fs::path parent = running.parent_path();
    if (parent.empty() || parent == running) return util::fail(util::Kind::other, "Zarv.app has no parent directory");
    fs::path staging = parent / STAGING;
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), staging.string()));

    diag::info("update download started", {{"version", release.version}});
    auto r = fill(running, staging, release, progress, cancel);
    if (!r) {
        if (r.error().kind == util::Kind::interrupted)
            diag::info("update download cancelled", {{"version", release.version}});
        else
            diag::warn("update download failed", {{"version", release.version}, {"error", r.error().text()}});
        fs::remove_all(staging, ec);
        return r;
    }
    diag::info("update downloaded and checked", {{"version", release.version}});
    return {};
}

util::Result<void> download(const Release& release, const Progress& progress, const std::atomic<bool>& cancel) {
    auto running = ZARV_TRY(app());
    return download_for(running, release, progress, cancel);
}

}  // namespace zarv::update
