/*
 * Signs a bundle, and decides whether an unpacked update may take the running bundle's place. Both
 * sides rest on one text, the file list: `sign` builds it from the tree and signs it, `check`
 * builds it again and demands the same bytes. The public key is read from the running bundle, so
 * an update cannot bring its own. `give_modes` has to run before `check`, because the list tells
 * executable from plain files by their mode bits and `check` refuses loose modes. The signature
 * comes first in `check`, so the executable and Info.plist are read from a tree already matched to
 * its list.
 */
#include "update/check.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/version.hpp"
#include "update/feed.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NO_IDENTITY = "cannot read the installed app's signing identity to check the update against";
constexpr std::string_view NOT_SIGNED = "the update is not signed by Zarv's own signing identity";
// Given when lstat finds no signature file in the update; one that is there but does not verify
// gets NOT_SIGNED.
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

// Two lowercase digits for each byte: 0x0a becomes "0a", and a 32-byte SHA-256 gives 64
// characters. Lists are compared as text, so another case or padding would make lists signed
// earlier fail.
std::string hex(const unsigned char* p, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", p[i]);
    return out;
}

// The whole file; with `plain_only`, only a regular file that is no link.
util::Result<std::string> read_all(const fs::path& path, bool plain_only = false) {
    // O_NOFOLLOW fails the open when the last component is a link, and O_NONBLOCK keeps a FIFO
    // from holding it until a writer comes. Other types still open, so the type is read below from
    // the descriptor, which a change of the path no longer affects.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (plain_only ? O_NOFOLLOW | O_NONBLOCK : 0));
    if (fd >= 0 && plain_only) {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return util::fail(util::Kind::invalid_data, fmt::format("{} is not a plain file", path.string()));
        }
    }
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

// Reads in pieces of 256 KiB, so a large file is never in memory whole. The path was chosen by an
// earlier lstat; a link put there since then fails the open instead of having its target hashed.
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
    // An EC key may lie on another curve, so its type alone is not enough. OpenSSL's name for the
    // P-256 group is prime256v1.
    if (!EVP_PKEY_get_group_name(key.get(), group, sizeof group, &glen)) return nullptr;
    if (std::string_view(group, glen) != "prime256v1") return nullptr;
    return key;
}

// A mismatch gives 0 and other failures may give a negative number, so only exactly 1 passes; a
// plain truth test would accept the negatives.
bool verifies(EVP_PKEY* key, std::string_view data, std::string_view sig) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// One file, folder or link under a bundle, as its file list names it.
struct Entry {
    std::string name;  // relative, with "/" between components
    fs::path path;
    struct stat st{};
};

constexpr std::string_view SIGNATURE_DIR = "Contents/_CodeSignature";

// The signature itself, which its list cannot name: its folder and its two files, when they are
// a folder and plain files.
bool is_signature(const Entry& e) {
    // The type counts as well as the name: a link called Contents/_CodeSignature/FileList is not
    // the signature and is listed like any other entry.
    if (e.name == SIGNATURE_DIR) return S_ISDIR(e.st.st_mode);
    if (e.name == FILE_LIST || e.name == FILE_LIST_SIG) return S_ISREG(e.st.st_mode);
    return false;
}

// Everything under the bundle, in byte order of the name; without the signature itself (its
// folder and its two files; anything else in that folder is an entry like any other) unless
// `with_signature`.
util::Result<std::vector<Entry>> entries(const fs::path& bundle, bool with_signature = false) {
    std::vector<Entry> out;
    std::error_code ec;
    // Without options the walk does not enter folders through links, so it stays inside the bundle
    // and cannot go round in circles.
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), bundle.string()));
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return util::fail(util::sys_error(ec.value(), bundle.string()));
        Entry e{it->path().lexically_relative(bundle).generic_string(), it->path()};
        // The list has one line for each entry, so a name with a line break could pass for two
        // entries.
        if (e.name.find('\n') != std::string::npos)
            return util::fail(util::Kind::invalid_data, fmt::format("a file name holds a line break: {:?}", e.name));
        if (::lstat(e.path.c_str(), &e.st) != 0) return util::fail_errno(errno, e.path.string());
        if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode) && !S_ISLNK(e.st.st_mode))
            return util::fail(util::Kind::invalid_data, fmt::format("not a file, folder or link: {}", e.name));
        if (!with_signature && is_signature(e)) continue;
        out.push_back(std::move(e));
    }
    // Directory order differs between file systems; sorting gives signer and updater the same
    // text. Whole names are compared, so "a-b" comes before "a/b": '-' is 0x2d and '/' is 0x2f.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

// What the updater makes of an entry: a folder, a plain file, a file it makes executable (the
// signer's file had its owner's execute bit), or a link.
std::string_view kind_of(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "dir";
    if (S_ISLNK(st.st_mode)) return "link";
    // Only the owner's bit counts: 0755 gives "exec", but 0655 gives "file" although group and
    // others may execute it.
    return (st.st_mode & S_IXUSR) ? "exec" : "file";
}

