// Emptying BuildKit's build cache, and interrupting a running classic build by its id.
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "daemon/builder/builder.hpp"
#include "daemon/filters/filters.hpp"
#include "util/text.hpp"

namespace zarv::daemon::builder {

namespace {

using engine::Error;

// Translates a prune request into buildctl arguments, runs them in the builder and sums up what
// was deleted; it also interrupts a running build by id. prune checks the request through
// prune_args first, then makes sure the builder runs, and hands the output to parse_prune. cancel
// works on the shared CANCELLABLE list under its mutex and signals the process only after
// releasing it. The names below are the filters a prune request may use.
constexpr std::array<std::string_view, 9> ALLOWED{"until", "unused-for", "id",     "parent", "type",
                                                  "description", "inuse",     "shared", "private"};

const std::string* first(const http::Pairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return &v;
    return nullptr;
}

// Absent, unreadable and zero sizes all give nullopt, so none of them adds a flag.
std::optional<std::uint64_t> size_of(const http::Pairs& pairs, std::string_view key) {
    const std::string* v = first(pairs, key);
    if (!v) return std::nullopt;
    auto n = util::parse_u64(*v);
    if (!n || *n == 0) return std::nullopt;
    return *n;
}

// A check of shape, not a full parse: digits, dots and the letters h, m and s, ending in a letter.
// "24h" and "1h30m" pass; "24" and "h" do not.
bool is_duration(std::string_view v) {
    if (v.size() < 2) return false;
    char last = v.back();
    if (last != 'h' && last != 'm' && last != 's') return false;
    for (char c : v)
        if (!(c >= '0' && c <= '9') && c != '.' && c != 'h' && c != 'm' && c != 's') return false;
    return true;
}

}  // namespace

// Writes the shortest exact decimal without an exponent: 1500000 gives "1.5" and 20000000 gives
// "20". The text has no NUL, so its end comes from r.ptr.
std::string megabytes(std::uint64_t bytes) {
    double mb = static_cast<double>(bytes) / 1000000.0;
    std::array<char, 400> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), mb, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
}

engine::Result<std::vector<std::string>> prune_args(const http::Pairs& pairs) {
    auto parsed = api::filters(pairs, ALLOWED);
    if (!parsed) return engine::fail(Error::bad_request(parsed.error().message));
    const filters::Filters& f = *parsed;

    std::vector<std::string> args{"buildctl", "prune", "--format", "{{json .}}"};
    // Only these three spellings switch it on; other values are ignored.
    if (const std::string* all = first(pairs, "all"); all && (*all == "true" || *all == "True" || *all == "1"))
        args.emplace_back("--all");

    // Two request keys map to --keep-storage, and the order of the table decides between them.
    // With keep-storage=5000000 and max-used-space=9000000 only "--keep-storage 5" is passed.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> sizes{{
        {"keep-storage", "--keep-storage"},
        {"max-used-space", "--keep-storage"},
        {"reserved-space", "--keep-storage-min"},
        {"min-free-space", "--free-storage"},
    }};
    std::vector<std::string_view> added;
    for (auto [key, flag] : sizes) {
        if (std::find(added.begin(), added.end(), flag) != added.end()) continue;
        auto n = size_of(pairs, key);
        // A flag is marked as added only after a usable size, so keep-storage=0 still lets
        // max-used-space supply the value.
        if (!n) continue;
        added.push_back(flag);
        args.emplace_back(flag);
        args.push_back(megabytes(*n));
    }

    for (std::string_view key : {"until", "unused-for"}) {
        const auto* values = f.values(key);
        if (!values || values->empty()) continue;
        // Only the first value of each key is checked and used.
        if (!is_duration(values->front()))
            return engine::fail(Error::bad_request(fmt::format("{}: give a duration such as 24h", key)));
        args.emplace_back("--keep-duration");
        args.push_back(values->front());
    }

    // Each prefix holds BuildKit's field name and operator: the id is matched as a pattern, the
    // others must be equal. A type of "regular" becomes "type==regular".
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> prefixed{{
        {"id", "id~="},
        {"parent", "parents=="},
        {"type", "type=="},
        {"description", "description=="},
    }};
    for (auto [key, prefix] : prefixed)
        if (const auto* values = f.values(key))
            for (const auto& v : *values) {
                args.emplace_back("--filter");
                args.push_back(fmt::format("{}{}", prefix, v));
            }

    for (std::string_view key : {"inuse", "shared", "private"}) {
        const auto* values = f.values(key);
        if (!values || values->empty()) continue;
        // On when the first value is "1" or "true", or when some value is empty, as with a filter
        // given by name alone. The bare name is then passed as the filter.
        bool on = values->front() == "1" || values->front() == "true" ||
                  std::any_of(values->begin(), values->end(), [](const std::string& v) { return v.empty(); });
        if (on) {
            args.emplace_back("--filter");
            args.emplace_back(key);
        }
    }
    return args;
}

