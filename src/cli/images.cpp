// The raw image commands that need no registry: listing and removing stored images.
#include "cli/images.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "diag/crash.hpp"
#include "image/reference.hpp"
#include "image/store.hpp"

namespace zarv::images {

using zarv_image::reference::Reference;
using zarv_image::store::Store;

// Units are steps of 1000, not 1024: 999 gives "999 B" and 1500 gives "1.5 KB".
std::string human_size(std::uint64_t n) {
    if (n < 1000) return fmt::format("{} B", n);
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(n) / 1000.0;
    std::size_t unit = 0;
    // Stops at the last unit, so larger values keep growing in TB: 2,500 TB prints as "2500.0 TB".
    while (value >= 1000.0 && unit < 3) {
        value /= 1000.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

// Gives the first 12 characters after the "sha256:" prefix; a shorter digest comes back whole.
std::string short_digest(std::string_view digest) {
    if (digest.starts_with("sha256:")) digest.remove_prefix(7);
    return std::string(digest.substr(0, 12));
}

namespace {

std::string age(std::uint64_t now, std::uint64_t pulled_at) {
    // A pull time ahead of the clock counts as 0 seconds and reads "just now", where the unsigned
    // subtraction would wrap to a huge age. Divisions round down: 7199 seconds is "1 h ago".
    std::uint64_t secs = now > pulled_at ? now - pulled_at : 0;
    if (secs < 60) return "just now";
    if (secs < 3600) return fmt::format("{} min ago", secs / 60);
    if (secs < 86400) return fmt::format("{} h ago", secs / 3600);
    return fmt::format("{} days ago", secs / 86400);
}


std::string table(std::vector<zarv_image::store::Image> images, std::uint64_t now) {
    // The list is this function's own copy. A stable sort keeps images of the same name in the
    // order the store gave them.
    std::stable_sort(images.begin(), images.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    // Starts at the length of "IMAGE", so the heading fits when all names are shorter or there are
    // none.
    std::size_t width = 5;
    for (const auto& img : images) width = std::max(width, img.name.size());
    std::string out = fmt::format("{:<{}}  {:<12}  {:>9}  {:<7}  PULLED\n", "IMAGE", width, "DIGEST", "SIZE", "LAYERS");
    for (const auto& img : images)
        out += fmt::format("{:<{}}  {:<12}  {:>9}  {:>7}  {}\n", img.name, width, short_digest(img.digest),
                           human_size(img.size), img.layers.size(), age(now, img.pulled_at));
    return out;
}

util::Result<Store> open_store() {
    auto root = ZARV_TRY(paths::data_dir());
    return Store::open(root);
}

std::uint64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
    // A clock set before 1970 gives 0, since a negative count would turn into a huge unsigned one.
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

util::Result<void> list() {
    Store store = ZARV_TRY(open_store());
    auto images = ZARV_TRY(store.images());
    diag::out(table(std::move(images), now_seconds()));
    return {};
}

util::Result<void> remove(std::span<const std::string> args) {
    if (args.empty()) return util::fail(util::Kind::invalid_input, "usage: zarv raw rmi <image>...");
    Store store = ZARV_TRY(open_store());
    // Images are removed one by one, so a failure stops the loop but leaves the earlier ones
    // removed and reported.
    for (const auto& arg : args) {
        auto ref = Reference::parse(arg);
        // A parsed reference is looked up by its short name; text that does not parse is tried as
        // typed.
        std::string name = ref ? ref->short_name() : arg;
        auto removed = ZARV_TRY(store.remove_image(name));
        // An unknown name is not a store error: the store returns nothing, and the message shows
        // the argument as the user wrote it.
        if (!removed) return util::fail(util::Kind::not_found, fmt::format("no such image: {}", arg));
        diag::out(fmt::format("removed {} {}\n", removed->name, short_digest(removed->digest)));
    }
    return {};
}

}  // namespace zarv::images
