/*
 * Keeps container images on disk as blobs named by their SHA-256 and a JSON index, "images.json",
 * that says which blobs an image uses. Content goes to a locked file under "tmp" while it is
 * hashed, is marked as held, then is renamed into "blobs/sha256"; put_image records the image and
 * drops the holds. Removal rewrites the index first and then unlinks blobs that are neither
 * indexed nor held. Index changes, holds and blob deletion share one lock that works across
 * threads and processes, while plain index reads take none.
 */
#include "image/store.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/file.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace zarv_image::store {

namespace fs = std::filesystem;
using util::Kind;

namespace {

// Shared by downloads and ingests, so that pid and counter name every temporary blob uniquely.
std::atomic<std::uint64_t> COUNTER{0};

// Orders index changes inside this process; the file lock below orders them across processes.
std::mutex STORE_LOCK;

// Index changes, and reads of the write holds, happen only while this is held.
class IndexLock {
public:
    // The mutex is not recursive, so taking this lock twice in one thread hangs. Functions ending
    // in _locked expect the caller to have it; hold and create_tmp take it themselves and must be
    // called without it.
    static util::Result<IndexLock> take(const fs::path& root) {
        IndexLock lock;
        lock.guard_ = std::unique_lock(STORE_LOCK);
        fs::path path = root / "tmp" / "index.lock";
        // Close-on-exec matters here: a program started by exec would otherwise inherit the
        // descriptor and keep the file lock alive.
        lock.fd_ = util::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!lock.fd_) return util::fail_errno(errno, path.string());
        while (::flock(lock.fd_.get(), LOCK_EX) != 0)
            if (errno != EINTR) return util::fail_errno(errno, path.string());
        return lock;
    }

private:
    // Members are destroyed in reverse order, so the file lock is released before the mutex lets
    // the next thread in.
    std::unique_lock<std::mutex> guard_;
    util::UniqueFd fd_;  // closing it releases the file lock
};

// Write holds: blobs this process has committed but not yet recorded in the index. They live in
// "tmp/hold.<pid>", locked while it is there so that others can tell a live holder from one that
// ended; it goes when this process holds nothing. Read and changed only under the index lock.
struct Holds {
    pid_t pid = 0;  // a child made by fork starts a file of its own
    util::UniqueFd fd;
    std::map<std::string, std::size_t> hexes;  // counted: two pulls of this process may hold one blob
};
std::map<std::string, Holds> HOLDS;  // by store root

