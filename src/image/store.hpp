// The content-addressed image store on disk: blobs named by SHA-256, the image index, blob writers.
//
// Layout under the root: "blobs/sha256/<hex>", "images.json", "tmp" (temporary files and locks).
// Every operation works on disk, so several processes may use one store at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "image/reference.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv_image::store {

struct Layer {
    std::string digest;
    std::uint64_t size = 0;
    std::string media_type;

    bool operator==(const Layer&) const = default;
};

// The run settings taken from an image configuration.
struct RunConfig {
    std::vector<std::string> env;  // "NAME=value"
    std::vector<std::string> entrypoint;
    std::vector<std::string> cmd;
    std::string working_dir;
    std::string user;

    bool operator==(const RunConfig&) const = default;
};

// One record of the index.
struct Image {
    std::string name;                         // canonical short name, or the config digest
    std::string digest;                       // manifest digest (pulled) or config digest (loaded)
    std::optional<std::string> index_digest;  // the manifest list a pull chose through
    std::string config_digest;
    std::vector<Layer> layers;  // base layer first
    std::uint64_t size = 0;     // sum of the layer sizes
    std::string platform;       // "linux/amd64"
    std::string created;        // the configuration's "created", or empty
    std::uint64_t pulled_at = 0;  // seconds since the epoch
    RunConfig config;

    // Whether the image answers to a reference: by digest (same registry and repository, the
    // digest equal to "digest" or "index_digest"), else by short name.
    bool matches(const reference::Reference& ref) const;
    // "nginx@sha256:…": the name without its tag, "@", the index digest or else the digest.
    std::string repo_digest() const;

    bool operator==(const Image&) const = default;
};

// The index in its on-disk form (two-space indented JSON, no trailing line break), and back.
std::string encode_index(const std::vector<Image>& images);
util::Result<std::vector<Image>> decode_index(std::string_view json);

// The running SHA-256 of a blob being written.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
    Sha256& operator=(Sha256&& o) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    std::array<unsigned char, 32> finish();

private:
    EVP_MD_CTX* ctx_ = nullptr;
};

// A blob being written whose digest is known beforehand. Dropped, it deletes its temporary file.
class BlobWriter {
public:
    BlobWriter(BlobWriter&&) noexcept = default;
    BlobWriter& operator=(BlobWriter&&) noexcept;
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;
    ~BlobWriter();

    // One write: the bytes the system accepted (retried on EINTR).
    util::Result<std::size_t> write(std::string_view bytes);
    util::Result<void> write_all(std::string_view bytes);
    std::uint64_t written() const { return written_; }
    // Checks the digest, flushes to disk and renames into place; returns the byte count.
    // A mismatch is "digest mismatch: expected {}, got {}" and leaves no blob.
    util::Result<std::uint64_t> finish();

private:
    friend struct Store;
    BlobWriter() = default;
    void discard();

    std::filesystem::path tmp_path_;
    std::filesystem::path final_path_;
    std::string expected_;
    Sha256 sha_;
    std::uint64_t written_ = 0;
    util::UniqueFd file_;
    std::filesystem::path root_;
};

// A committed blob.
struct Written {
    std::string digest;  // "sha256:" and 64 lower-case hex digits
    std::uint64_t size = 0;
};

// A blob being written whose digest is found while writing.
class Ingest {
public:
    Ingest(Ingest&&) noexcept = default;
    Ingest& operator=(Ingest&&) noexcept;
    Ingest(const Ingest&) = delete;
    Ingest& operator=(const Ingest&) = delete;
    ~Ingest();

    util::Result<void> write_all(std::string_view bytes);
    std::uint64_t written() const { return written_; }
    // Flushes to disk and renames into "blobs/sha256/<hex>".
    util::Result<Written> finish();

private:
    friend struct Store;
    Ingest() = default;
    void discard();

    std::filesystem::path tmp_path_;
    std::filesystem::path root_;
    Sha256 sha_;
    std::uint64_t written_ = 0;
    util::UniqueFd file_;
};

// The largest image configuration `read_config` returns.
inline constexpr std::uint64_t CONFIG_LIMIT = 16777216;

struct Store {
    std::filesystem::path root;

    // Creates "blobs/sha256" and "tmp" as needed.
    static util::Result<Store> open(const std::filesystem::path& root);

    // The whole index in index order; a missing "images.json" is an empty index.
    util::Result<std::vector<Image>> images() const;
    // Stores the record, replacing every record of the same name (their blobs stay).
    util::Result<void> put_image(const Image& image) const;
    // Removes the record of exactly this name and the blobs no remaining record uses;
    // nothing when no record has that name.
    util::Result<std::optional<Image>> remove_image(std::string_view name) const;
    // The first image that answers to the text as a name, a manifest digest or a reference.
    util::Result<std::optional<Image>> find(std::string_view text) const;

    // The bytes of a configuration blob, at most CONFIG_LIMIT.
    util::Result<std::string> read_config(std::string_view digest) const;
    // Present with exactly `size` bytes (not hashed).
    bool has_blob(std::string_view digest, std::uint64_t size) const;
    util::Result<std::filesystem::path> blob_path(std::string_view digest) const;
    // `has_blob`, and when true the blob is held as a committed write is, so that a removal
    // running meanwhile cannot delete it before `put_image` records it. A writer that relies on
    // a blob it found calls this instead of `has_blob`; `collect(…, true)` drops the hold.
    bool hold_blob(std::string_view digest, std::uint64_t size) const;

    // Blobs committed by either are kept from other images' clean-up until this process
    // records an image that uses them (`put_image`).
    util::Result<BlobWriter> blob_writer(std::string_view digest) const;
    util::Result<Ingest> ingest() const;

    // Deletes blobs that no record of the index uses, of those given, skipping blobs that a
    // write in progress (this process or another) has stored but not yet recorded. Errors are
    // ignored. `release` first drops this process's own hold on the given digests.
    void collect(const std::vector<std::string>& digests, bool release = false) const;

    bool operator==(const Store&) const = default;
};

// "sha256:" and the hex of the SHA-256 of the bytes.
std::string sha256_digest(std::string_view bytes);
// The 64 hex digits of a valid digest, or "invalid sha256 digest \"…\"".
util::Result<std::string> digest_hex(std::string_view digest);
// 64 lower-case hex digits.
std::string hex(const std::array<unsigned char, 32>& sha);

}  // namespace zarv_image::store
