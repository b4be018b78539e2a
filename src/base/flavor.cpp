/*
 * Tells which build is running from the bundle identifier beside the executable and spells shared
 * names to match. The identifier becomes an optional suffix: none for release, empty for the plain
 * development build, text for other development builds. Name::get() passes that suffix to spell(),
 * which returns one of the two fixed spellings or builds a third with respell() and caches it.
 * Whatever can't be detected counts as release.
 */
#include "base/flavor.hpp"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace zarv::flavor {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> detect() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    // For Zarv.app/Contents/MacOS/zarv this gives Zarv.app/Contents, where Info.plist lies.
    fs::path contents = exe.parent_path().parent_path();
    if (contents.empty()) return std::nullopt;
    auto plist = util::read_file((contents / "Info.plist").string(), 1 << 20);
    if (!plist) return std::nullopt;
    auto id = bundle_id_of(*plist);
    if (!id) return std::nullopt;
    return from_bundle_id(*id);
}

}  // namespace

const std::optional<std::string>& flavor() {
    // Detection runs on the first call; later calls return the same value, so a flavour can't
    // change while the process runs.
    static const std::optional<std::string> value = detect();
    return value;
}

std::optional<std::string> bundle_id_of(std::string_view plist) {
    constexpr std::string_view key = "<key>CFBundleIdentifier</key>";
    std::size_t k = plist.find(key);
    if (k == std::string_view::npos) return std::nullopt;
    std::string_view rest = plist.substr(k + key.size());
    std::size_t open = rest.find("<string>");
    if (open == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(open + 8);
    // Stopping at the next opening tag keeps a value without its closing tag from running into the
    // following string.
    rest = rest.substr(0, rest.find("<string>"));
    std::string_view value = util::trim(rest.substr(0, rest.find("</string>")));
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> from_bundle_id(std::string_view id) {
    // This has to come before the suffix check, which would turn the same identifier into the
    // suffix "dev".
    if (id == BUNDLE_ID.dev) return std::string();
    constexpr std::string_view base = "dev.zarv.app.";
    if (!id.starts_with(base) || id.size() == base.size()) return std::nullopt;
    std::string_view suffix = id.substr(base.size());
    for (char c : suffix)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return std::string(suffix);
}

std::string respell(const Name& name, std::string_view suffix) {
    std::string_view dev = name.dev;
    if (suffix.empty()) return std::string(dev);
    // With the suffix "qa", "dev.zarv.app.dev" becomes "dev.zarv.app.qa"; below, "Zarv Dev"
    // becomes "Zarv Qa" and "zarv-dev-build" becomes "zarv-qa-build".
    if (dev.ends_with(".dev")) return fmt::format("{}.{}", dev.substr(0, dev.size() - 4), suffix);
    std::string cap(suffix);
    if (cap[0] >= 'a' && cap[0] <= 'z') cap[0] = static_cast<char>(cap[0] - 'a' + 'A');
    std::string out(dev);
    if (auto p = out.find(" Dev"); p != std::string::npos) out.replace(p, 4, " " + cap);
    if (auto p = out.find("-dev"); p != std::string::npos) out.replace(p, 4, "-" + std::string(suffix));
    return out;
}

std::string_view spell(const Name& name, const std::optional<std::string>& flavour) {
    if (!flavour) return name.release;
    if (flavour->empty()) return name.dev;
    // Spellings are handed out for the life of the process, so neither the cache nor its texts are freed.
    static std::mutex* mutex = new std::mutex;
    struct Entry {
        std::string dev, suffix;
        std::string* text;
    };
    // Entries hold pointers to their texts, so views handed out stay valid when the vector grows
    // and moves its entries.
    static auto* cache = new std::vector<Entry>;
    std::lock_guard lock(*mutex);
    for (const auto& e : *cache)
        if (e.dev == name.dev && e.suffix == *flavour) return *e.text;
    auto* text = new std::string(respell(name, *flavour));
    cache->push_back({std::string(name.dev), *flavour, text});
    return *text;
}

std::string_view Name::get() const { return spell(*this, flavor()); }

}  // namespace zarv::flavor