// The modes the updater gives: whatever the archive said, no one but the owner may write, and no
// set-id bit survives.
mode_t chosen_mode(std::string_view kind) { return kind == "file" ? 0644 : 0755; }

// The names the (not yet checked) list of an unpacked bundle marks executable.
std::vector<std::string> marked_executable(const fs::path& bundle) {
    std::vector<std::string> out;
    auto list = read_all(bundle / FILE_LIST, true);
    // An unreadable list marks nothing, so `give_modes` makes the plain files 0644; judging the
    // list is left to `check`.
    if (!list) return out;
    for (auto line : util::lines(*list)) {
        auto first = line.find(' ');
        // The name is all that follows the second space, so "exec DIGEST Contents/a b" gives
        // "Contents/a b". The result is sorted below for the binary search in `give_modes`.
        if (first == std::string_view::npos || line.substr(0, first) != "exec") continue;
        auto second = line.find(' ', first + 1);
        if (second != std::string_view::npos) out.emplace_back(line.substr(second + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The names of a list's lines, each with its line.
std::map<std::string, std::string> by_name(std::string_view list) {
    std::map<std::string, std::string> out;
    for (auto line : util::lines(list)) {
        auto first = line.find(' ');
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        // A line with fewer than two spaces becomes its own key, so it can still be reported. When
        // a name occurs twice the last line wins, so equal maps do not prove equal lists.
        out[std::string(second == std::string_view::npos ? line : line.substr(second + 1))] = std::string(line);
    }
    return out;
}

// Why the tree is not the signed list: its first entry that is missing, added or different.
std::string difference(std::string_view signed_list, std::string_view actual) {
    auto want = by_name(signed_list), have = by_name(actual);
    // Added or changed entries are reported before missing ones. Only the wording depends on this,
    // as the caller has already found the lists unequal.
    for (auto& [name, line] : have) {
        auto w = want.find(name);
        if (w == want.end()) return fmt::format("{} is not in its signed file list", name);
        if (w->second != line) return fmt::format("{} is not as its signed file list says", name);
    }
    for (auto& [name, _] : want)
        if (!have.contains(name)) return fmt::format("{} is missing", name);
    return "its file list is not the one signed";
}

util::Result<void> check_signature(const fs::path& bundle, const fs::path& running) {
    auto pem = read_all(running / SIGNING_KEY);
    Pkey key = pem ? p256_public(*pem) : nullptr;
    if (!key) return util::fail(util::Kind::other, std::string(NO_IDENTITY));

    struct stat st{};
    // Looked for apart from the read below, to tell an update without a signature from one whose
    // signature is bad.
    if (::lstat((bundle / FILE_LIST_SIG).c_str(), &st) != 0)
        return util::fail(util::Kind::other, std::string(NOT_NOTARIZED));
    auto sig = read_all(bundle / FILE_LIST_SIG, true);
    auto signed_list = read_all(bundle / FILE_LIST, true);
    if (!sig || !signed_list || !verifies(key.get(), *signed_list, *sig))
        return util::fail(util::Kind::other, std::string(NOT_SIGNED));
    // The signature covers the list; the tree must be exactly what the list names, folders and
    // the signature's own folder included.
    auto actual = file_list(bundle);
    if (!actual) return util::fail(util::Kind::other, fmt::format("{}: {}", NOT_SIGNED, actual.error().text()));
    if (*actual != *signed_list)
        return util::fail(util::Kind::other, fmt::format("{}: {}", NOT_SIGNED, difference(*signed_list, *actual)));
    return {};
}

// Nothing of the bundle may be changed by anyone but the installing user.
util::Result<void> check_modes(const fs::path& bundle) {
    auto all = ZARV_TRY(entries(bundle, true));
    // The walk yields only what lies under the bundle, so its own folder is added by hand; whoever
    // can write to that folder could replace what is in it.
    Entry top{bundle.filename().string(), bundle};
    if (::lstat(bundle.c_str(), &top.st) != 0) return util::fail_errno(errno, bundle.string());
    all.push_back(std::move(top));
    for (const auto& e : all) {
        if (S_ISLNK(e.st.st_mode)) continue;
        // The modes from `give_modes` pass, as 0755 and 0644 have none of these bits; 0775 has the
        // group's write bit and is refused.
        if (e.st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH))
            return util::fail(util::Kind::invalid_data, fmt::format("the update's {} is open to others (mode {:04o})",
                                                                     e.name, unsigned(e.st.st_mode & 07777)));
        if (e.st.st_uid != ::geteuid())
            return util::fail(util::Kind::invalid_data, fmt::format("the update's {} belongs to user {}, not to {}",
                                                                     e.name, e.st.st_uid, ::geteuid()));
    }
    return {};
}

}  // namespace

util::Result<std::string> file_list(const fs::path& bundle) {
    std::string out;
    for (const auto& e : ZARV_TRY(entries(bundle))) {
        // A folder has no content to hash; the dash keeps three fields in its line, as in "dir -
        // Contents".
        std::string digest = "-";
        if (S_ISREG(e.st.st_mode)) {
            digest = ZARV_TRY(sha256_file(e.path));
        } else if (S_ISLNK(e.st.st_mode)) {
            std::error_code ec;
            auto target = fs::read_symlink(e.path, ec);
            if (ec) return util::fail(util::sys_error(ec.value(), e.path.string()));
            // The link's text is hashed, not what it leads to, so pointing it elsewhere changes
            // its line and a dangling link can still be listed.
            digest = sha256_text(target.string());
        }
        out += fmt::format("{} {} {}\n", kind_of(e.st), digest, e.name);
    }
    return out;
}

util::Result<void> give_modes(const fs::path& bundle) {
    struct stat top{};
    // With no folder at this path nothing is changed and the result is still a success; for a
    // missing bundle the error comes from `check`.
    if (::lstat(bundle.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return {};
    auto executable = marked_executable(bundle);
    // The walk below does not yield the top folder, so it gets its mode here, and first, because
    // the walk has to read it.
    if (::chmod(bundle.c_str(), 0755) != 0) return util::fail_errno(errno, bundle.string());
    // The signature's own files are plain files, whatever their list says.
    for (const auto& e : ZARV_TRY(entries(bundle, true))) {
        // chmod follows links, so it would change the target, which may lie outside the bundle.
        if (S_ISLNK(e.st.st_mode)) continue;
        std::string_view kind = S_ISDIR(e.st.st_mode) ? "dir"
                                : !is_signature(e) && std::ranges::binary_search(executable, e.name) ? "exec"
                                                                                                      : "file";
        if (::chmod(e.path.c_str(), chosen_mode(kind)) != 0) return util::fail_errno(errno, e.path.string());
    }
    return {};
}

util::Result<void> sign(const fs::path& bundle, std::string_view private_key_pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(private_key_pem.data(), int(private_key_pem.size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return util::fail(util::Kind::invalid_input, "not a private key in PEM form");
    // The list leaves out the signature's folder and files, so signing a bundle again gives the
    // same list if nothing else changed.
    auto list = ZARV_TRY(file_list(bundle));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    // Without an output buffer EVP_DigestSign only sets `len` to the largest size the signature
    // can have; the second call writes it and sets the real length.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(list.data()), list.size()) != 1)
        return util::fail(util::Kind::invalid_input, "the key cannot sign");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(list.data()), list.size()) != 1)
        return util::fail(util::Kind::invalid_input, "the key cannot sign");
    // A DER ECDSA signature varies in length; spare bytes left at the end would be read back as
    // part of it.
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
        // The count comes from the file, so it is capped: 64 records of 32 bytes after the 8-byte
        // header end at 2056, within the 4096 bytes `check` reads.
        std::size_t count = std::min<std::uint32_t>(be32(4), 64);
        std::size_t stride = magic == 0xCAFEBABE ? 20 : 32;
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t at = 8 + k * stride;
            // The processor type is the first word of a record; the second 20-byte record starts
            // at 8 + 20 = 28. A record cut off by the end of the input is passed over.
            if (at + stride <= b.size() && be32(at) == X86_64) return true;
        }
        return false;
    }
    // Here the file's first bytes are CF FA ED FE and the processor type is stored low byte first:
    // 07 00 00 01 reads as 0x01000007.
    if (magic == 0xCFFAEDFE) return b.size() >= 8 && le32(4) == X86_64;
    // ELF64, little-endian, e_machine EM_X86_64.
    if (magic == 0x7F454C46) return b.size() >= 20 && b[4] == 2 && b[5] == 1 && (b[18] | b[19] << 8) == 62;
    return false;
}

std::optional<std::string> bundle_version(std::string_view plist) {
    constexpr std::string_view KEY = "<key>CFBundleShortVersionString</key>", OPEN = "<string>", CLOSE = "</string>";
    auto k = plist.find(KEY);
    if (k == std::string_view::npos) return std::nullopt;
    // The search starts behind the key, so strings of earlier keys are not taken. A value of "
    // 1.4.0 " gives "1.4.0", and one of only spaces counts as absent.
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
    ZARV_TRY(check_modes(bundle));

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
    // Leading v's were cut from the promised version only: a feed's "v1.4.0" matches "1.4.0" in
    // the Info.plist, but not "v1.4.0" there.
    if (*found != version)
        return util::fail(util::Kind::invalid_data,
                          fmt::format("the update is Zarv {}, but the feed promised {}", *found, version));
    // A valid signature does not tell old from new, so a properly signed older bundle is turned
    // away here.
    if (!newer(*found, version::text()))
        return util::fail(util::Kind::invalid_data,
                          fmt::format("the update is Zarv {}, which is not newer than this {}", *found, version::text()));
    return {};
}

}  // namespace zarv::update
