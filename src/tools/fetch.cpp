/*
 * Configures outgoing HTTP clients, bounds and digests what they bring, and unpacks gzip tar
 * archives into a folder. A caller makes a Bound from the response's headers and then adds the
 * size of each piece as it arrives, so an oversized body is refused either before the transfer or
 * partway through it. The unpacker pairs a libarchive reader with a disk writer and hands one
 * entry at a time from one to the other. Names and link targets are tested as text before they are
 * joined to the canonical root.
 */
#include "tools/fetch.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/version.hpp"
#include "image/connect.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace zarv::fetch {

namespace fs = std::filesystem;

namespace {

// The deleters let every early return in unpack and sha256_file release its handles.
struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A relative name whose every component is a plain name ("." allowed, ".." never).
bool inside(std::string_view name) {
    // The test goes by component and resolves nothing, so "a/../b" is refused although it would
    // end inside, while "a..b" passes.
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
    // Counts folders below the top. For the link "a/b/l" the depth starts at 2: the target
    // "../../c" goes down to 0 and up to 1 and passes, "../../../c" reaches -1 and fails. The name
    // must have passed inside() first, since a ".." in its parent would be counted as a folder
    // here.
    int depth = 0;
    fs::path parent = fs::path(name).parent_path();
    for (const auto& part : parent) {
        if (part != "." && !part.empty()) ++depth;
    }
    for (const auto& part : fs::path(target)) {
        if (part == "..") {
            // Tested at every step, not at the end: from depth 1, "../../x/y" ends at 1 again but
            // has been above the top on the way.
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

std::string why(archive* a) {
    // libarchive returns null when it has recorded no error, and a std::string can't be built from
    // null.
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

util::Error unpack_error(std::string why) { return util::Error{util::Kind::other, 0, std::move(why)}; }

}  // namespace

http1::Config client(std::chrono::seconds connect, const char* ca_env) {
    http1::Config c;
    c.user_agent = fmt::format("zarv/{}", version::text());
    c.connect_timeout = connect;
    c.max_redirects = 10;
    c.proxy = http1::Proxy::from_env();
    c.tcp = std::make_shared<zarv_image::connect::HappyConnector>();
    // A variable that is set but empty counts as unset.
    if (auto ca = util::env(ca_env); ca && !ca->empty()) c.extra_ca_file = *ca;
    return c;
}

std::optional<std::uint64_t> content_length(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    // UINT64_MAX has 20 digits, so anything longer is refused unread, even if it is only padded
    // with zeros. A lone "+" is empty by now.
    if (v.empty() || v.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = std::uint64_t(c - '0');
        // Tested before multiplying, because the product would wrap. With n = 1844674407370955161,
        // the digit 5 still fits and gives UINT64_MAX; the digit 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

util::Result<Bound> Bound::of(const http1::Response& resp, const Cap& cap, std::string_view url) {
    std::optional<std::uint64_t> announced;
    // A header that doesn't parse is treated like a missing one: the announced length stays empty
    // and only the cap limits the body.
    if (resp.header("Content-Length")) announced = content_length(resp.header_text("Content-Length"));
    if (announced && *announced > cap.bytes)
        return util::fail(util::Kind::too_large,
                          fmt::format("{}: the server announces {} bytes, more than {} may have ({} MiB)", url,
                                      *announced, cap.what, cap.bytes >> 20));
    return Bound(announced, cap, url);
}

util::Result<void> Bound::add(std::size_t n) {
    // Counted before the tests, so once a bound is passed every later call fails too. A body that
    // ends short passes here; announced() and count() let the caller compare.
    count_ += n;
    if (announced_ && count_ > *announced_)
        return util::fail(util::Kind::too_large,
                          fmt::format("{}: the server sent more than the {} bytes it announced", url_, *announced_));
    if (count_ > cap_.bytes)
        return util::fail(util::Kind::too_large, fmt::format("{}: the download went past {} MiB, more than {} may have",
                                                             url_, cap_.bytes >> 20, cap_.what));
    return {};
}

util::Result<std::string> sha256_file(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return util::fail_errno(errno, path.string());
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md) return util::fail(util::Kind::out_of_memory, "out of memory");
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(PIECE);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        // A signal that interrupts the read is no error; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail_errno(errno, path.string());
        if (n == 0) break;
        EVP_DigestUpdate(md.get(), buf.data(), std::size_t(n));
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), out, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", out[i]);
    return hex;
}

util::Result<void> unpack(const fs::path& archive_path, const fs::path& dir, Modes modes) {
    std::error_code ec;
    // Entry paths are built on this root, and ARCHIVE_EXTRACT_SECURE_SYMLINKS refuses to pass
    // through a link, so links in the folder's own path must be resolved beforehand. It also fails
    // here when the folder doesn't exist.
    fs::path root = fs::canonical(dir, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), dir.string()));
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return util::fail(util::Kind::out_of_memory, "out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // libarchive's flag against absolute paths can't be added: the writer is given root / name,
    // which is absolute. inside() does that test on the archive's own name instead.
    int options = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    if (modes == Modes::archive) options |= ARCHIVE_EXTRACT_PERM;
    archive_write_disk_set_options(out.get(), options);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
        return util::fail(unpack_error(why(in.get())));
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes fall as severity rises, so this fails on errors and lets an entry
        // with a mere warning through. Entries already written stay in the folder on this and
        // later failures.
        if (r < ARCHIVE_WARN) return util::fail(unpack_error(why(in.get())));
        const char* raw = archive_entry_pathname(e);
        std::string name = raw ? raw : "";
        if (!inside(name)) return util::fail(unpack_error(fmt::format("unsafe entry name {:?}", name)));
        const char* hard = archive_entry_hardlink(e);
        auto type = archive_entry_filetype(e);
        if (hard) {
            if (!inside(hard)) return util::fail(unpack_error(fmt::format("unsafe link {:?} -> {:?}", name, hard)));
            // A hard link names another entry from the archive's top, not from the link's folder,
            // hence inside() and not link_inside(). It needs the root in front, or it would be
            // looked up from the working directory.
            archive_entry_set_hardlink(e, (root / hard).c_str());
        } else if (type == AE_IFLNK) {
            // A symbolic link's target is only tested and keeps its text, since it is read from
            // the link's own folder.
            const char* target = archive_entry_symlink(e);
            if (!target || !link_inside(name, target))
                return util::fail(unpack_error(fmt::format("unsafe link {:?} -> {:?}", name, target ? target : "")));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return util::fail(unpack_error(fmt::format("{:?} is not a file, folder or link", name)));
        }
        archive_entry_set_pathname(e, (root / name).c_str());
        if (modes == Modes::plain && type != AE_IFLNK) archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
        if (archive_write_header(out.get(), e) < ARCHIVE_WARN)
            return util::fail(unpack_error(why(out.get())));
        // Hard links and empty files have no data to copy. Blocks carry their offset, so the gaps
        // of a sparse file are kept.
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
    // Closing applies what the writer had put off, such as folder times, which later files would
    // have changed. The deleter would close as well but can't report a failure; here even a
    // warning counts as one.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return util::fail(unpack_error(why(out.get())));
    return {};
}

}  // namespace zarv::fetch