// Writes one name per line, without the counts, because other processes need just the names. A
// line is 64 digits and a newline, so two holds make 130 bytes; truncating first keeps old names
// from trailing a shorter list.
void save_holds(Holds& h) {
    std::string text;
    for (const auto& [x, count] : h.hexes) text += x + "\n";
    if (::ftruncate(h.fd.get(), 0) != 0) return;
    std::string_view rest = text;
    off_t off = 0;
    while (!rest.empty()) {
        ssize_t n = ::pwrite(h.fd.get(), rest.data(), rest.size(), off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
        off += n;
    }
}

// Opens and locks this process's hold file on first use, and gives null if that fails. In a forked
// child the copied entry has the parent's pid: resetting it closes the child's descriptor and
// forgets the parent's holds, while the parent's own descriptor keeps its lock.
Holds* own_holds(const fs::path& root) {
    auto& h = HOLDS[root.string()];
    if (h.fd && h.pid != ::getpid()) h = Holds{};
    if (!h.fd) {
        fs::path path = root / "tmp" / fmt::format("hold.{}", ::getpid());
        // O_TRUNC drops names left by an ended process that had the same pid. The lock attempt
        // doesn't wait, since the index lock is held meanwhile.
        util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
        h.fd = std::move(fd);
        h.pid = ::getpid();
    }
    return &h;
}

// Takes the index lock briefly to mark a blob as held before it becomes visible.
void hold(const fs::path& root, const std::string& hex) {
    auto lock = IndexLock::take(root);
    if (!lock) return;
    // Only a count going from 0 to 1 changes the list of names, so a second hold on the same blob
    // leaves the file as it is.
    if (Holds* h = own_holds(root); h && ++h->hexes[hex] == 1) save_holds(*h);
}

// Lowers the count once per listed digest, so a digest listed twice is lowered twice. A blob held
// by two pulls goes from 2 to 1 and stays held; the next release erases it. Malformed digests and
// blobs not held are passed over.
void release_locked(const fs::path& root, const std::vector<std::string>& digests) {
    auto it = HOLDS.find(root.string());
    if (it == HOLDS.end() || !it->second.fd || it->second.pid != ::getpid()) return;
    bool changed = false;
    auto& hexes = it->second.hexes;
    for (const auto& d : digests) {
        auto x = digest_hex(d);
        if (!x) continue;
        auto held = hexes.find(*x);
        if (held == hexes.end() || --held->second > 0) continue;
        hexes.erase(held);
        changed = true;
    }
    if (!changed) return;
    if (hexes.empty()) {
        // Nothing held: the file goes, and the next hold makes it again.
        ::unlink((root / "tmp" / fmt::format("hold.{}", ::getpid())).c_str());
        it->second = Holds{};
        return;
    }
    save_holds(it->second);
}

// Every blob held by a live writer, this process included. Files of ended processes are removed.
std::set<std::string> all_holds_locked(const fs::path& root) {
    std::set<std::string> out;
    // Own holds come from memory. A forked child fails the pid test and reads its parent's holds
    // from the parent's file below, like those of other processes.
    if (auto it = HOLDS.find(root.string()); it != HOLDS.end() && it->second.pid == ::getpid())
        for (const auto& [x, count] : it->second.hexes) out.insert(x);
    std::string own = fmt::format("hold.{}", ::getpid());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "tmp", ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("hold.") || name == own) continue;
        util::UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        // A live holder keeps an exclusive lock, so getting a shared one means the holder has
        // ended. Hold files are made and locked under the index lock, which is held here, so a new
        // one can't be caught before it is locked.
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
            ::unlink(entry.path().c_str());
            continue;
        }
        // The cap is 64 MiB, room for about a million lines of 65 bytes.
        auto text = util::read_to_end(fd.get(), 64 << 20);
        if (!text) continue;
        std::string_view rest = *text;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            // Without a newline the position is npos and substr takes the rest, so an unterminated
            // last line still counts.
            out.emplace(rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    return out;
}

// Considers just the given digests for deletion, so the index passed in must already lack the
// removed image. Indexed blobs are compared as full digests, held ones as bare hex digits.
void collect_locked(const Store& store, const std::vector<Image>& index, const std::vector<std::string>& digests) {
    std::set<std::string> used;
    for (const auto& img : index) {
        used.insert(img.config_digest);
        for (const auto& l : img.layers) used.insert(l.digest);
    }
    std::optional<std::set<std::string>> held;
    for (const auto& d : digests) {
        if (used.contains(d)) continue;
        auto x = digest_hex(d);
        if (!x) continue;
        // The hold files are read at most once per call, and not at all when the index still uses
        // every candidate.
        if (!held) held = all_holds_locked(store.root);
        if (held->contains(*x)) continue;
        ::unlink((store.root / "blobs" / "sha256" / *x).c_str());
    }
}

util::Result<void> write_index_locked(const Store& store, const std::vector<Image>& images) {
    // The name begins with "images.json" so that the sweep recognizes a leftover and deletes it
    // without a lock test.
    fs::path tmp = store.root / "tmp" /
                   fmt::format("images.json.{}.{}", ::getpid(), COUNTER.fetch_add(1, std::memory_order_relaxed));
    return util::write_atomic(store.root / "images.json", encode_index(images), tmp, 0666);
}

// A temporary file is locked for as long as its writer has it open, so that the sweep of a
// later open can tell a live writer's file from one an ended process left. It is made and
// locked under the index lock, under which the sweep runs: the sweep never sees it unlocked.
util::Result<util::UniqueFd> create_tmp(const fs::path& root, const fs::path& path) {
    // The index lock ends with this function, while the returned descriptor goes on holding the
    // temporary file's own lock.
    auto lock = ZARV_TRY(IndexLock::take(root));
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return util::fail_errno(errno, path.string());
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return util::fail_errno(errno, path.string());
    return fd;
}

