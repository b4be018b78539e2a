#include "scan/oci_export.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/leftovers.hpp"

namespace zarv::scan {

namespace fs = std::filesystem;
using util::Kind;
using zarv_image::store::Image;
using zarv_image::store::Store;

util::Result<fs::path> export_dir(const Store& store, std::string_view id) {
    std::string hex = ZARV_TRY(zarv_image::store::digest_hex(id));
    return store.root / "tmp" / fmt::format("scan-{}-{}", ::getpid(), hex);
}

void remove_ended_exports(const Store& store) {
    // A live process may be another engine's, or this one's scan of another image.
    util::remove_left_by_ended(store.root / "tmp", "scan-");
}

namespace {

// Removes the folder being built unless it was published.
struct Scratch {
    fs::path path;
    bool keep = false;
    ~Scratch() {
        if (keep) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

util::Result<std::uint64_t> size_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return util::fail_errno(errno, path.string());
    return static_cast<std::uint64_t>(st.st_size);
}

// Puts one blob of the store into the blobs folder, once however often the image lists it, and
// returns the placed file's size.
util::Result<std::uint64_t> place(const Store& store, const fs::path& blobs, const std::string& digest) {
    fs::path source = ZARV_TRY(store.blob_path(digest));
    std::string hex = ZARV_TRY(zarv_image::store::digest_hex(digest));
    fs::path target = blobs / hex;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
        // Another file system or one without hard links: a copy does.
        if (::lstat(source.c_str(), &st) != 0 && errno == ENOENT)
            return util::fail(Kind::not_found, fmt::format("blob {} is not in the store", digest));
        std::error_code ec;
        fs::copy_file(source, target, ec);
        if (ec) return util::fail(util::sys_error(ec.value(), fmt::format("copying blob {}", digest)));
    }
    return size_of(target);
}

// A new file of the layout; never opened through an existing name, so a linked store blob is never
// written.
util::Result<void> write_new(const fs::path& path, std::string_view bytes) {
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return util::fail_errno(errno, path.string());
    return util::write_all(fd.get(), bytes);
}

util::Result<std::string> compact(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        return util::fail(Kind::invalid_data, fmt::format("image record: {}", e.what()));
    }
}

util::Result<void> build(const Store& store, const Image& image, const fs::path& dir) {
    fs::path blobs = dir / "blobs" / "sha256";
    ZARV_TRY(util::create_dirs(blobs, 0777));

    std::uint64_t config_size = ZARV_TRY(place(store, blobs, image.config_digest));
    nlohmann::json layers = nlohmann::json::array();
    for (const auto& layer : image.layers) {
        std::uint64_t placed = ZARV_TRY(place(store, blobs, layer.digest));
        // A reader checks each blob against the manifest's size, which is the record's.
        if (placed != layer.size)
            return util::fail(Kind::invalid_data, fmt::format("blob {} has {} bytes where the image says {}",
                                                              layer.digest, placed, layer.size));
        layers.push_back({{"digest", layer.digest}, {"mediaType", layer.media_type}, {"size", layer.size}});
    }

    // nlohmann's objects keep their keys in ascending order, which is the order both files use.
    nlohmann::json manifest = {
        {"config", {{"digest", image.config_digest}, {"mediaType", CONFIG_MEDIA_TYPE}, {"size", config_size}}},
        {"layers", std::move(layers)},
        {"mediaType", MANIFEST_MEDIA_TYPE},
        {"schemaVersion", 2},
    };
    std::string bytes = ZARV_TRY(compact(manifest));
    std::string digest = zarv_image::store::sha256_digest(bytes);
    std::string hex = ZARV_TRY(zarv_image::store::digest_hex(digest));
    // A blob of the same digest already placed has these very bytes.
    if (auto r = write_new(blobs / hex, bytes); !r && r.error().code != EEXIST) return r;

    ZARV_TRY(write_new(dir / "oci-layout", OCI_LAYOUT));
    nlohmann::json index = {
        {"manifests", {{{"digest", digest}, {"mediaType", MANIFEST_MEDIA_TYPE}, {"size", bytes.size()}}}},
        {"schemaVersion", 2},
    };
    return write_new(dir / "index.json", ZARV_TRY(compact(index)));
}

}  // namespace

util::Result<void> layout(const Store& store, const Image& image, const fs::path& target) {
    static std::atomic<unsigned> serial{0};
    // "dir/" names the folder "dir", beside which the temporary one is made.
    fs::path folder = target.has_filename() ? target : target.parent_path();
    fs::path parent = folder.parent_path();
    if (!parent.empty()) ZARV_TRY(util::create_dirs(parent, 0777));
    Scratch scratch{parent / fmt::format(".{}.{}-{}.part", folder.filename().string(), ::getpid(), serial++)};
    {
        std::error_code ec;
        fs::remove_all(scratch.path, ec);
    }
    ZARV_TRY(build(store, image, scratch.path));

    // Published whole: a rename, or an exchange with what the folder held, which then goes.
    if (::rename(scratch.path.c_str(), folder.c_str()) != 0) {
        if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR)
            return util::fail_errno(errno, folder.string());
        if (::renameat2(AT_FDCWD, scratch.path.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0)
            return {};  // the scratch name now holds the old content, removed on return
        // A file system that cannot exchange: the old folder goes first.
        if (errno != EINVAL && errno != ENOSYS) return util::fail_errno(errno, folder.string());
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec) return util::fail(util::sys_error(ec.value(), folder.string()));
        if (::rename(scratch.path.c_str(), folder.c_str()) != 0) return util::fail_errno(errno, folder.string());
    }
    scratch.keep = true;
    return {};
}

}  // namespace zarv::scan
