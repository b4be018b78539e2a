// One handler per message kind from the host.
#include <time.h>

#include <optional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "agent.hpp"
#include "runtime/handlers.hpp"
#include "runtime/link.hpp"
#include "util/fd.hpp"

namespace agent {

namespace proto = zarv_proto;

util::Result<void> send(Session& s, const proto::Msg& m) {
    // Once the runtime has the link, replies keep their place in its reply order.
    if (runtime::link::fd() >= 0) return runtime::link::send(m);
    // The container runtime writes output and exits from threads of its own.
    std::lock_guard lk(runtime::link::writer_mutex());
    s.out.clear();
    ZARV_TRY(m.encode(s.out));
    return util::write_all(s.fd, s.out);
}

namespace {

util::Result<void> on(Session& s, const proto::Ping& p) { return send(s, proto::Pong{.value = p.value}); }

util::Result<void> on(Session& s, const proto::SetTime& t) {
    // The machine's clock is the host's own: keep the offset for our time stamps, set nothing.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t here = std::int64_t(now.tv_sec) * 1000000000ll + now.tv_nsec;
    s.clock_offset_ns = std::int64_t(t.unix_ns) - here;
    return {};
}

util::Result<void> on(Session& s, const proto::StatsRequest&) {
    Memory mem = memory(*s.machine);
    proto::Stats st;
    st.uptime_ns = boottime_ns();
    st.mem_total_kib = mem.total_kib;
    st.mem_available_kib = mem.available_kib;
    st.agent_rss_kib = own_rss_kib();
    st.mem_used_kib = mem.total_kib - mem.available_kib;
    st.mem_stall = 0;
    st.oom_kills = mem.oom_kills;
    return send(s, st);
}

util::Result<void> on(Session& s, const proto::Shutdown&) {
    runtime::shutdown();
    s.power_off = true;
    return {};
}

// Containers: the runtime in agent/runtime/ answers these.
util::Result<void> on(Session&, const proto::LayerQuery& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::LayerBegin& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Run& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Exec& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Kill& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Remove& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Input& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::CloseStdin& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Resize& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Retain& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::RetainLayers& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Freeze& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Update& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::StatsQuery& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::TopQuery& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::ListenQuery& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::NetAttach& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::NetDetach& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::RemoveBridge& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::RemoveVolume& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::FsStatRequest& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::FsListRequest& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::FsRead& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Publish& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Unpublish& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::UplinkQuery& m) { return runtime::on(m); }
util::Result<void> on(Session&, const proto::Route& m) { return runtime::on(m); }

// Whether the host waits for an answer to this kind; it then gets an Error in its place.
bool expects_reply(proto::Kind k) {
    using K = proto::Kind;
    switch (k) {
        case K::LayerQuery: case K::LayerBegin: case K::Run: case K::Exec: case K::FsStatRequest:
        case K::FsListRequest: case K::FsRead: case K::Update: case K::Freeze: case K::StatsQuery:
        case K::TopQuery: case K::NetAttach: case K::NetDetach: case K::Publish: case K::ListenQuery:
        case K::Route: case K::UplinkQuery: case K::RemoveVolume:
            return true;
        default:
            return false;
    }
}

template <class T>
util::Result<void> on(Session& s, const T& m) {
    if (!expects_reply(T::kind)) return {};
    std::string text = fmt::format("this agent does not handle {}", T::type_name);
    (void)m;
    return send(s, proto::Error{.message = text});
}

// What a message must wait for among the runs and execs under way: nothing for the layer store,
// the clock and the machine's own figures; the named container or exec; else all of them.
template <class T>
void wait_before(const T& m) {
    using K = proto::Kind;
    constexpr K k = T::kind;
    if constexpr (k == K::LayerQuery || k == K::LayerBegin || k == K::Ping || k == K::SetTime ||
                  k == K::StatsRequest || k == K::UplinkQuery || k == K::Route) {
        return;
    } else if constexpr (std::is_same_v<T, proto::Run>) {
        runtime::wait_for(m.spec.id);
    } else if constexpr (std::is_same_v<T, proto::Exec>) {
        runtime::wait_for(m.spec.container_id);
        runtime::wait_for(m.spec.exec_id);
    } else if constexpr (requires { std::string_view(m.id); }) {
        runtime::wait_for(m.id);
    } else {
        runtime::wait_for_all();
    }
}

}  // namespace

util::Result<void> handle(Session& s, const proto::Msg& m) {
    return std::visit(
        [&](const auto& v) -> util::Result<void> {
            using T = std::decay_t<decltype(v)>;
            wait_before(v);
            std::optional<runtime::link::Place> place;
            // A run or an exec answers with its id as soon as it is done: it keeps no place.
            constexpr bool by_id = T::kind == proto::Kind::Run || T::kind == proto::Kind::Exec;
            if (!by_id && (expects_reply(T::kind) || T::kind == proto::Kind::Ping || T::kind == proto::Kind::StatsRequest)) {
                place.emplace(runtime::link::Place::next());
                place->hold();
            }
            return on(s, v);
        },
        static_cast<const proto::MsgVariant&>(m));
}

}  // namespace agent
