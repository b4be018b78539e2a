#include "update/check.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "util/fd.hpp"
#include "update/feed.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace zarv::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NO_IDENTITY = "cannot read the installed app's signing identity to check the update against";
constexpr std::string_view NOT_SIGNED = "the update is not signed by Zarv's own signing identity";
constexpr std::string_view NOT_NOTARIZED = "the update is not notarized";

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string hex(const unsigned char* p, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", p[i]);
    return out;
}

util::Result<std::string> read_all(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::fail_errno(errno, path.string());
    util::UniqueFd guard(fd);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail_errno(errno, path.string());
        if (n == 0) return out;
        out.append(buf, std::size_t(n));
    }
}

util::Result<std::string> sha256_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return util::fail_errno(errno, path.string());
    util::UniqueFd guard(fd);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(256 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail_errno(errno, path.string());
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), std::size_t(n));
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hex(md, len);
}

std::string sha256_text(std::string_view text) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

// The P-256 public key in the PEM text; none for anything else.
Pkey p256_public(std::string_view pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) return nullptr;
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
    char group[64] = {};
    std::size_t glen = 0;
    if (!EVP_PKEY_get_group_name(key.get(), group, sizeof group, &glen)) return nullptr;
    if (std::string_view(group, glen) != "prime256v1") return nullptr;
    return key;
}

bool verifies(EVP_PKEY* key, std::string_view data, std::string_view sig) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool exists_nofollow(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

util::Result<void> check_signature(const fs::path& bundle, const fs::path& running) {
    auto pem = read_all(running / SIGNING_KEY);
    Pkey key = pem ? p256_public(*pem) : nullptr;
    if (!key) return util::fail(util::Kind::other, std::string(NO_IDENTITY));

    if (!exists_nofollow(bundle / FILE_LIST_SIG)) return util::fail(util::Kind::other, std::string(NOT_NOTARIZED));
    auto sig = read_all(bundle / FILE_LIST_SIG);
    auto signed_list = read_all(bundle / FILE_LIST);
    if (!sig || !signed_list || !verifies(key.get(), *signed_list, *sig))
        return util::fail(util::Kind::other, std::string(NOT_SIGNED));
    // The signature covers the list; the tree must be exactly what the list names.
    auto actual = file_list(bundle);
    if (!actual || *actual != *signed_list) return util::fail(util::Kind::other, std::string(NOT_SIGNED));
    return {};
}

}  // namespace

util::Result<std::string> file_list(const fs::path& bundle) {
    const fs::path skip = fs::path(FILE_LIST).parent_path();
    std::vector<std::pair<std::string, std::string>> lines;  // path, line
    std::error_code ec;
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), bundle.string()));
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return util::fail(util::sys_error(ec.value(), bundle.string()));
        fs::path rel = it->path().lexically_relative(bundle);
        if (rel == skip) {
            it.disable_recursion_pending();
            continue;
        }
        std::string name = rel.generic_string();
        if (name.find('\n') != std::string::npos)
            return util::fail(util::Kind::invalid_data, fmt::format("a file name holds a line break: {:?}", name));
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) return util::fail_errno(errno, it->path().string());
        std::string digest;
        if (S_ISDIR(st.st_mode)) {
            continue;
        } else if (S_ISREG(st.st_mode)) {
            digest = ZARV_TRY(sha256_file(it->path()));
        } else if (S_ISLNK(st.st_mode)) {
            auto target = fs::read_symlink(it->path(), ec);
            if (ec) return util::fail(util::sys_error(ec.value(), it->path().string()));
            digest = sha256_text(target.string());
        } else {
            return util::fail(util::Kind::invalid_data, fmt::format("not a file, folder or link: {}", name));
        }
        lines.emplace_back(name, fmt::format("{:o} {} {}\n", unsigned(st.st_mode), digest, name));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& [_, line] : lines) out += line;
    return out;
}

