#include "update/download.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "diag/log.hpp"
#include "http1/client.hpp"
#include "update/check.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace zarv::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PIECE = 262144;

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::optional<std::uint64_t> content_length(const std::string& text) {
    std::string_view v = text;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = std::uint64_t(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// A relative name whose every component is a plain name ("." allowed, ".." never).
bool inside(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    for (const auto& part : fs::path(name)) {
        if (part == "..") return false;
    }
    return true;
}

// A link at `name` pointing at `target` stays in the folder when the target, read from the link's
// folder, never climbs above the top.
bool link_inside(std::string_view name, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    int depth = 0;
    fs::path parent = fs::path(name).parent_path();
    for (const auto& part : parent) {
        if (part != "." && !part.empty()) ++depth;
    }
    for (const auto& part : fs::path(target)) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

std::string why(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

util::Error unpack_error(std::string_view why) {
    return util::Error{util::Kind::other, 0, fmt::format("could not unpack the update: {}", why)};
}

std::string digest_hex(EVP_MD_CTX* ctx) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
    return out;
}

util::Result<void> write_all(int fd, const char* p, std::size_t n, const fs::path& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return util::fail_errno(errno, path.string());
        p += w;
        n -= std::size_t(w);
    }
    return {};
}

// Steps after the staging folder exists; the caller cleans up on failure.
util::Result<void> fill(const fs::path& running, const fs::path& staging, const Release& release,
                        const Progress& progress, const std::atomic<bool>& cancel) {
    auto a = ZARV_TRY(agent());
    http1::Request req;
    req.url = release.url;
    auto resp = ZARV_TRY(a->send(std::move(req)));
    if (resp.status >= 400)
        return util::fail(util::Kind::other, fmt::format("{}: status code {}", release.url, resp.status));
    std::optional<std::uint64_t> total;
    if (resp.header("Content-Length")) total = content_length(resp.header_text("Content-Length"));

    fs::path archive_path = staging / "Zarv.tar.gz";
    int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return util::fail_errno(errno, archive_path.string());
    util::UniqueFd file(fd);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(PIECE);

    if (cancel.load()) return util::fail(util::Kind::interrupted, "cancelled");
    std::uint64_t count = 0;
    for (;;) {
        std::size_t n = ZARV_TRY(resp.read(buf));
        if (n == 0) break;
        EVP_DigestUpdate(md.get(), buf.data(), n);
        ZARV_TRY(write_all(fd, buf.data(), n, archive_path));
        count += n;
        if (progress) progress(count, total);
        if (cancel.load()) return util::fail(util::Kind::interrupted, "cancelled");
    }
    if (::fsync(fd) != 0) return util::fail_errno(errno, archive_path.string());
    ZARV_TRY(file.close());

    std::string got = digest_hex(md.get());
    if (util::ascii_lower(util::trim(release.sha256)) != got)
        return util::fail(util::Kind::invalid_data, fmt::format("download does not match its SHA-256 (got {})", got));

    fs::path unpacked = staging / "unpacked";
    std::error_code ec;
    fs::create_directories(unpacked, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), unpacked.string()));
    ZARV_TRY(unpack(archive_path, unpacked));
    fs::remove(archive_path, ec);

    ZARV_TRY(check(unpacked / "Zarv.app", running, release.version));
    fs::rename(unpacked / "Zarv.app", staging / "Zarv.app", ec);
    if (ec) return util::fail(util::sys_error(ec.value(), (staging / "Zarv.app").string()));
    fs::remove_all(unpacked, ec);
    ZARV_TRY(util::write_atomic(staging / "version", release.version, 0644));
    return {};
}

}  // namespace

util::Result<fs::path> app_of(const fs::path& exe) {
    std::error_code ec;
    fs::path p = fs::canonical(exe, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), exe.string()));
    for (; !p.empty(); p = p.parent_path()) {
        if (p.extension() == ".app") return p;
        if (p == p.root_path()) break;
    }
    return util::fail(util::Kind::other, "Zarv updates replace Zarv.app; this binary is not running from one");
}

util::Result<fs::path> app() { return app_of("/proc/self/exe"); }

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
    std::error_code ec;
    fs::path root = fs::canonical(dir, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), dir.string()));
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return util::fail(util::Kind::out_of_memory, "could not unpack the update");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
        return util::fail(unpack_error(why(in.get())));
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return util::fail(unpack_error(why(in.get())));
        const char* raw = archive_entry_pathname(e);
        std::string name = raw ? raw : "";
        if (!inside(name)) return util::fail(unpack_error(fmt::format("unsafe entry name {:?}", name)));
        const char* hard = archive_entry_hardlink(e);
        auto type = archive_entry_filetype(e);
        if (hard) {
            if (!inside(hard)) return util::fail(unpack_error(fmt::format("unsafe link {:?} -> {:?}", name, hard)));
            archive_entry_set_hardlink(e, (root / hard).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(e);
            if (!target || !link_inside(name, target))
                return util::fail(unpack_error(fmt::format("unsafe link {:?} -> {:?}", name, target ? target : "")));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return util::fail(unpack_error(fmt::format("{:?} is not a file, folder or link", name)));
        }
        archive_entry_set_pathname(e, (root / name).c_str());
        if (archive_write_header(out.get(), e) < ARCHIVE_WARN)
            return util::fail(unpack_error(why(out.get())));
        if (!hard && type == AE_IFREG && archive_entry_size(e) > 0) {
            const void* block;
            std::size_t size;
            la_int64_t offset;
            for (;;) {
                int d = archive_read_data_block(in.get(), &block, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d < ARCHIVE_WARN) return util::fail(unpack_error(why(in.get())));
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                    return util::fail(unpack_error(why(out.get())));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return util::fail(unpack_error(why(out.get())));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return util::fail(unpack_error(why(out.get())));
    return {};
}

util::Result<void> download_for(const fs::path& running, const Release& release, const Progress& progress,
                                const std::atomic<bool>& cancel) {
    fs::path parent = running.parent_path();
    if (parent.empty() || parent == running) return util::fail(util::Kind::other, "Zarv.app has no parent directory");
    auto held = ZARV_TRY(lock(parent));
    return stage(running, release, progress, cancel);
}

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