// Reads one JSON object per line and skips everything else. Ids and sizes are collected
// independently, so an entry lacking one still counts for the other; sizes 100 and 50 total 150.
std::pair<std::vector<std::string>, std::uint64_t> parse_prune(std::string_view output) {
    std::vector<std::string> ids;
    std::uint64_t total = 0;
    for (std::string_view line : util::lines(output)) {
        if (!line.starts_with('{')) continue;
        // With exceptions turned off, broken JSON gives a discarded value, which the object check
        // below skips.
        nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
        if (!v.is_object()) continue;
        if (auto id = v.find("ID"); id != v.end() && id->is_string()) ids.push_back(id->get<std::string>());
        if (auto size = v.find("Size"); size != v.end()) {
            if (size->is_number_unsigned())
                total += size->get<std::uint64_t>();
            else if (size->is_number_integer() && size->get<std::int64_t>() >= 0)
                total += static_cast<std::uint64_t>(size->get<std::int64_t>());
        }
    }
    return {ids, total};
}

engine::Result<nlohmann::json> prune(const http::Pairs& pairs, engine::Engine& engine) {
    // Done before looking for the builder, so a bad filter is refused even when there is none.
    auto args = ZARV_TRY(prune_args(pairs));
    // Without a builder the answer is an empty result; one is not created just to be emptied.
    if (!find(engine)) return nlohmann::json{{"CachesDeleted", nlohmann::json::array()}, {"SpaceReclaimed", 0}};
    Busy busy;
    std::string id = ZARV_TRY(ensure_running(engine, [](std::string_view) {}));
    engine::Captured run = ZARV_TRY(engine.exec_capture(id, args));
    if (run.exit_code == 0) {
        auto [ids, total] = parse_prune(util::lossy_utf8(run.output));
        return nlohmann::json{{"CachesDeleted", ids}, {"SpaceReclaimed", total}};
    }
    // The last non-blank output line becomes the message, without its leading "error: " (7
    // characters). The fixed text stays when there was no output.
    std::string_view msg = "buildctl prune failed";
    for (std::string_view line : util::lines(run.output))
        if (!util::trim(line).empty()) msg = line;
    while (msg.starts_with("error: ")) msg.remove_prefix(7);
    return engine::fail(util::Error{util::Kind::other, 0, std::string(msg)});
}

// The answer is JSON null whether or not a build with that id was found.
nlohmann::json cancel(const http::Pairs& pairs, engine::Engine& engine) {
    const std::string* id = first(pairs, "id");
    if (!id || id->empty()) return nullptr;
    std::optional<Cancellable> entry;
    {
        std::lock_guard hold(CANCELLABLE.mu);
        for (auto& e : CANCELLABLE.entries)
            if (e.build_id == *id) {
                // The build then ends as cancelled, whatever BuildKit prints when interrupted.
                e.cancelled = true;
                // Copied out so that the exec below runs without holding the mutex.
                entry = e;
                break;
            }
    }
    // With -f, pkill matches the pattern against full command lines. The result is ignored, as the
    // build may already have ended.
    if (entry) (void)engine.exec_capture(entry->container_id, {"pkill", "-INT", "-f", entry->pattern});
    return nullptr;
}

}  // namespace zarv::daemon::builder
