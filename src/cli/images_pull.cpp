// "zarv raw pull": one image from its registry into the store, without the daemon.
#include <atomic>
#include <chrono>
#include <fmt/format.h>

#include "base/paths.hpp"
#include "cli/images.hpp"
#include "diag/crash.hpp"
#include "image/cancel.hpp"
#include "image/reference.hpp"
#include "image/registry.hpp"
#include "image/store.hpp"

namespace zarv::images {

// Opens the store before the registry client is made, so a bad name or an unusable store fails
// with no network traffic. The pull reports through a callback, and the summary line is built from
// what that callback added up.
util::Result<void> pull(std::span<const std::string> args) {
    using namespace zarv_image;
    if (args.empty()) return util::fail(util::Kind::invalid_input, "usage: zarv raw pull <image>");
    auto ref = reference::Reference::parse(args[0]);
    if (!ref) return util::fail(util::Kind::invalid_input, ref.error().text());
    auto root = ZARV_TRY(paths::data_dir());
    auto store = ZARV_TRY(store::Store::open(root));

    auto started = std::chrono::steady_clock::now();
    auto client = registry::Client::make();
    std::atomic<std::uint64_t> downloaded{0};
    std::string name = ref->short_name();
    auto progress = [&](const registry::Progress& p) {
        if (auto* s = std::get_if<registry::Progress::Start>(&p.event)) {
            diag::err(fmt::format("{}: {} layers, {} ({} already here)\n", name, s->layers, human_size(s->bytes), s->already));
        } else if (auto* d = std::get_if<registry::Progress::LayerDone>(&p.event)) {
            // A layer already in the store is left out, so the total and the rate cover only bytes
            // that this pull fetched.
            if (!d->present) downloaded.fetch_add(d->bytes);
        }
    };
    // Nothing here cancels this object; pull_with takes one because other callers can stop a pull
    // half-way.
    cancel::Cancel never;
    auto image = client.pull_with(store, *ref, registry::Platform::host_linux(), progress, never);
    if (!image) return std::unexpected(image.error().to_util());

    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (secs < 0) secs = 0;
    std::uint64_t total = downloaded.load();
    std::string rate;
    // With nothing fetched or no measurable time there is no rate, which also keeps the division
    // away from zero. 50,000,000 bytes in 4 s give 12,500,000, shown as " (12.5 MB/s)".
    if (total > 0 && secs > 0) rate = fmt::format(" ({}/s)", human_size(static_cast<std::uint64_t>(total / secs)));
    diag::out(fmt::format("{} {} \u2014 downloaded {} in {:.2f} s{}\n", image->name, short_digest(image->digest),
                          human_size(total), secs, rate));
    return {};
}

}  // namespace zarv::images