util::Result<void> sign(const fs::path& bundle, std::string_view private_key_pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(private_key_pem.data(), int(private_key_pem.size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return util::fail(util::Kind::invalid_input, "not a private key in PEM form");
    auto list = ZARV_TRY(file_list(bundle));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(list.data()), list.size()) != 1)
        return util::fail(util::Kind::invalid_input, "the key cannot sign");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(list.data()), list.size()) != 1)
        return util::fail(util::Kind::invalid_input, "the key cannot sign");
    sig.resize(len);
    std::error_code ec;
    fs::create_directories(bundle / fs::path(FILE_LIST).parent_path(), ec);
    if (ec) return util::fail(util::sys_error(ec.value(), bundle.string()));
    ZARV_TRY(util::write_atomic(bundle / FILE_LIST, list, 0644));
    ZARV_TRY(util::write_atomic(bundle / FILE_LIST_SIG, sig, 0644));
    return {};
}

bool runs_here(std::span<const unsigned char> b) {
    constexpr std::uint32_t X86_64 = 0x01000007;
    if (b.size() < 4) return false;
    auto be32 = [&](std::size_t o) {
        return std::uint32_t(b[o]) << 24 | std::uint32_t(b[o + 1]) << 16 | std::uint32_t(b[o + 2]) << 8 | b[o + 3];
    };
    auto le32 = [&](std::size_t o) {
        return std::uint32_t(b[o + 3]) << 24 | std::uint32_t(b[o + 2]) << 16 | std::uint32_t(b[o + 1]) << 8 | b[o];
    };
    std::uint32_t magic = be32(0);
    if (magic == 0xCAFEBABE || magic == 0xCAFEBABF) {
        if (b.size() < 8) return false;
        std::size_t count = std::min<std::uint32_t>(be32(4), 64);
        std::size_t stride = magic == 0xCAFEBABE ? 20 : 32;
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t at = 8 + k * stride;
            if (at + stride <= b.size() && be32(at) == X86_64) return true;
        }
        return false;
    }
    if (magic == 0xCFFAEDFE) return b.size() >= 8 && le32(4) == X86_64;
    // ELF64, little-endian, e_machine EM_X86_64.
    if (magic == 0x7F454C46) return b.size() >= 20 && b[4] == 2 && b[5] == 1 && (b[18] | b[19] << 8) == 62;
    return false;
}

std::optional<std::string> bundle_version(std::string_view plist) {
    constexpr std::string_view KEY = "<key>CFBundleShortVersionString</key>", OPEN = "<string>", CLOSE = "</string>";
    auto k = plist.find(KEY);
    if (k == std::string_view::npos) return std::nullopt;
    auto o = plist.find(OPEN, k + KEY.size());
    if (o == std::string_view::npos) return std::nullopt;
    auto c = plist.find(CLOSE, o + OPEN.size());
    if (c == std::string_view::npos) return std::nullopt;
    std::string_view v = util::trim(plist.substr(o + OPEN.size(), c - o - OPEN.size()));
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

util::Result<void> check(const fs::path& bundle, const fs::path& running, std::string_view version) {
    ZARV_TRY(check_signature(bundle, running));

    fs::path exe = bundle / "Contents/MacOS/zarv";
    int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::fail_errno(errno, exe.string());
    util::UniqueFd guard(fd);
    unsigned char head[4096];
    ssize_t n;
    do n = ::read(fd, head, sizeof head);
    while (n < 0 && errno == EINTR);
    if (n < 0) return util::fail_errno(errno, exe.string());
    if (!runs_here(std::span<const unsigned char>(head, std::size_t(n))))
        return util::fail(util::Kind::invalid_data, "the update is not built for this Mac (x86_64)");

    auto plist = ZARV_TRY(read_all(bundle / "Contents/Info.plist"));
    auto found = bundle_version(plist);
    if (!found) return util::fail(util::Kind::invalid_data, "the update's Info.plist has no CFBundleShortVersionString");
    while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    if (*found != version)
        return util::fail(util::Kind::invalid_data,
                          fmt::format("the update is Zarv {}, but the feed promised {}", *found, version));
    if (!newer(*found, version::text()))
        return util::fail(util::Kind::invalid_data,
                          fmt::format("the update is Zarv {}, which is not newer than this {}", *found, version::text()));
    return {};
}

}  // namespace zarv::update
