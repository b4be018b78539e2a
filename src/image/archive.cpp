/*
 * Loads an image archive from a byte stream into the image store. The tar is read once, front to
 * back: regular files go into the store as blobs, a table maps their paths to digests, and
 * manifest.json is kept in memory. Once the stream has ended, plan() resolves the manifest's names
 * through that table, since the manifest may come before or after the files it names. The records
 * are stored last, one per name. A stream error travels through Source, because libarchive's
 * callback can pass on just a number and a text.
 */
#include "image/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <unistd.h>

#include <fmt/format.h>

#include "image/reference.hpp"
#include "util/fd.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace zarv_image::archive {

namespace fs = std::filesystem;
using store::Image;
using store::Layer;
using util::Kind;

namespace {

// The most manifest.json text that is held in memory, in bytes.
constexpr std::size_t MANIFEST_LIMIT = 4194304;
constexpr std::size_t CHUNK = 8192;

// The state behind read_cb. libarchive gets a pointer into `buf` and uses it until the next
// callback, so the buffer must outlive the reader. `read` is borrowed from the caller of load().
struct Source {
    const Read* read;
    std::vector<char> buf = std::vector<char>(64 * 1024);
    std::optional<util::Error> error;  // the stream's own error, kept whole
};

// libarchive's read callback: hands out a filled buffer and its length, where 0 means the end of
// the stream and a negative value a failure.
la_ssize_t read_cb(struct archive* a, void* data, const void** out) {
    auto* src = static_cast<Source*>(data);
    auto n = (*src->read)(std::span<char>(src->buf));
    if (!n) {
        src->error = n.error();
        archive_set_error(a, EIO, "%s", n.error().message.c_str());
        return -1;
    }
    *out = src->buf.data();
    return static_cast<la_ssize_t>(*n);
}

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// Prefers the error saved by read_cb, which still has its kind, over libarchive's own text.
// Without one the archive itself is at fault, and the kind is invalid_data.
util::Error tar_error(struct archive* a, const Source& src) {
    if (src.error) return *src.error;
    const char* text = archive_error_string(a);
    return util::Error{Kind::invalid_data, archive_errno(a), text ? text : "cannot read the archive"};
}

// Makes "./a", "././a" and "a" the same key. Both the table's paths and the manifest's names go
// through it, otherwise a lookup could miss. `i` moves on only after a full match, so it cannot
// pass the end of the string.
std::string strip_dot_slash(std::string path) {
    std::size_t i = 0;
    while (path.compare(i, 2, "./") == 0) i += 2;
    return path.substr(i);
}

// A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
std::uint64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Lenient on purpose of optional settings: a value of the wrong type gives an empty list, and
// elements that are not strings are skipped.
std::vector<std::string> texts(const nlohmann::json& obj, const char* key) {
    std::vector<std::string> out;
    if (!obj.is_object()) return out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::string text(const nlohmann::json& obj, const char* key, std::string fallback = {}) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

struct Entry {
    std::string digest;
    std::uint64_t size = 0;
};

// One manifest element, checked and resolved, ready to be stored under each of its names.
struct Planned {
    Image image;
    std::vector<std::string> names;
};

// Copies the current entry's data into the store piece by piece, so a large layer is not held in
// memory. The digest and size are known once finish() has succeeded.
util::Result<Entry> ingest_entry(struct archive* a, const Source& src, const store::Store& store) {
    auto in = ZARV_TRY(store.ingest());
    char buf[CHUNK];
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n < 0) return std::unexpected(tar_error(a, src));
        if (n == 0) break;
        ZARV_TRY(in.write_all(std::string_view(buf, static_cast<std::size_t>(n))));
    }
    auto w = ZARV_TRY(in.finish());
    return Entry{std::move(w.digest), w.size};
}

util::Result<std::string> read_manifest(struct archive* a, const Source& src) {
    std::string out;
    char buf[CHUNK];
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n < 0) return std::unexpected(tar_error(a, src));
        if (n == 0) break;
        // Past the limit `room` is 0: the rest of the entry is still read but no longer kept,
        // which bounds the memory used.
        std::size_t room = MANIFEST_LIMIT - out.size();
        out.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    return out;
}

