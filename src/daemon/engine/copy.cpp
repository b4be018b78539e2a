// Copies through the guest's copy service, container statistics, and a container's logs.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/containers.hpp"

namespace zarv::daemon::engine {

namespace {
namespace zp = zarv_proto;
constexpr std::uint32_t COPY_PORT = 1028;
}  // namespace

Error guest_error(std::string_view text) {
    if (text.starts_with("notfound: ")) return Error::not_found(std::string(text.substr(10)));
    if (text.starts_with("notdir: ")) return Error::bad_request(std::string(text.substr(8)));
    if (text.find("no such container") != std::string_view::npos) return Error::not_found(std::string(text));
    return Error::bad_request(std::string(text));
}

Result<zarv_vmm::apple::VsockStream> Engine::copy(std::string_view reference, std::uint8_t op, std::string_view path,
                                                  std::uint32_t flags) {
    std::string id;
    std::vector<std::string> layers;
    {
        auto st = lock();
        auto r = engine::resolve(*st, reference);
        if (!r) return fail(r.error());
        id = *r;
        layers = st->containers.at(id).layers;
    }
    auto link = vm();
    if (!link) return fail(Error(link.error()));
    auto conn = (*link)->connector().connect(COPY_PORT);
    if (!conn) return fail(Error(conn.error()));
    std::string storage, frame;
    zp::CopySpec spec{.op = op, .id = id, .path = path, .flags = flags, .layers = zp::StrList::of(storage, layers)};
    if (auto r = zp::Msg(zp::Copy{spec}).encode(frame); !r) return fail(Error(r.error()));
    util::UniqueFd dup(::fcntl(conn->fd(), F_DUPFD_CLOEXEC, 0));
    if (!dup) return fail(Error(util::sys_error(errno, "copy connection")));
    if (auto r = util::write_all(dup.get(), frame); !r) return fail(Error(r.error()));
    return std::move(*conn);
}

Result<StatsReading> Engine::stats(std::string_view reference) {
    StatsReading out;
    {
        auto st = lock();
        auto r = engine::resolve(*st, reference);
        if (!r) return fail(r.error());
        out.id = *r;
        out.name = st->containers.at(out.id).name;
    }
    if (!is_running(out.id)) return fail(Error::conflict(fmt::format("Container {} is not running", short_id(out.id))));
    auto link = vm();
    if (!link) return fail(Error(link.error()));
    auto reply = (*link)->call<vmlink::Reply::ContainerStats>(zp::StatsQuery{out.id});
    if (!reply) return fail(Error(reply.error()));
    out.stats = reply->stats;
    return out;
}

Result<LogsResult> Engine::logs(std::string_view reference, bool follow) {
    std::shared_ptr<logfile::Log> log;
    LogsResult out;
    auto st = lock();
    auto r = engine::resolve(*st, reference);
    if (!r) return fail(r.error());
    const auto& c = st->containers.at(*r);
    if (c.spec.log_config.type == "none")
        return fail(Error(util::Error{util::Kind::unsupported, 0, "configured logging driver does not support reading"}));
    log = c.log;
    out.tty = c.spec.tty;
    if (!log) return out;
    bool exited = c.status == Status::Exited;
    std::unique_lock g(log->mu);
    st.guard.unlock();
    auto snap = log->snapshot(follow && !exited);
    snap.tty = out.tty;
    out.snapshot = std::make_shared<logfile::Snapshot>(std::move(snap));
    return out;
}

}  // namespace zarv::daemon::engine
