// Image load and save: `docker load` archives streamed into the store, `docker save` archives
// streamed out of it as chunks.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/api/api.hpp"
#include "daemon/api/images.hpp"
#include "daemon/http/http.hpp"
#include "image/archive.hpp"
#include "util/fd.hpp"

namespace zarv::daemon::api {

namespace {

using json = nlohmann::json;

// The tar block size: headers fill one block, contents are padded to a whole number of them, and
// two zero blocks end the archive.
constexpr std::size_t BLOCK = 512;

// Bytes that are not valid UTF-8 are replaced; the library's default would throw on them.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

util::Result<void> write_padding(SaveWriter& w, std::uint64_t size) {
    static const std::string zeros(BLOCK, '\0');
    // The outer remainder turns a full block of padding into none: 1000 bytes need 24, while 1024
    // need 0, not 512.
    std::size_t pad = (BLOCK - size % BLOCK) % BLOCK;
    if (pad) ZARV_TRY(w.write_all(std::string_view(zeros).substr(0, pad)));
    return {};
}

// One blob as one entry: exactly the size its header announces, or an error that ends the stream.
// A layer whose file does not hold the size its image records is damaged and fails the same way.
util::Result<void> write_blob(SaveWriter& w, const zarv_image::store::Store& store, std::string_view digest,
                              std::optional<std::uint64_t> recorded) {
    auto path = ZARV_TRY(store.blob_path(digest));
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return util::fail_errno(errno, fmt::format("open {}", path.string()));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return util::fail_errno(errno, fmt::format("stat {}", path.string()));
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Checked before the header is written, so a damaged layer adds no entry to the stream.
    // Configurations come without a recorded size and skip this test.
    if (recorded && *recorded != size)
        return util::fail(util::Kind::invalid_data,
                          fmt::format("blob {} holds {} bytes; its image records {}", digest, size, *recorded));
    auto hex = ZARV_TRY(zarv_image::store::digest_hex(digest));
    ZARV_TRY(w.write_all(tar_header("blobs/sha256/" + hex, size)));
    char buf[8192];
    std::uint64_t left = size;
    while (left > 0) {
        // Reading never asks for more than is left, so a file that grows meanwhile cannot push its
        // entry past the size in the header.
        ssize_t n = ::read(fd.get(), buf, std::min<std::uint64_t>(left, sizeof buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail_errno(errno, fmt::format("read {}", path.string()));
        }
        // The file shrank after its size was taken. The header is already written, so the stream
        // must fail rather than go on with a short entry.
        if (n == 0)
            return util::fail(util::Kind::unexpected_eof,
                              fmt::format("blob {} ended {} bytes short of its size", digest, left));
        ZARV_TRY(w.write_all(std::string_view(buf, static_cast<std::size_t>(n))));
        left -= static_cast<std::uint64_t>(n);
    }
    return write_padding(w, size);
}

// Only the part after the last slash is searched for a tag, so a registry port does not count:
// "localhost:5000/app" becomes "localhost:5000/app:latest". A name with "@" is left as it is.
std::string repo_tag(const std::string& name) {
    std::size_t slash = name.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    if (last.find(':') != std::string_view::npos || name.find('@') != std::string::npos) return name;
    return name + ":latest";
}

}  // namespace

std::string tar_header(std::string_view path, std::uint64_t size) {
    std::string h(BLOCK, '\0');
    // The name field holds 100 bytes. A blob's path needs 77: 13 for "blobs/sha256/" and 64 hex
    // digits.
    path.copy(h.data(), std::min<std::size_t>(path.size(), 100));
    // Writes len - 1 zero-padded digits and leaves the field's last byte as the NUL it was filled
    // with: mode 0644 in 8 bytes is "0000644" and a NUL.
    auto octal = [&](std::size_t off, std::size_t len, std::uint64_t value) {
        std::string digits = fmt::format("{:0{}o}", value, len - 1);
        digits.copy(h.data() + off, len - 1);
    };
    octal(100, 8, 0644);
    octal(136, 12, 0);
    // Eleven octal digits hold 33 bits, so 8589934591 is the largest size that fits as text.
    if (size < (std::uint64_t{1} << 33)) {
        octal(124, 12, size);
    } else {
        // GNU base-256: high bit of the first byte set, the value big-endian in the rest.
        h[124] = static_cast<char>(0x80);
        for (int i = 0; i < 8; ++i) h[124 + 11 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    h[156] = '0';
    // The literal is split so that the zeros of the version "00" are not read as part of the NUL's
    // octal escape.
    std::string_view("ustar\0" "00", 8).copy(h.data() + 257, 8);
    // The checksum is defined over the header with its own field as spaces, so this must come
    // after all other fields are set and before the sum.
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    // Bytes are added as unsigned; the 0x80 size marker must count as 128, not as a negative
    // number.
    for (unsigned char c : h) sum += c;
    std::string chk = fmt::format("{:06o}", sum);
    chk.copy(h.data() + 148, 6);
    h[154] = '\0';
    h[155] = ' ';
    return h;
}

// Collects small writes into large chunks. Data of CAPACITY bytes or more skips the buffer, which
// is by then empty, so the order of bytes is kept.
util::Result<void> SaveWriter::write_all(std::string_view data) {
    if (buf_.size() + data.size() > CAPACITY) ZARV_TRY(flush());
    if (data.size() < CAPACITY) {
        buf_.append(data);
        return {};
    }
    return http::chunk(out_, data);
}

util::Result<void> SaveWriter::flush() {
    // A chunk of length zero would mark the end of the chunked answer, so an empty buffer sends
    // nothing.
    if (buf_.empty()) return {};
    ZARV_TRY(http::chunk(out_, buf_));
    buf_.clear();
    return {};
}

// Nothing is sent until the archive has been loaded and the body drained, so a failed load can
// still be answered with an error status.
util::Result<Outcome> image_load(int out, const http::Request& r, engine::Engine& engine, http1::Reader& reader) {
    http::Body body(r.headers, reader);
    auto loaded = zarv_image::archive::load([&](std::span<char> buf) { return body.read(buf); }, engine.store());
    // An archive ends before its body may: what follows it is read and dropped, so that the
    // connection can serve the next request (or the answer says that it ends).
    bool whole = body.drain(http::DRAIN_LIMIT);
    if (!loaded) {
        auto refused = engine::Error::bad_request(loaded.error().text());
        return whole ? error(out, refused) : error_and_close(out, refused);
    }
    ZARV_TRY(http::head(out, 200, fmt::format("Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n{}",
                                              whole ? "" : http::CLOSE)));
    for (const auto& image : *loaded) {
        engine.emit_image("load", image.config_digest, image.name);
        std::string text = image.name.starts_with("sha256:") ? fmt::format("Loaded image ID: {}\n", image.name)
                                                              : fmt::format("Loaded image: {}\n", image.name);
        ZARV_TRY(http::chunk(out, dump(json{{"stream", text}}) + "\n"));
    }
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    // If the body was not read to its end, its remaining bytes would be taken for the next
    // request, so the connection closes.
    return whole ? Outcome::keep : Outcome::close;
}

util::Result<Outcome> image_save(engine::Engine& engine, const std::vector<std::string>& names, int out) {
    std::vector<zarv_image::store::Image> found;
    // All names are resolved before the head goes out: an unknown one gets a proper error answer,
    // which is impossible once status 200 is sent.
    for (const auto& name : names) {
        auto image = find_image(engine, name, fmt::format("No such image: {}", name));
        if (!image) {
            ZARV_TRY(error(out, image.error()));
            return Outcome::keep;
        }
        found.push_back(std::move(*image));
    }
    ZARV_TRY(http::head(out, 200, "Content-Type: application/x-tar\r\nTransfer-Encoding: chunked\r\n"));

    struct Group {
        // Points into `found`, which must not grow or move once the groups are built.
        const zarv_image::store::Image* first;
        std::vector<std::string> names;
    };
    std::vector<Group> groups;
    for (const auto& image : found) {
        // Names with the same configuration digest share one manifest entry that lists all their
        // tags. An image first met under a "sha256:" name starts with no tags.
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const Group& g) { return g.first->config_digest == image.config_digest; });
        if (it != groups.end()) it->names.push_back(image.name);
        else if (image.name.starts_with("sha256:")) groups.push_back({&image, {}});
        else groups.push_back({&image, {image.name}});
    }

    SaveWriter w(out);
    // Digests already in the archive; a layer used by several images is written once and named by
    // each of their manifest entries.
    std::vector<std::string> written;
    // Drops the seven characters of "sha256:", giving the same path that write_blob uses for the
    // entry.
    auto entry = [](std::string_view digest) { return fmt::format("blobs/sha256/{}", digest.substr(7)); };
    for (const auto& g : groups) {
        std::vector<std::pair<std::string, std::optional<std::uint64_t>>> blobs{{g.first->config_digest, {}}};
        for (const auto& l : g.first->layers) blobs.emplace_back(l.digest, l.size);
        for (const auto& [d, size] : blobs) {
            if (std::find(written.begin(), written.end(), d) != written.end()) continue;
            ZARV_TRY(write_blob(w, engine.store(), d, size));
            written.push_back(d);
        }
    }
    json manifest = json::array();
    for (const auto& g : groups) {
        json layers = json::array();
        for (const auto& l : g.first->layers) layers.push_back(entry(l.digest));
        json tags = json::array();
        for (const auto& n : g.names) tags.push_back(repo_tag(n));
        manifest.push_back({{"Config", entry(g.first->config_digest)}, {"Layers", layers}, {"RepoTags", tags}});
    }
    // Turned into text first because the tar header needs its exact length in bytes.
    std::string text = dump(manifest);
    ZARV_TRY(w.write_all(tar_header("manifest.json", text.size())));
    ZARV_TRY(w.write_all(text));
    ZARV_TRY(write_padding(w, text.size()));
    ZARV_TRY(w.write_all(std::string(2 * BLOCK, '\0')));
    // The writer does not flush itself when destroyed, so what is still buffered must go out here,
    // ahead of the zero-length chunk that ends the answer.
    ZARV_TRY(w.flush());
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    return Outcome::keep;
}

}  // namespace zarv::daemon::api