// What ended processes left behind: their temporary files, the index files they were writing,
// and the blobs they had stored for images they never recorded. Files a live process holds
// (its locked temporary files, the blobs its hold file names) stay. An unreadable index leaves
// every blob alone.
void sweep_locked(const Store& store) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store.root / "tmp", ec)) {
        std::string name = entry.path().filename().string();
        // Deleting index.lock would let another process lock a new file of that name while this
        // one still holds the old. Hold files are left to all_holds_locked, which tests their
        // locks.
        if (name == "index.lock" || name.starts_with("hold.") || !entry.is_regular_file(ec)) continue;
        // Index files are written only under the index lock, which is held here.
        if (name.starts_with("images.json")) {
            ::unlink(entry.path().c_str());
            continue;
        }
        // The lock belongs to the open file, not to the process, so this attempt also fails for
        // files that writers in this same process have open.
        util::UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(entry.path().c_str());
    }
    // A missing index reads as an empty list, not as an error, so in that case the blobs that
    // nobody holds are removed.
    auto index = store.images();
    if (!index) return;
    std::set<std::string> used;
    for (const auto& img : *index) {
        used.insert(img.config_digest);
        for (const auto& l : img.layers) used.insert(l.digest);
    }
    auto held = all_holds_locked(store.root);
    for (const auto& entry : fs::directory_iterator(store.root / "blobs" / "sha256", ec)) {
        std::string x = entry.path().filename().string();
        // Blob files are named by bare digits; the prefix is put back to compare them with the
        // digests in the index.
        if (used.contains("sha256:" + x) || held.contains(x)) continue;
        ::unlink(entry.path().c_str());
    }
}

// Runs before a blob is renamed into place, so that after a crash the final name doesn't stand for
// data that had not reached the disk.
util::Result<void> full_sync(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return util::fail_errno(errno, "fsync");
    return {};
}

}  // namespace

// ---- SHA-256 ----

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() {
    if (ctx_) EVP_MD_CTX_free(ctx_);
}
// The source is left with a null context, which its destructor skips; otherwise both objects would
// free the same one.
Sha256& Sha256::operator=(Sha256&& o) noexcept {
    if (this != &o) {
        if (ctx_) EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(o.ctx_, nullptr);
    }
    return *this;
}
void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
// Ends the computation: the context takes no more bytes afterwards, so an object gives one digest.
std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
}

