// The container routes that need no handler module of their own: start, stop, restart, kill,
// pause, rename, remove; and the wait stream.
#include "daemon/api/api.hpp"
#include "daemon/http/http.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

using engine::Error;

// A signed decimal number that fits 64 bits, with one optional sign.
std::optional<std::int64_t> signed_number(std::string_view s) {
    // The sign is noted before it is cut off, since the range check and the result both need it.
    bool neg = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    // Only one sign is cut off, so "--5" still holds a "-" here and is refused, as are "" and a
    // lone "+".
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto v = util::parse_u64(s);
    // The negative side reaches one further: 9223372036854775808 is refused, but with a minus sign
    // it is the smallest 64-bit number and passes.
    if (!v || *v > static_cast<unsigned long long>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
    // The negation is done unsigned, because the magnitude of the smallest number does not fit the
    // signed type and negating it there would be undefined.
    return neg ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(*v)) : static_cast<std::int64_t>(*v);
}

util::Result<Outcome> done(int out, const engine::Result<void>& r) {
    if (!r) return error(out, r.error());
    ZARV_TRY(http::head(out, 204));
    return Outcome::keep;
}

}  // namespace

engine::Result<std::int64_t> stop_timeout(const http::Pairs& query, Engine& engine, std::string_view container) {
    // The first "t" alone counts. "t=abc&t=5" stops at "abc" and takes the container's own
    // timeout; "t=-1" gives 31536000 seconds, which is 365 days.
    for (const auto& [k, v] : query) {
        if (k != "t") continue;
        if (auto n = signed_number(v)) return *n < 0 ? std::int64_t(31536000) : *n;
        break;
    }
    return engine.stop_timeout(container);
}

util::Result<Outcome> container_start(const Call& c, const ContainerSteps& steps) {
    // The hook returns nothing, so it cannot refuse the start; the answer comes from start_inner
    // alone.
    if (steps.before_start) steps.before_start(*c.engine, c.id);
    return done(c.out, c.engine->start_inner(c.id, engine::StartBy::User));
}

util::Result<Outcome> container_stop(const Call& c) {
    auto t = stop_timeout(c.request.pairs, *c.engine, c.id);
    if (!t) return error(c.out, t.error());
    return done(c.out, c.engine->stop(c.id, *t));
}

util::Result<Outcome> container_restart(const Call& c, const ContainerSteps& steps) {
    Engine& engine = *c.engine;
    auto t = stop_timeout(c.request.pairs, engine, c.id);
    if (!t) return error(c.out, t.error());
    if (auto s = engine.stop(c.id, *t); !s) return error(c.out, s.error());
    // Stop, wait and start must keep this order, so that the hook and the start meet a container
    // that is no longer running. An error in the stop or the wait is answered at once and nothing
    // is started.
    if (auto w = engine.wait(c.id, "not-running"); !w) return error(c.out, w.error());
    if (steps.before_start) steps.before_start(engine, c.id);
    return done(c.out, engine.start_inner(c.id, engine::StartBy::User));
}

util::Result<Outcome> container_kill(const Call& c) {
    Engine& engine = *c.engine;
    // "signal=" with no value counts like a missing one: both send KILL.
    std::string text = c.request.query("signal").value_or("");
    auto sig = parse_signal(text.empty() ? "KILL" : text);
    if (!sig) return error(c.out, sig.error());
    // The kill and the wait below use the full id, so both mean the same container even if it is
    // renamed in between.
    auto full = engine.resolve(c.id);
    if (!full) return error(c.out, full.error());
    if (auto k = engine.kill(*full, *sig); !k) return error(c.out, k.error());
    // Signal 9 cannot be caught, so the container's end can be expected. A process may handle or
    // ignore other signals, and waiting for its end could be in vain.
    if (*sig == 9) {
        // The answer comes once the container is down, or after ten seconds at most.
        engine.await_down(*full, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
    // The stop that a kill marks, and the exit it waited for, are on disk before the answer.
    engine.save();
    return done(c.out, {});
}

util::Result<Outcome> container_pause(const Call& c) { return done(c.out, c.engine->pause(c.id, true)); }

util::Result<Outcome> container_unpause(const Call& c) { return done(c.out, c.engine->pause(c.id, false)); }

util::Result<Outcome> container_rename(const Call& c) {
    return done(c.out, c.engine->rename(c.id, c.request.query("name").value_or("")));
}

util::Result<Outcome> container_remove(const Call& c) {
    return done(c.out, c.engine->remove(c.id, c.request.flag("force"), c.request.flag("v")));
}

util::Result<Outcome> wait(int out, const http::Request& r, Engine& engine, std::string_view id) {
    auto full = engine.resolve(id);
    // An unknown container has to be answered before the head below, which fixes the status at
    // 200.
    if (!full) return error(out, full.error());
    // The head goes out at once: the client knows the wait is on before the container stops.
    ZARV_TRY(http::head(out, 200, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
    std::string condition = r.query("condition").value_or("not-running");
    // An unknown condition is not an error; it waits as "not-running" does.
    if (condition != "next-exit" && condition != "removed") condition = "not-running";
    auto code = engine.wait(*full, condition);
    nlohmann::json answer{{"Error", nullptr}, {"StatusCode", code ? *code : 0}};
    ZARV_TRY(http::chunk(out, answer.dump() + "\n"));
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    return Outcome::keep;
}

engine::Result<nlohmann::json> resize(const http::Pairs& query, Engine& engine, std::string_view id) {
    // Gives 0 for a size that is missing, not a number or above 65535. Without the range check,
    // 70000 would be cut to 4464.
    auto size = [&](std::string_view key) -> std::uint16_t {
        for (const auto& [k, v] : query) {
            if (k != key) continue;
            auto n = util::parse_u64(v);
            return n && *n <= 65535 ? static_cast<std::uint16_t>(*n) : 0;
        }
        return 0;
    };
    std::uint16_t h = size("h"), w = size("w");
    // Without two usable sizes nothing is resized, and the request still succeeds with an empty
    // object.
    if (h == 0 || w == 0) return nlohmann::json::object();
    // The id may name an exec or a container. An exec is looked for first and resized over the VM
    // link; any other id goes to the engine as a container.
    bool is_exec = engine.with_exec(id, [](engine::Exec&) { return true; }).value_or(false);
    if (is_exec) {
        auto link = engine.vm();
        if (!link) return engine::fail(Error(link.error()));
        if (auto sent = (*link)->resize(id, h, w); !sent) return engine::fail(Error(sent.error()));
        return nlohmann::json::object();
    }
    if (auto done = engine.resize(id, h, w); !done) return engine::fail(done.error());
    return nlohmann::json::object();
}

}  // namespace zarv::daemon::api