// Checks the whole manifest and builds the records without storing any, so a bad second element is
// noticed before the first image is recorded. The blobs must already be in the store, because the
// configurations and the first layer bytes are read back from it.
util::Result<std::vector<Planned>> plan(const std::string& manifest_text, const std::map<std::string, Entry>& table,
                                        const store::Store& store) {
    auto read_manifest = util::json_reader::parse(manifest_text);
    if (!read_manifest)
        return util::fail(Kind::invalid_data, fmt::format("manifest.json: {}", read_manifest.error().text()));
    nlohmann::json manifest = std::move(*read_manifest);
    if (!manifest.is_array()) {
        std::string_view kind = manifest.is_object() ? "map" : manifest.is_string() ? "string" : manifest.type_name();
        return util::fail(Kind::invalid_data, fmt::format("manifest.json: invalid type: {}, expected a sequence", kind));
    }

    // Finds the ingested blob for a name in the manifest. The pointer stays valid because the
    // table is not changed while planning. A value that is not a string is looked up as an empty
    // name.
    auto lookup = [&](const nlohmann::json& v) -> util::Result<const Entry*> {
        std::string written = v.is_string() ? v.get<std::string>() : std::string();
        auto it = table.find(strip_dot_slash(written));
        if (it == table.end()) return util::fail(Kind::invalid_data, fmt::format("archive is missing {}", written));
        return &it->second;
    };

    std::vector<Planned> out;
    for (const auto& element : manifest) {
        static const nlohmann::json NONE;
        auto field = [&](const char* key) -> const nlohmann::json& {
            if (!element.is_object()) return NONE;
            auto it = element.find(key);
            return it == element.end() ? NONE : *it;
        };
        const Entry* config = ZARV_TRY(lookup(field("Config")));
        nlohmann::json parsed;
        {
            // The configuration was ingested like any other file, so its bytes come back from the
            // store by digest.
            std::string bytes = ZARV_TRY(store.read_config(config->digest));
            auto read_config = util::json_reader::parse(bytes);
            if (!read_config)
                return util::fail(Kind::invalid_data, fmt::format("image config: {}", read_config.error().text()));
            parsed = std::move(*read_config);
        }
        std::vector<Layer> layers;
        // The order of the list is kept in the record. A "Layers" value that is missing or not an
        // array gives an image without layers.
        if (const auto& list = field("Layers"); list.is_array()) {
            for (const auto& l : list) {
                const Entry* layer = ZARV_TRY(lookup(l));
                fs::path path = ZARV_TRY(store.blob_path(layer->digest));
                std::string media = ZARV_TRY(media_type_of(path));
                layers.push_back(Layer{layer->digest, layer->size, std::move(media)});
            }
        }
        // The name stays empty here; load() sets it on a copy for each name.
        Planned p{from_config({}, config->digest, parsed, std::move(layers)), {}};
        if (const auto& tags = field("RepoTags"); tags.is_array()) {
            for (const auto& t : tags) {
                if (!t.is_string()) continue;
                std::string tag = t.get<std::string>();
                auto ref = reference::Reference::parse(tag);
                // A tag that does not parse as a reference is kept as written instead of failing
                // the load.
                p.names.push_back(ref ? ref->short_name() : tag);
            }
        }
        // An untagged image still needs a name to be stored under, so it takes its configuration's
        // digest.
        if (p.names.empty()) p.names.push_back(p.image.config_digest);
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

// Fills a record from a parsed configuration. The size is the sum of the layer sizes without the
// configuration, and the platform falls back to "linux/amd64", part by part. Both digests are set
// to the configuration's.
Image from_config(std::string name, const std::string& config_digest, const nlohmann::json& config,
                  std::vector<Layer> layers) {
    Image img;
    img.name = std::move(name);
    img.digest = config_digest;
    img.config_digest = config_digest;
    for (const auto& l : layers) img.size += l.size;
    img.layers = std::move(layers);
    img.platform = text(config, "os", "linux") + "/" + text(config, "architecture", "amd64");
    img.created = text(config, "created");
    img.pulled_at = now_seconds();
    static const nlohmann::json NONE;
    // Run settings sit in a nested "config" object. When it is absent, `run` points at a null
    // value, which texts() and text() turn into empty settings.
    const nlohmann::json* run = &NONE;
    if (config.is_object())
        if (auto it = config.find("config"); it != config.end() && it->is_object()) run = &*it;
    img.config.env = texts(*run, "Env");
    img.config.entrypoint = texts(*run, "Entrypoint");
    img.config.cmd = texts(*run, "Cmd");
    img.config.working_dir = text(*run, "WorkingDir");
    img.config.user = text(*run, "User");
    return img;
}

util::Result<std::string> media_type_of(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return util::fail_errno(errno, path.string());
    char head[4];
    // `n` may be below 4 for a tiny file, so each test checks the length before it looks at bytes
    // that may not have been filled. An empty file counts as plain tar.
    std::size_t n = ZARV_TRY(util::read_some(fd.get(), head));
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    if (n >= 2 && b(0) == 0x1F && b(1) == 0x8B) return std::string("application/vnd.oci.image.layer.v1.tar+gzip");
    if (n == 4 && b(0) == 0x28 && b(1) == 0xB5 && b(2) == 0x2F && b(3) == 0xFD)
        return std::string("application/vnd.oci.image.layer.v1.tar+zstd");
    return std::string("application/vnd.oci.image.layer.v1.tar");
}

util::Result<std::vector<Image>> load(const Read& read, const store::Store& store) {
    // An unreadable index ends the load before the archive is read.
    ZARV_TRY(store.images());

    // Every blob this load wrote. Whatever happens, those that no record ends up using go again,
    // and the load's own write holds are dropped.
    std::vector<std::string> ingested;
    // Runs on success and on failure alike. It is declared after `ingested` and so destroyed
    // before it, while the list is still there.
    struct Cleanup {
        const store::Store& store;
        std::vector<std::string>& digests;
        ~Cleanup() {
            if (!digests.empty()) store.collect(digests, true);
        }
    } cleanup{store, ingested};

    std::map<std::string, Entry> table;
    std::optional<std::string> manifest;
    {
        // Declared before the reader, so that it outlives it; the reader holds a pointer to it.
        Source src{&read};
        std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
        if (!a) return util::fail(Kind::out_of_memory, "cannot start the tar reader");
        // No decompression filter is enabled, so the outer stream must be a plain tar. The "empty"
        // format lets a stream of zero bytes end normally and reach the missing manifest error
        // below.
        archive_read_support_format_tar(a.get());
        archive_read_support_format_gnutar(a.get());
        archive_read_support_format_empty(a.get());
        if (archive_read_open(a.get(), &src, nullptr, read_cb, nullptr) != ARCHIVE_OK)
            return std::unexpected(tar_error(a.get(), src));
        for (;;) {
            struct archive_entry* entry = nullptr;
            int r = archive_read_next_header(a.get(), &entry);
            if (r == ARCHIVE_EOF) break;
            // After a warning the entry is still usable, so the load goes on.
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(tar_error(a.get(), src));
            // Only the content of regular files is used, always by name: nothing is ever
            // written at an entry's path.
            if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
            const char* raw = archive_entry_pathname(entry);
            std::string path = strip_dot_slash(util::lossy_utf8(raw ? raw : ""));
            if (path == "manifest.json") {
                manifest = ZARV_TRY(read_manifest(a.get(), src));
                continue;
            }
            Entry e = ZARV_TRY(ingest_entry(a.get(), src, store));
            // Noted straight after the ingest, so Cleanup covers the blob even if a later step
            // fails.
            ingested.push_back(e.digest);
            // When a path occurs twice the later entry wins. The earlier blob stays in `ingested`,
            // so it is still handed to the cleanup.
            table[path] = std::move(e);
        }
    }
    if (!manifest) return util::fail(Kind::invalid_data, "not an image archive: no manifest.json");

    auto planned = ZARV_TRY(plan(*manifest, table, store));
    std::vector<Image> stored;
    for (auto& p : planned) {
        for (const auto& name : p.names) {
            // Each name gets its own copy, so an image with two tags gives two records with the
            // same layers.
            Image img = p.image;
            img.name = name;
            ZARV_TRY(store.put_image(img));
            stored.push_back(std::move(img));
        }
    }
    return stored;
}

// The descriptor is borrowed and stays open; reading starts at its current position.
util::Result<std::vector<Image>> load_fd(int fd, const store::Store& store) {
    return load([fd](std::span<char> buf) { return util::read_some(fd, buf); }, store);
}

}  // namespace zarv_image::archive
