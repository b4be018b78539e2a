/*
 * Takes a layer blob from a byte source, hashing and unpacking it in one pass into a folder under
 * .tmp, and renames that folder to the digest's hex under root_ once the hash matches and the
 * unpacking succeeded. Reading from a descriptor is a thin wrapper around the general reader
 * version. Lookups rely on the same naming, so they never see a half-unpacked layer. Pruning goes
 * by those names too, and clears .tmp as well.
 */
#include "runtime/layers.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "runtime/confined.hpp"
#include "runtime/ids.hpp"
#include "runtime/untar.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"

namespace agent::runtime::layers {

namespace fs = std::filesystem;
using util::Kind;

namespace {

std::string hex_of(const unsigned char* d, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        // High half first: the byte 0xaf becomes "af".
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Sixteen hex digits from two draws, so that two uploads of one digest unpack into different
// folders.
std::string random_suffix() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}

// Removes the entry by name through its parent's descriptor. Failures are ignored; what stays
// behind under .tmp is tried again by the next retain.
void remove_quietly(const fs::path& p) {
    util::UniqueFd parent(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) (void)confined::remove_tree(parent.get(), p.filename().string());
}

}  // namespace

util::Result<fs::path> Store::dir(std::string_view digest) const {
    std::string hex = ZARV_TRY(ids::digest_hex(digest));
    return root_ / hex;
}

bool Store::has(std::string_view digest) const {
    auto d = dir(digest);
    if (!d) return false;
    struct stat st{};
    return ::stat(d->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

util::Result<Stored> Store::receive(int fd, std::string_view digest, std::string_view media_type, std::uint64_t size,
                                    bool* link_broken) {
    return receive_from([fd](std::span<char> buf) { return util::read_some(fd, buf); }, digest, media_type, size,
                        link_broken);
}

util::Result<Stored> Store::receive_from(const std::function<util::Result<std::size_t>(std::span<char>)>& read,
                                         std::string_view digest, std::string_view media_type, std::uint64_t size,
                                         bool* link_broken) {
    if (link_broken) *link_broken = false;
    auto start = std::chrono::steady_clock::now();
    // The byte source: exactly `size` bytes, hashed on the way.
    std::uint64_t left = size;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::optional<util::Error> read_error;
    auto source = [&](std::span<char> buf) -> util::Result<std::size_t> {
        // Zero tells the unpacker that the blob has ended. Reading on would swallow bytes of
        // whatever follows it on the link.
        if (left == 0) return 0;
        std::size_t want = std::size_t(std::min<std::uint64_t>(left, buf.size()));
        auto n = read(buf.first(want));
        if (!n) {
            read_error = n.error();
            return std::unexpected(n.error());
        }
        // The reader's end of input while bytes are still owed is an error, not a normal end.
        if (*n == 0) {
            read_error = util::Error{Kind::unexpected_eof, 0, "the layer ended early"};
            return std::unexpected(*read_error);
        }
        EVP_DigestUpdate(sha.get(), buf.data(), *n);
        left -= *n;
        return *n;
    };
    // Reads what the unpacker left, through source so that it is hashed too. With a size of
    // 1000000 and an unpacker that stopped after 300000, the remaining 700000 take at least three
    // reads of up to 262144. After a read error it does nothing.
    auto drain = [&] {
        std::string buf(262144, '\0');
        while (left > 0 && !read_error) {
            auto n = source(std::span<char>(buf.data(), buf.size()));
            if (!n) break;
        }
    };

    auto hex = ids::digest_hex(digest);
    auto comp = untar::compression_of(media_type);
    if (!hex || !comp) {
        drain();
        if (read_error) {
            if (link_broken) *link_broken = true;
            return std::unexpected(*read_error);
        }
        return std::unexpected(!hex ? hex.error() : comp.error());
    }
    if (auto r = util::create_dirs(root_ / ".tmp", 0700); !r) {
        drain();
        return std::unexpected(r.error());
    }
    fs::path tmp = root_ / ".tmp" / fmt::format("{}.{}", *hex, random_suffix());
    if (::mkdir(tmp.c_str(), 0755) != 0) {
        // Saved first, because the reads in drain may change errno.
        int err = errno;
        drain();
        return util::fail_errno(err, tmp.string());
    }
    util::UniqueFd tmpfd(::open(tmp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    untar::Options opts{.compression = *comp, .overlay_whiteouts = true, .keep_owners = true, .xattrs = true};
    auto stats = tmpfd ? untar::extract(source, tmpfd.get(), "/", opts)
                       : util::Result<untar::Stats>(util::fail_errno(errno, tmp.string()));
    tmpfd.reset();
    // The digest covers the whole blob, so this has to run before the hash is finished, also when
    // unpacking failed or stopped early.
    drain();
    // The three checks go from cause to effect: a broken read also spoils the hash, and wrong
    // bytes often fail to unpack. Checking in this order reports the first cause.
    if (read_error) {
        remove_quietly(tmp);
        if (link_broken) *link_broken = true;
        return std::unexpected(*read_error);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    EVP_DigestFinal_ex(sha.get(), md, &mdlen);
    std::string got = hex_of(md, mdlen);
    if (got != *hex) {
        remove_quietly(tmp);
        return util::fail(Kind::invalid_data, fmt::format("layer digest mismatch: expected sha256:{}, got sha256:{}", *hex, got));
    }
    if (!stats) {
        remove_quietly(tmp);
        return std::unexpected(util::with_context(stats.error(), fmt::format("unpack layer {}", digest)));
    }
    fs::path final_dir = root_ / *hex;
    // Both paths lie under root_, so the finished folder appears under its final name in one step.
    // A non-empty folder already there makes the rename fail and stays as it is.
    if (::rename(tmp.c_str(), final_dir.c_str()) != 0) {
        int err = errno;
        remove_quietly(tmp);
        // Another upload of the same layer won: that copy serves.
        if (err != EEXIST && err != ENOTEMPTY) return util::fail_errno(err, final_dir.string());
    }
    // Asks for the file system to be written out before the caller gets its result.
    if (util::UniqueFd r(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); r) ::syncfs(r.get());
    Stored out;
    out.unpacked_bytes = stats->file_bytes;
    out.elapsed_ns = std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    return out;
}

void Store::retain(const std::set<std::string>& keep_hex) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_, ec)) {
        std::string name = e.path().filename().string();
        if (name == ".tmp") {
            remove_quietly(e.path());
            continue;
        }
        if (keep_hex.count(name)) continue;
        // Entries not named by 64 lower-case hex digits are not layers and are left alone.
        if (!ids::digest_hex("sha256:" + name)) continue;
        remove_quietly(e.path());
    }
}

}  // namespace agent::runtime::layers
