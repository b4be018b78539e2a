// The builder's two settings (cache size, idle pause) in builder.json, the "/zarv/builder"
// endpoints, and the watcher that pauses an idle builder.
#include <sys/statvfs.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "daemon/builder/builder.hpp"
#include "diag/log.hpp"
#include "util/file.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::builder {

namespace {

using engine::Error;

// Decides how large the build cache may grow and when an unused builder is paused. Values come
// from the environment first, then builder.json, then a default; the file is read anew at each
// use, so set_settings takes effect without a restart of the daemon. watch runs idle_pass every 15
// seconds, which uses the shared LAST_USE time to measure idleness, with 0 meaning that no period
// is being counted. Pausing happens under ENSURE, so it cannot overlap with ensure_running's start
// or resume.
constexpr std::uint64_t GIB = 1ULL << 30;
constexpr std::uint64_t MAX_CACHE_GB = 100000;
// Seven days in seconds.
constexpr std::uint64_t MAX_IDLE_SECS = 604800;
constexpr std::uint64_t DEFAULT_IDLE_SECS = 300;

// A JSON number that holds a whole number of 0 or more.
std::optional<std::uint64_t> whole(const nlohmann::json& v) {
    // Tested first because the JSON library also reports unsigned numbers as integers, and large
    // ones would not fit the int64 read below.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
        return std::nullopt;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The bound is 2 to the 64th and comes before the cast, since casting a larger double is
        // undefined. 5.0 gives 5; 5.5 gives nothing.
        if (d >= 0 && d < 18446744073709551616.0 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
            return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> member(const nlohmann::json& settings, const char* key) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find(key);
    return it == settings.end() ? std::nullopt : whole(*it);
}

// A variable that does not hold a number counts as unset.
std::optional<std::uint64_t> env_number(const char* name) {
    auto v = util::env(name);
    return v ? util::parse_u64(*v) : std::nullopt;
}

// Stops at the largest value instead of wrapping: 20 gives 21474836480, and anything above
// 17179869183 gives the maximum.
std::uint64_t saturating_gib(std::uint64_t gb) {
    return gb > std::numeric_limits<std::uint64_t>::max() / GIB ? std::numeric_limits<std::uint64_t>::max()
                                                                : gb * GIB;
}

}  // namespace

util::Result<std::filesystem::path> settings_path() { return ZARV_TRY(paths::state_dir()) / "builder.json"; }

// A missing, unreadable or malformed file gives JSON null, so callers fall back to their defaults.
nlohmann::json settings() {
    auto path = settings_path();
    if (!path) return nullptr;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return nullptr;
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json v = nlohmann::json::parse(ss.str(), nullptr, false);
    return v.is_discarded() ? nlohmann::json() : v;
}

// A tenth of the disk, kept between 1 and 20 GiB: 100 GiB gives 10, 5 GiB gives 1, 500 GiB gives
// 20. A size of 0 means unknown and gives 20.
std::uint64_t default_limit(std::uint64_t disk) {
    if (disk == 0) return 20 * GIB;
    return std::clamp<std::uint64_t>(disk / 10, GIB, 20 * GIB);
}

std::uint64_t disk_total() {
    auto dir = paths::state_dir();
    if (!dir) return 0;
    struct statvfs st{};
    if (::statvfs(dir->c_str(), &st) != 0) return 0;
    // f_blocks is counted in units of f_frsize. The product is checked for overflow before it is
    // computed.
    std::uint64_t blocks = st.f_blocks, frsize = st.f_frsize;
    if (frsize != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / frsize)
        return std::numeric_limits<std::uint64_t>::max();
    return blocks * frsize;
}

std::uint64_t cache_limit() {
    std::optional<std::uint64_t> n = env_number("ZARV_BUILD_CACHE_GB");
    if (!n) n = member(settings(), "cache_gb");
    // Zero means the default. A zero from the environment also hides the file's value, because the
    // file is read only when the variable gives no number.
    if (n && *n != 0) return saturating_gib(*n);
    return default_limit(disk_total());
}

// Unlike the cache size, 0 is kept as a real value here: idle_pass then never pauses the builder.
std::uint64_t idle_secs() {
    if (auto n = env_number("ZARV_BUILDER_IDLE_SECS")) return *n;
    return member(settings(), "idle_secs").value_or(DEFAULT_IDLE_SECS);
}

nlohmann::json settings_report(engine::Engine& engine) {
    nlohmann::json s = settings();
    nlohmann::json cache_gb;
    if (s.is_object() && s.contains("cache_gb")) cache_gb = s["cache_gb"];
    std::string state = "none";
    if (auto b = find(engine)) {
        switch (b->second) {
            case engine::Status::Created: state = "created"; break;
            case engine::Status::Running: state = "running"; break;
            case engine::Status::Exited: state = "exited"; break;
        }
    }
    return {
        {"cache_gb", cache_gb},
        {"cache_limit", cache_limit()},
        {"container", container_name()},
        {"default_cache_gb", default_limit(disk_total()) / GIB},
        {"idle_secs", idle_secs()},
        {"image", IMAGE},
        {"overridden", util::env("ZARV_BUILD_CACHE_GB").has_value() || util::env("ZARV_BUILDER_IDLE_SECS").has_value()},
        {"state", state},
        {"volume", volume_name()},
    };
}

// Merges the given keys into the stored ones and writes only after all checks pass, so a refused
// request changes nothing on disk.
engine::Result<void> set_settings(std::string_view body) {
    auto parsed = util::json_reader::parse(body);
    if (!parsed) return engine::fail(Error::bad_request(fmt::format("invalid JSON: {}", parsed.error().text())));
    nlohmann::json doc = std::move(*parsed);
    nlohmann::json s = settings();
    if (!s.is_object()) s = nlohmann::json::object();
    if (doc.is_object()) {
        if (auto it = doc.find("cache_gb"); it != doc.end()) {
            if (it->is_null()) {
                s["cache_gb"] = nullptr;
            } else {
                auto n = whole(*it);
                if (!n || *n > MAX_CACHE_GB || it->is_boolean())
                    return engine::fail(Error::bad_request("cache_gb must be a whole number of GB"));
                // Zero is stored as null, just as an explicit null is, and both select the default
                // size.
                s["cache_gb"] = *n == 0 ? nlohmann::json() : nlohmann::json(*n);
            }
        }
        // Null leaves the stored idle time as it is, whereas for cache_gb it clears the value.
        if (auto it = doc.find("idle_secs"); it != doc.end() && !it->is_null()) {
            auto n = whole(*it);
            if (!n || *n > MAX_IDLE_SECS) return engine::fail(Error::bad_request("idle_secs must be 0 to 604800"));
            s["idle_secs"] = *n;
        }
    }
    auto path = ZARV_TRY(settings_path());
    ZARV_TRY(util::write_atomic(path, s.dump()));
    return {};
}

void idle_pass(engine::Engine& engine) {
    std::uint64_t idle = idle_secs();
    auto b = find(engine);
    if (!b || b->second != engine::Status::Running || engine.is_paused(b->first)) {
        LAST_USE.store(0);
        return;
    }
    const std::string& id = b->first;
    std::uint64_t now = unix_now();
    if (idle == 0 || BUILDS.load() > 0 || engine.running_execs(id) > 0) {
        LAST_USE.store(now);
        return;
    }
    std::uint64_t mark = LAST_USE.load();
    // The first pass that finds the builder quiet only starts the count, so it gets a full idle
    // period.
    if (mark == 0) {
        LAST_USE.store(now);
        return;
    }
    // A clock set back counts as no idle time, rather than wrapping to a huge number. With idle
    // 300 and mark 1000, the pause is considered from 1300 on.
    if ((now > mark ? now - mark : 0) < idle) return;

    std::lock_guard hold(ENSURE);
    // Waiting for ENSURE can take a while, so activity is checked again before pausing.
    if (BUILDS.load() > 0 || engine.running_execs(id) > 0) return;
    if (diag::enabled(diag::Level::info)) diag::info("builder idle, pausing it", {{"secs", std::to_string(idle)}});
    engine::Result<void> r = engine.pause(id, true);
    // An exec may begin between the check and the pause and would be frozen with the builder. The
    // pause is then undone and logged as a conflict, or as the resume's own error if that fails.
    if (r && engine.running_execs(id) > 0) {
        r = engine.pause(id, false);
        if (r) r = engine::fail(Error::conflict("an exec started in it"));
    }
    if (!r) diag::warn("builder did not pause", {{"error", r.error().debug()}});
    // Cleared even after a failure, so the next attempt comes after a new idle period and not at
    // the next pass.
    LAST_USE.store(0);
}

void watch(std::shared_ptr<engine::Engine> engine) {
    std::weak_ptr<engine::Engine> weak = engine;
    // The thread keeps only a weak reference, so it does not hold the engine alive.
    engine.reset();
    (void)util::spawn_detached("zarv-builder-idle", [weak] {
        for (;;) {
            // sleep_for resumes by itself after a signal.
            std::this_thread::sleep_for(std::chrono::seconds(15));
            // The strong reference lasts for one pass and is gone before the next sleep. Once the
            // engine is destroyed, the thread ends at its next wake-up.
            auto strong = weak.lock();
            if (!strong) return;
            idle_pass(*strong);
        }
    });
}

}  // namespace zarv::daemon::builder
