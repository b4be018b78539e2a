// POST /containers/{id}/update and POST /containers/prune.
#include <array>
#include <charconv>

#include "daemon/api/api.hpp"
#include "daemon/ops/ops.hpp"

namespace zarv::daemon::ops {

using engine::Error;
using engine::fail;
using nlohmann::json;
using api::member;

namespace {

// Changes a container's limits and restart policy, and removes containers that are not running.
// update() checks the whole request before it changes anything, stores the result in the engine,
// saves it, and then tells the guest if the container is running. container_prune() parses the
// filters, lets prune_candidates() choose ids from a copy of the container list, and removes them
// one by one.
constexpr std::array<std::string_view, 3> PRUNE_KEYS{"label", "label!", "until"};


bool known_policy(std::string_view p) { return p == "no" || p == "always" || p == "on-failure" || p == "unless-stopped"; }

// An "until" value: a time in seconds since the epoch, or digits and one of s, m, h.
bool until_selects(std::string_view v, std::int64_t created, std::int64_t now) {
    // The number must use up the whole text to count as a time. For "10m" parsing stops at the
    // "m", so the value falls through to the duration form below.
    double t = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
    if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) return static_cast<double>(created) < t;
    if (v.size() < 2) return false;
    char unit = v.back();
    std::int64_t mult = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
    if (!mult) return false;
    std::int64_t n = 0;
    for (char c : v.substr(0, v.size() - 1)) {
        if (c < '0' || c > '9') return false;
        if (n > INT64_MAX / 10 / mult) return false;
        n = n * 10 + (c - '0');
    }
    // Selects containers at least that old: with "10m", one created at 1000 is selected from 1600
    // on, as 600 >= 10 * 60.
    return now - created >= n * mult;
}

}  // namespace

JsonResult update(std::string_view body_bytes, engine::Engine& e, std::string_view id) {
    json doc = ZARV_TRY(api::json_body(body_bytes));
    engine::Limits current;
    std::string full;
    bool auto_remove = false;
    {
        // Only the needed fields are taken out of the container; the current limits are the base
        // that limits_from() gets along with the request.
        auto c = ZARV_TRY(e.container(id));
        full = std::move(c.id);
        current = c.spec.limits;
        auto_remove = c.spec.auto_remove;
    }
    if (auto why = api::memory_refusal(doc)) return fail(Error::bad_request(*why));
    engine::Limits limits = api::limits_from(doc, current);
    std::optional<engine::RestartPolicy> policy;
    const json& rp = member(doc, "RestartPolicy");
    // A missing or empty name leaves policy unset, so set_limits() is told of no new policy.
    if (const json& name = member(rp, "Name"); name.is_string() && !name.get<std::string>().empty()) {
        policy = engine::RestartPolicy{name.get<std::string>(), 0};
        if (auto n = api::non_negative(member(rp, "MaximumRetryCount"))) policy->max_retries = static_cast<std::uint32_t>(*n);
        // The same checks as at create: an unknown policy would never restart the container.
        if (!known_policy(policy->name)) return fail(Error::bad_request(fmt::format("invalid restart policy {}", policy->name)));
        // A container removed on exit would leave nothing to restart, so only "no" goes with
        // AutoRemove.
        if (policy->name != "no" && auto_remove)
            return fail(Error::bad_request("can't create 'AutoRemove' container with restart policy"));
    }
    bool running = ZARV_TRY(e.set_limits(full, limits, policy));
    e.save();
    // Only a running container needs the guest told. The engine's state is already stored and
    // saved here, and the event is emitted only once the guest has acknowledged.
    if (running) {
        auto link = e.vm();
        if (!link) return fail(Error(link.error()));
        zarv_proto::Update m;
        m.id = full;
        m.limits = limits;
        if (auto r = (*link)->call<vmlink::Reply::Ack>(zarv_proto::Msg{m}); !r) return fail(Error(r.error()));
    }
    e.emit_container("update", full);
    return json{{"Warnings", json::array()}};
}

std::vector<std::string> prune_candidates(const std::vector<engine::ContainerCopy>& containers, const filters::Filters& f,
                                          engine::Clock::time_point now) {
    std::vector<std::string> out;
    const auto* until = f.values("until");
    auto now_s = static_cast<std::int64_t>(engine::to_ns(now) / 1'000'000'000);
    for (const auto& c : containers) {
        if (c.status == engine::Status::Running) continue;
        // Labels that are not an object are matched as an empty set.
        if (!f.labels(c.spec.labels.is_object() ? c.spec.labels : json::object())) continue;
        auto created = static_cast<std::int64_t>(engine::to_ns(c.created) / 1'000'000'000);
        // Several "until" values are alternatives: one that selects the container is enough.
        // Without any, age does not matter.
        if (until && !until->empty() &&
            std::ranges::none_of(*until, [&](const std::string& v) { return until_selects(v, created, now_s); }))
            continue;
        out.push_back(c.id);
    }
    return out;
}

JsonResult container_prune(const http::Pairs& query, engine::Engine& e) {
    auto f = api::filters(query, PRUNE_KEYS);
    if (!f) return fail(api::filters_error(f.error()));
    std::vector<std::string> ids = prune_candidates(e.containers(), *f, engine::Clock::now());
    auto deleted = json::array();
    // A container whose removal fails is left out of the answer and the prune goes on with the
    // next.
    for (const auto& id : ids)
        if (e.remove(id, false, false)) deleted.push_back(id);
    return json{{"ContainersDeleted", deleted}, {"SpaceReclaimed", 0}};
}

}  // namespace zarv::daemon::ops