std::string hex(const std::array<unsigned char, 32>& sha) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : sha) {
        // The high four bits come first: byte 0xaf gives "af", and 32 bytes give 64 characters.
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

std::string sha256_digest(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return "sha256:" + hex(sha.finish());
}

// Returns the digits after the prefix, in the case given. The length must be 71, 7 for "sha256:"
// and 64 digits. Callers build file names from the result, so this check is what keeps slashes and
// dots out of blob paths.
util::Result<std::string> digest_hex(std::string_view digest) {
    auto is_hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (digest.size() != 71 || !digest.starts_with("sha256:") ||
        !std::all_of(digest.begin() + 7, digest.end(), is_hex))
        return util::fail(Kind::invalid_data, fmt::format("invalid sha256 digest {}", util::debug_quote(digest)));
    return std::string(digest.substr(7));
}

// ---- Image ----

bool Image::matches(const reference::Reference& ref) const {
    // A tag that holds a digest is compared with the image's own digest or that of the index it
    // came from, within the same registry and repository; the tag in the stored name plays no
    // part. Other references must equal the stored name.
    if (ref.tag.size() >= 7 && ref.tag.starts_with("sha256:")) {
        auto own = reference::Reference::parse(name);
        if (!own || own->registry != ref.registry || own->repository != ref.repository) return false;
        return ref.tag == digest || (index_digest && ref.tag == *index_digest);
    }
    return name == ref.short_name();
}

// Cuts the tag or digest off the name and appends the digest, preferring the index's. In
// "host:5000/app:1" the last colon starts a tag and is cut; in "host:5000/app" a slash follows it,
// so it belongs to a port and stays. The "@" is looked for first because a digest contains a colon
// too.
std::string Image::repo_digest() const {
    std::string_view base = name;
    if (auto at = base.find('@'); at != std::string_view::npos) {
        base = base.substr(0, at);
    } else if (auto colon = base.rfind(':');
               colon != std::string_view::npos && base.substr(colon + 1).find('/') == std::string_view::npos) {
        base = base.substr(0, colon);
    }
    return fmt::format("{}@{}", base, index_digest ? *index_digest : digest);
}

// ---- BlobWriter and Ingest ----

BlobWriter& BlobWriter::operator=(BlobWriter&& o) noexcept {
    if (this != &o) {
        // The target's own unfinished file is deleted before its path is overwritten, or it would
        // be left in "tmp".
        discard();
        // A moved-from path has no guaranteed value. Exchanging in an empty one makes sure the
        // source's destructor doesn't unlink the file that now belongs here.
        tmp_path_ = std::exchange(o.tmp_path_, {});
        final_path_ = std::move(o.final_path_);
        expected_ = std::move(o.expected_);
        sha_ = std::move(o.sha_);
        written_ = o.written_;
        file_ = std::move(o.file_);
        root_ = std::move(o.root_);
    }
    return *this;
}

// A writer dropped before finish leaves no temporary file; after a successful finish the path is
// empty and nothing is unlinked.
BlobWriter::~BlobWriter() { discard(); }

void BlobWriter::discard() {
    file_.reset();
    if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
    tmp_path_.clear();
}

// May take fewer bytes than given, and hashes and counts just those. If 60 of 100 bytes are
// written it returns 60, and the caller passes the other 40 again.
util::Result<std::size_t> BlobWriter::write(std::string_view bytes) {
    if (!file_) return util::fail(Kind::other, "blob writer is closed");
    for (;;) {
        ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail_errno(errno, tmp_path_.string());
        sha_.update(bytes.substr(0, static_cast<std::size_t>(n)));
        written_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

util::Result<void> BlobWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t n = ZARV_TRY(write(bytes));
        // Without this a write that makes no progress would loop forever.
        if (n == 0) return util::fail(Kind::write_zero, "failed to write whole buffer");
        bytes.remove_prefix(n);
    }
    return {};
}

// Checks the digest, syncs, marks the hold and renames, in that order, so that the final name
// appears for verified content alone. A failure on the way deletes the temporary file and closes
// the writer, and later calls report it as closed.
util::Result<std::uint64_t> BlobWriter::finish() {
    if (!file_) return util::fail(Kind::other, "blob writer is closed");
    std::string got = "sha256:" + hex(sha_.finish());
    if (got != expected_) {
        discard();
        return util::fail(Kind::invalid_data, fmt::format("digest mismatch: expected {}, got {}", expected_, got));
    }
    if (auto r = full_sync(file_.get()); !r) {
        discard();
        return std::unexpected(r.error());
    }
    // Between the rename and put_image no index names the blob, and a removal or sweep in another
    // process would delete it if it weren't held. This takes the index lock, so finish must not
    // run under it.
    hold(root_, expected_.substr(7));
    if (::rename(tmp_path_.c_str(), final_path_.c_str()) != 0) {
        // Saved first because the close and unlink in discard can change errno.
        int e = errno;
        discard();
        return util::fail_errno(e, final_path_.string());
    }
    tmp_path_.clear();
    file_.reset();
    return written_;
}

Ingest& Ingest::operator=(Ingest&& o) noexcept {
    if (this != &o) {
        discard();
        tmp_path_ = std::exchange(o.tmp_path_, {});
        root_ = std::move(o.root_);
        sha_ = std::move(o.sha_);
        written_ = o.written_;
        file_ = std::move(o.file_);
    }
    return *this;
}

Ingest::~Ingest() { discard(); }

void Ingest::discard() {
    file_.reset();
    if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
    tmp_path_.clear();
}

// The hash and the count advance only after the whole buffer is written, so a failed call leaves
// them behind the file's contents; the ingest should then be dropped.
util::Result<void> Ingest::write_all(std::string_view bytes) {
    if (!file_) return util::fail(Kind::other, "ingest is closed");
    if (auto r = util::write_all(file_.get(), bytes); !r) return r;
    sha_.update(bytes);
    written_ += bytes.size();
    return {};
}

// Unlike BlobWriter there is no expected digest to compare with: the computed one names the blob
// and is returned with its size.
util::Result<Written> Ingest::finish() {
    if (!file_) return util::fail(Kind::other, "ingest is closed");
    std::string digits = hex(sha_.finish());
    if (auto r = full_sync(file_.get()); !r) {
        discard();
        return std::unexpected(r.error());
    }
    hold(root_, digits);
    fs::path final_path = root_ / "blobs" / "sha256" / digits;
    // An existing blob of the same name is replaced, which changes nothing for readers because
    // equal names mean equal content.
    if (::rename(tmp_path_.c_str(), final_path.c_str()) != 0) {
        int e = errno;
        discard();
        return util::fail_errno(e, final_path.string());
    }
    tmp_path_.clear();
    file_.reset();
    return Written{"sha256:" + digits, written_};
}

// ---- The index on disk ----

namespace {

using ojson = nlohmann::ordered_json;

// An empty vector becomes an empty array, not null.
ojson strings(const std::vector<std::string>& v) {
    ojson a = ojson::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

namespace jr = util::json_reader;
using jr::Need;

// These tables describe what decode_index accepts, and their keys must match those encode_index
// writes; a required key missing there would make the next read of the index fail.
constexpr jr::Field LAYER_FIELDS[] = {
    jr::text("digest", Need::required),
    jr::u64("size", Need::required),
    jr::text("media_type", Need::required),
};
constexpr jr::Record LAYER{"struct Layer", LAYER_FIELDS};

constexpr jr::Field RUN_CONFIG_FIELDS[] = {
    jr::texts("env"), jr::texts("entrypoint"), jr::texts("cmd"), jr::text("working_dir"), jr::text("user"),
};
constexpr jr::Record RUN_CONFIG{"struct RunConfig", RUN_CONFIG_FIELDS};

constexpr jr::Field IMAGE_FIELDS[] = {
    jr::text("name", Need::required),
    jr::text("digest", Need::required),
    jr::text("index_digest", Need::nullable),
    jr::text("config_digest", Need::required),
    jr::records("layers", LAYER, Need::required),
    jr::u64("size", Need::required),
    jr::text("platform", Need::required),
    jr::text("created"),
    jr::u64("pulled_at", Need::required),
    jr::record("config", RUN_CONFIG, Need::required),
};
constexpr jr::Record IMAGE{"struct Image", IMAGE_FIELDS};

}  // namespace

// Uses ordered JSON, so keys appear in the order they are assigned here and not sorted.
std::string encode_index(const std::vector<Image>& images) {
    ojson arr = ojson::array();
    for (const auto& img : images) {
        ojson layers = ojson::array();
        for (const auto& l : img.layers) {
            ojson lo = ojson::object();
            lo["digest"] = l.digest;
            lo["size"] = l.size;
            lo["media_type"] = l.media_type;
            layers.push_back(std::move(lo));
        }
        ojson cfg = ojson::object();
        cfg["env"] = strings(img.config.env);
        cfg["entrypoint"] = strings(img.config.entrypoint);
        cfg["cmd"] = strings(img.config.cmd);
        cfg["working_dir"] = img.config.working_dir;
        cfg["user"] = img.config.user;
        ojson o = ojson::object();
        o["name"] = img.name;
        o["digest"] = img.digest;
        // Written as null when there is none; decode_index turns that back into an empty optional.
        o["index_digest"] = img.index_digest ? ojson(*img.index_digest) : ojson(nullptr);
        o["config_digest"] = img.config_digest;
        o["layers"] = std::move(layers);
        o["size"] = img.size;
        o["platform"] = img.platform;
        o["created"] = img.created;
        o["pulled_at"] = img.pulled_at;
        o["config"] = std::move(cfg);
        arr.push_back(std::move(o));
    }
    return arr.dump(2, ' ', false, ojson::error_handler_t::replace);
}

// One malformed entry fails the whole index instead of being dropped, so a later write can't
// silently lose images.
util::Result<std::vector<Image>> decode_index(std::string_view text) {
    auto doc = jr::read(text, jr::Shape::list_of(IMAGE));
    if (!doc) return util::fail(Kind::invalid_data, doc.error().text());
    std::vector<Image> out;
    out.reserve(doc->size());
    for (const auto& o : *doc) {
        Image img;
        img.name = jr::text_of(o, "name");
        img.digest = jr::text_of(o, "digest");
        if (auto it = o.find("index_digest"); it != o.end() && it->is_string()) img.index_digest = it->get<std::string>();
        img.config_digest = jr::text_of(o, "config_digest");
        // Direct access by at() relies on the shape check above, which requires "layers" and
        // "config".
        for (const auto& l : o.at("layers"))
            img.layers.push_back(Layer{jr::text_of(l, "digest"), jr::u64_of(l, "size"), jr::text_of(l, "media_type")});
        img.size = jr::u64_of(o, "size");
        img.platform = jr::text_of(o, "platform");
        img.created = jr::text_of(o, "created");
        img.pulled_at = jr::u64_of(o, "pulled_at");
        const auto& c = o.at("config");
        img.config = RunConfig{jr::texts_of(c, "env"), jr::texts_of(c, "entrypoint"), jr::texts_of(c, "cmd"),
                               jr::text_of(c, "working_dir"), jr::text_of(c, "user")};
        out.push_back(std::move(img));
    }
    return out;
}

// ---- Store ----

util::Result<Store> Store::open(const fs::path& root) {
    // Both directories must exist before the lock is taken, since the lock file lives in "tmp".
    ZARV_TRY(util::create_dirs(root / "blobs" / "sha256", 0777));
    ZARV_TRY(util::create_dirs(root / "tmp", 0777));
    Store store{root};
    // The lock lasts for this statement, so it covers the sweep. If it can't be taken the sweep is
    // skipped and the store still opens.
    if (auto lock = IndexLock::take(root)) sweep_locked(store);
    return store;
}

// Takes no lock itself, so callers that change the list and write it back must hold the index lock
// from this read to the write.
util::Result<std::vector<Image>> Store::images() const {
    fs::path path = root / "images.json";
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::vector<Image>{};
        return util::fail_errno(errno, path.string());
    }
    std::string text = ZARV_TRY(util::read_to_end(fd.get()));
    return decode_index(text);
}

// Replaces an entry of the same name. Blobs that only the old entry used stay until collect is
// called with them or a later open sweeps.
util::Result<void> Store::put_image(const Image& image) const {
    auto lock = ZARV_TRY(IndexLock::take(root));
    auto index = ZARV_TRY(images());
    std::erase_if(index, [&](const Image& i) { return i.name == image.name; });
    index.push_back(image);
    ZARV_TRY(write_index_locked(*this, index));
    std::vector<std::string> recorded{image.config_digest};
    for (const auto& l : image.layers) recorded.push_back(l.digest);
    // Comes after the index write, so that if the write fails the blobs are still held.
    release_locked(root, recorded);
    return {};
}

// An unknown name gives an empty optional, not an error. Blobs are unlinked after the new index is
// written; the other way round, a failed write would leave an index naming deleted blobs.
util::Result<std::optional<Image>> Store::remove_image(std::string_view name) const {
    auto lock = ZARV_TRY(IndexLock::take(root));
    auto index = ZARV_TRY(images());
    auto it = std::find_if(index.begin(), index.end(), [&](const Image& i) { return i.name == name; });
    if (it == index.end()) return std::optional<Image>{};
    Image removed = std::move(*it);
    index.erase(it);
    ZARV_TRY(write_index_locked(*this, index));
    std::vector<std::string> digests{removed.config_digest};
    for (const auto& l : removed.layers) digests.push_back(l.digest);
    collect_locked(*this, index, digests);
    return std::optional<Image>(std::move(removed));
}

// With release set, this process's holds are lowered first, as they would otherwise protect the
// very blobs to be deleted. If the lock or the index can't be had, no blob is deleted and no error
// is reported.
void Store::collect(const std::vector<std::string>& digests, bool release) const {
    auto lock = IndexLock::take(root);
    if (!lock) return;
    if (release) release_locked(root, digests);
    auto index = images();
    if (!index) return;
    collect_locked(*this, *index, digests);
}

// Returns the first match in index order. Text that doesn't parse as a reference can still match
// by stored name or digest.
util::Result<std::optional<Image>> Store::find(std::string_view text) const {
    auto ref = reference::Reference::parse(text);
    auto index = ZARV_TRY(images());
    for (auto& img : index)
        if (img.name == text || img.digest == text || (ref && img.matches(*ref))) return std::optional(std::move(img));
    return std::optional<Image>{};
}

util::Result<fs::path> Store::blob_path(std::string_view digest) const {
    std::string x = ZARV_TRY(digest_hex(digest));
    return root / "blobs" / "sha256" / x;
}

// Compares size and file type without hashing the content again; finish checked the digest before
// the blob got its name.
bool Store::has_blob(std::string_view digest, std::uint64_t size) const {
    auto path = blob_path(digest);
    if (!path) return false;
    struct stat st;
    return ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

// Checks and marks under one lock, so no other process can delete the blob in between. Each
// success adds one to the count and needs its own release, through put_image or collect.
bool Store::hold_blob(std::string_view digest, std::uint64_t size) const {
    auto x = digest_hex(digest);
    if (!x) return false;
    auto lock = IndexLock::take(root);
    if (!lock || !has_blob(digest, size)) return false;
    Holds* h = own_holds(root);
    if (!h) return false;
    if (++h->hexes[*x] == 1) save_holds(*h);
    return true;
}

util::Result<std::string> Store::read_config(std::string_view digest) const {
    fs::path path = ZARV_TRY(blob_path(digest));
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return util::fail_errno(errno, path.string());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return util::fail_errno(errno, path.string());
    auto len = static_cast<std::uint64_t>(st.st_size);
    // The size is checked before reading, so an oversized config is refused without being loaded.
    if (len > CONFIG_LIMIT)
        return util::fail(Kind::invalid_data,
                          fmt::format("image config {} is {} bytes; the limit is {}", digest, len, CONFIG_LIMIT));
    return util::read_to_end(fd.get(), CONFIG_LIMIT);
}

util::Result<BlobWriter> Store::blob_writer(std::string_view digest) const {
    std::string x = ZARV_TRY(digest_hex(digest));
    BlobWriter w;
    // The path is set before the file is made, so if create_tmp fails the writer's destructor
    // removes what was created.
    w.tmp_path_ = root / "tmp" / fmt::format("{}.{}.{}", x, ::getpid(), COUNTER.fetch_add(1, std::memory_order_relaxed));
    w.file_ = ZARV_TRY(create_tmp(root, w.tmp_path_));
    w.final_path_ = root / "blobs" / "sha256" / x;
    w.expected_ = std::string(digest);
    w.root_ = root;
    return w;
}

// The digest isn't known until finish, so the temporary name has a fixed prefix with pid and
// counter.
util::Result<Ingest> Store::ingest() const {
    Ingest in;
    in.tmp_path_ = root / "tmp" / fmt::format("ingest.{}.{}", ::getpid(), COUNTER.fetch_add(1, std::memory_order_relaxed));
    in.file_ = ZARV_TRY(create_tmp(root, in.tmp_path_));
    in.root_ = root;
    return in;
}

}  // namespace zarv_image::store
