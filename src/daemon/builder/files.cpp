// The small archives and the configuration text put into the builder, and how a build body is
// recognised by its first bytes.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "daemon/builder/builder.hpp"
#include "image/reference.hpp"

namespace zarv::daemon::builder {

namespace {

// Builds the small inputs the builder is given, all in memory, and sorts build bodies by their
// leading bytes. mirror_registries feeds mirror_sections, whose text ends up in config_text; tar
// wraps the result and feed_of turns the archive into a stream. The octal helper zero-pads to the
// given digits and adds a NUL, so a field needs one byte more than its digits.
void octal(char* field, std::size_t digits, std::uint64_t value) {
    std::string text = fmt::format("{:0{}o}", value, digits);
    std::memcpy(field, text.data(), digits);
    field[digits] = '\0';
}

}  // namespace

// An entry without bytes is a folder. Names must fit in 100 bytes; anything past that is cut.
std::string tar(const std::vector<Entry>& entries, bool private_modes) {
    std::string out;
    std::uint64_t mtime = unix_now();
    for (const auto& [name, bytes] : entries) {
        char h[512] = {};
        std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
        // Seven octal digits plus the literal's own NUL fill the eight-byte field.
        std::memcpy(h + 100, private_modes ? (bytes ? "0000600" : "0000700") : (bytes ? "0000644" : "0000755"), 8);
        std::memcpy(h + 108, "0000000", 8);
        std::memcpy(h + 116, "0000000", 8);
        octal(h + 124, 11, bytes ? bytes->size() : 0);
        octal(h + 136, 11, mtime);
        h[156] = bytes ? '0' : '5';
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        // The tar checksum is taken with its own field read as eight spaces, so they go in before
        // the sum. The field then becomes six digits, a NUL and a space.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        octal(h + 148, 6, sum);
        h[155] = ' ';
        out.append(h, sizeof h);
        if (bytes) {
            out += *bytes;
            // Pads to a full 512-byte block: 700 bytes get 324 more. The outer modulo keeps an
            // exact multiple from gaining an extra block.
            out.append((512 - bytes->size() % 512) % 512, '\0');
        }
    }
    out.append(1024, '\0');
    return out;
}

// The mirrors text comes last because it opens TOML tables of its own; keys placed after it would
// belong to those.
std::string config_text(std::uint64_t limit, std::string_view mirrors) {
    return fmt::format(
        "# Written by Zarv each time its builder starts (Settings: the build cache's size).\n"
        "[worker.oci]\n"
        "  gc = true\n"
        "  maxUsedSpace = {}\n"
        "  reservedSpace = {}\n"
        "{}",
        limit, limit / 4, mirrors);
}

std::vector<std::string> mirror_registries(const std::vector<zarv_image::store::Image>& images) {
    std::vector<std::string> out{std::string(zarv_image::reference::HUB_REGISTRY)};
    for (const auto& image : images) {
        auto ref = zarv_image::reference::Reference::parse(image.name);
        if (!ref || zarv_image::reference::is_local(ref->registry)) continue;
        if (std::find(out.begin(), out.end(), ref->registry) == out.end()) out.push_back(ref->registry);
    }
    return out;
}

std::string mirror_sections(std::string_view host, std::string_view token, const std::vector<std::string>& registries) {
    std::string out;
    for (const auto& r : registries) out += fmt::format("[registry.\"{}\"]\n  mirrors = [\"{}/{}/{}\"]\n", r, host, token, r);
    // Marks the mirror's own host as plain HTTP, which BuildKit would not use by default.
    out += fmt::format("[registry.\"{}\"]\n  http = true\n", host);
    return out;
}

// The text and position are shared, so copies of the feed continue from one place instead of
// restarting. Ten bytes read through a four-byte buffer come as 4, 4 and 2, then the next feed
// takes over, or 0 ends it.
Feed feed_of(std::string bytes, Feed then) {
    auto held = std::make_shared<std::string>(std::move(bytes));
    auto pos = std::make_shared<std::size_t>(0);
    return [held, pos, then](std::span<char> buf) -> util::Result<std::size_t> {
        if (*pos < held->size()) {
            std::size_t n = std::min(buf.size(), held->size() - *pos);
            std::copy_n(held->data() + *pos, n, buf.data());
            *pos += n;
            return n;
        }
        return then ? then(buf) : util::Result<std::size_t>(0);
    };
}

BodyKind classify(std::string_view h) {
    auto starts = [&](std::string_view magic) { return h.size() >= magic.size() && h.starts_with(magic); };
    std::size_t n = h.size();
    if (n == 0) return BodyKind::tar;
    if (n == 1) return BodyKind::dockerfile;
    if (starts("\x1f\x8b")) return BodyKind::gzip;
    if (n == 2) return BodyKind::dockerfile;
    if (starts("BZh")) return BodyKind::bzip2;
    if (starts("\x28\xb5\x2f\xfd")) return BodyKind::zstd;
    // The explicit length keeps the final NUL, at which a plain literal would be cut.
    if (starts(std::string_view("\xfd\x37\x7a\x58\x5a\x00", 6))) return BodyKind::xz;
    // The marker occupies bytes 257 to 261, hence at least 262 bytes.
    if (n >= 262 && h.substr(257, 5) == "ustar") return BodyKind::tar;
    return BodyKind::dockerfile;
}

}  // namespace zarv::daemon::builder
