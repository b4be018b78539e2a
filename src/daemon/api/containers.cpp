// The container routes that need no handler module of their own: start, stop, restart, kill,
// pause, rename, remove; and the wait stream.
#include "daemon/api/api.hpp"
#include "daemon/builder/builder.hpp"
#include "daemon/http/http.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

using engine::Error;

// A signed decimal number that fits 64 bits, with one optional sign.
std::optional<std::int64_t> signed_number(std::string_view s) {
    bool neg = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto v = util::parse_u64(s);
    if (!v || *v > static_cast<unsigned long long>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
    return neg ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(*v)) : static_cast<std::int64_t>(*v);
}

util::Result<Outcome> done(int out, const engine::Result<void>& r) {
    if (!r) return error(out, r.error());
    ZARV_TRY(http::head(out, 204));
    return Outcome::keep;
}

}  // namespace

engine::Result<std::int64_t> stop_timeout(const http::Pairs& query, Engine& engine, std::string_view container) {
    for (const auto& [k, v] : query) {
        if (k != "t") continue;
        if (auto n = signed_number(v)) return *n < 0 ? std::int64_t(31536000) : *n;
        break;
    }
    return engine.stop_timeout(container);
}

util::Result<Outcome> lifecycle(const Match& m, const http::Request& r, Engine& engine, int out) {
    using engine::StartBy;
    switch (m.route) {
        case Route::start:
            builder::before_start(engine, m.id);
            return done(out, engine.start_inner(m.id, StartBy::User));
        case Route::stop: {
            auto t = stop_timeout(r.pairs, engine, m.id);
            if (!t) return error(out, t.error());
            return done(out, engine.stop(m.id, *t));
        }
        case Route::restart: {
            auto t = stop_timeout(r.pairs, engine, m.id);
            if (!t) return error(out, t.error());
            if (auto s = engine.stop(m.id, *t); !s) return error(out, s.error());
            if (auto w = engine.wait(m.id, "not-running"); !w) return error(out, w.error());
            builder::before_start(engine, m.id);
            return done(out, engine.start_inner(m.id, StartBy::User));
        }
        case Route::kill: {
            std::string text = r.query("signal").value_or("");
            auto sig = parse_signal(text.empty() ? "KILL" : text);
            if (!sig) return error(out, sig.error());
            auto full = engine.resolve(m.id);
            if (!full) return error(out, full.error());
            if (auto k = engine.kill(*full, *sig); !k) return error(out, k.error());
            if (*sig == 9) {
                // The answer comes once the container is down, or after ten seconds at most.
                engine.await_down(*full, std::chrono::steady_clock::now() + std::chrono::seconds(10));
            }
            return done(out, {});
        }
        case Route::pause: return done(out, engine.pause(m.id, true));
        case Route::unpause: return done(out, engine.pause(m.id, false));
        case Route::rename: return done(out, engine.rename(m.id, r.query("name").value_or("")));
        case Route::remove: return done(out, engine.remove(m.id, r.flag("force"), r.flag("v")));
        default: return unsupported(r, out);
    }
}

util::Result<Outcome> wait(int out, const http::Request& r, Engine& engine, std::string_view id) {
    auto full = engine.resolve(id);
    if (!full) return error(out, full.error());
    // The head goes out at once: the client knows the wait is on before the container stops.
    ZARV_TRY(http::head(out, 200, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
    std::string condition = r.query("condition").value_or("not-running");
    if (condition != "next-exit" && condition != "removed") condition = "not-running";
    auto code = engine.wait(*full, condition);
    nlohmann::json answer{{"Error", nullptr}, {"StatusCode", code ? *code : 0}};
    ZARV_TRY(http::chunk(out, answer.dump() + "\n"));
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    return Outcome::keep;
}

engine::Result<nlohmann::json> resize(const http::Pairs& query, Engine& engine, std::string_view id) {
    auto size = [&](std::string_view key) -> std::uint16_t {
        for (const auto& [k, v] : query) {
            if (k != key) continue;
            auto n = util::parse_u64(v);
            return n && *n <= 65535 ? static_cast<std::uint16_t>(*n) : 0;
        }
        return 0;
    };
    std::uint16_t h = size("h"), w = size("w");
    if (h == 0 || w == 0) return nlohmann::json::object();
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
