// Lookups: containers by id, name or unique id prefix; images by reference or id; random ids.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "daemon/engine/engine.hpp"
#include "diag/log.hpp"
#include "image/reference.hpp"

namespace zarv::daemon::engine {

// Tries an exact id, then an exact name, then an id prefix. A container named "ab" is therefore
// found by "ab" even if other ids begin with it. Leading slashes are dropped, so "/web" and "web"
// are the same. The caller must hold the state lock.
Result<std::string> resolve(const State& state, std::string_view reference) {
    while (reference.starts_with('/')) reference.remove_prefix(1);
    auto missing = [&] { return fail(Error::not_found(fmt::format("No such container: {}", reference))); };
    if (state.containers.empty()) return missing();
    if (auto it = state.containers.find(std::string(reference)); it != state.containers.end()) return it->first;
    for (const auto& [id, c] : state.containers)
        if (c.name == reference) return id;
    // Every id starts with the empty string, so without this check "/" would resolve to the
    // container whenever just one exists.
    if (reference.empty()) return missing();
    const std::string* candidate = nullptr;
    for (const auto& [id, c] : state.containers) {
        if (!id.starts_with(reference)) continue;
        // An ambiguous prefix is an error instead of a pick by table order, as callers stop or
        // change what they get back.
        if (candidate) return fail(Error::not_found(fmt::format("multiple containers match {}", reference)));
        candidate = &id;
    }
    if (candidate) return *candidate;
    return missing();
}

// Takes the state lock itself, so code that already holds it calls the free function instead. The
// id is a copy; its container may be gone by the time it is used.
Result<std::string> Engine::resolve(std::string_view reference) {
    auto st = lock();
    return engine::resolve(*st, reference);
}

// The first image in the store's order that passes any of the tests wins, so an early match by id
// prefix beats a later match by name. No match is an empty optional, while an unreadable store is
// an error.
util::Result<std::optional<zarv_image::store::Image>> Engine::image(std::string_view reference) const {
    auto images = ZARV_TRY(store_.images());
    auto parsed = zarv_image::reference::Reference::parse(reference);
    // Text that doesn't parse as a reference is compared as it stands, which still lets a digest
    // through to the tests below.
    std::string wanted = parsed ? parsed->short_name() : std::string(reference);
    for (const auto& img : images) {
        if (img.name == wanted || img.name == reference) return img;
        if (parsed && img.matches(*parsed)) return img;
        if (img.config_digest == reference) return img;
        // Accepts a digest prefix written without "sha256:", whose 7 characters are skipped. At
        // least 12 characters are required, so a short word of hex letters isn't taken for an id.
        if (img.config_digest.starts_with("sha256:") && reference.size() >= 12 &&
            std::string_view(img.config_digest).substr(7).starts_with(reference))
            return img;
    }
    return std::optional<zarv_image::store::Image>();
}

// Random values come only from the kernel's source; an id made from anything guessable would be
// worse than stopping, so a source that keeps failing ends the process.
std::string random_hex(std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t got = 0;
    int failures = 0;
    // The kernel may hand over fewer bytes than asked for, so each round continues at the first
    // unfilled byte.
    while (got < n) {
        ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        // An interrupted call is repeated without counting as a failure.
        if (r < 0 && errno == EINTR) continue;
        // Failures add up over the whole call, and successes in between don't reset them; the
        // 101st ends the process.
        if (++failures > 100) {
            diag::error("no random source", {{"error", std::to_string(errno)}});
            std::abort();
        }
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    // The unsigned type keeps the shift from giving a negative index. Byte 0xAF becomes "af", so n
    // bytes give 2n digits.
    for (unsigned char b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

// Keeps the exit code available after the container has left the table. Only the newest 1024
// entries stay, and the oldest go first. The caller must hold the state lock.
void note_removed(State& state, std::string_view id, std::int32_t exit_code) {
    state.health.erase(std::string(id));
    state.removed.emplace_back(std::string(id), exit_code);
    while (state.removed.size() > 1024) state.removed.pop_front();
}

// Labels are copied first, so a label called "name" or "image" is overwritten by the container's
// real value.
nlohmann::json container_attrs(const Container& c) {
    nlohmann::json a = c.spec->labels.is_object() ? c.spec->labels : nlohmann::json::object();
    a["name"] = c.name;
    a["image"] = c.spec->image;
    return a;
}

// Looks at the status alone, so a paused container whose status is Running still counts. An
// unknown id gives false.
bool Engine::is_running(std::string_view id) {
    auto st = lock();
    auto it = st->containers.find(std::string(id));
    return it != st->containers.end() && it->second.status == Status::Running;
}

bool Engine::is_paused(std::string_view id) {
    auto st = lock();
    auto it = st->containers.find(std::string(id));
    return it != st->containers.end() && it->second.paused;
}

// Only sets the flag; stopping the container is up to the caller.
void Engine::mark_stopped(std::string_view id) {
    auto st = lock();
    if (auto it = st->containers.find(std::string(id)); it != st->containers.end()) it->second.stopped_by_user = true;
}

// The sleeper calls this again after pausing a builder, to catch an exec that began in the
// meantime.
std::size_t Engine::running_execs(std::string_view container_id) {
    auto st = lock();
    std::size_t n = 0;
    for (const auto& [id, e] : st->execs)
        if (e.container_id == container_id && e.running) ++n;
    return n;
}

void Engine::forget_exec(std::string_view exec_id) {
    auto st = lock();
    st->execs.erase(std::string(exec_id));
}

}  // namespace zarv::daemon::engine
