// Copies through the guest's copy service, container statistics, and a container's logs.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/containers.hpp"
#include "proto/faults.hpp"
#include "proto/msg.hpp"

namespace zarv::daemon::engine {

namespace {
namespace zp = zarv_proto;
constexpr std::uint32_t COPY_PORT = 1028;
constexpr std::size_t COPY_CHUNK = 262144;
}  // namespace

// Two faults become "not found"; whatever else the guest reports counts as a bad request.
Error guest_error(std::string_view text) {
    auto [fault, message] = zp::copy_fault(text);
    if (fault == zp::Fault::not_found || fault == zp::Fault::no_container)
        return Error::not_found(std::string(message));
    return Error::bad_request(std::string(message));
}

// Each frame is a 4-byte little-endian length and that many bytes: a full chunk of 262144
// (0x40000) starts with 00 00 04 00. A failed read returns its error without the empty closing
// frame, so the stream does not look complete.
util::Result<void> send_chunks(const std::function<util::Result<std::size_t>(std::span<char>)>& read, int fd) {
    std::vector<char> buf(4 + COPY_CHUNK);
    for (;;) {
        // Reading in behind the space for the length lets both go out in one write without moving
        // the data.
        std::size_t n = ZARV_TRY(read(std::span(buf.data() + 4, COPY_CHUNK)));
        for (int i = 0; i < 4; ++i) buf[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
        // A guest that stopped reading tells why in its reply.
        if (!util::write_all(fd, std::string_view(buf.data(), 4 + n))) return {};
        // Tested after the write, because the empty frame itself marks the end.
        if (n == 0) return {};
    }
}

// The returned frame keeps its 4 length bytes in front of the body.
util::Result<std::string> guest_frame(int fd) {
    char len[4];
    ZARV_TRY(util::read_exact(fd, len));
    std::uint32_t l = 0;
    // Without the unsigned char step, a byte of 0x80 or more could be sign-extended and spoil the
    // higher bits.
    for (int i = 0; i < 4; ++i) l |= static_cast<std::uint32_t>(static_cast<unsigned char>(len[i])) << (8 * i);
    // Checked before the allocation, so a bad length cannot claim much memory; the largest
    // allowed, 0xFFFFC, makes 1 MiB with its prefix.
    if (l < 2 || l > 0xFFFFC)
        return util::fail(util::Kind::invalid_data, zarv_proto::to_text(zarv_proto::DecodeError::too_large(l)));
    std::string frame(4 + l, '\0');
    std::copy_n(len, 4, frame.data());
    ZARV_TRY(util::read_exact(fd, std::span(frame.data() + 4, l)));
    return frame;
}

// Sends the request and returns the connection, on which the caller carries on. The id and layers
// are copied out first, so the state lock is not held while connecting or writing.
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
    // The request goes through a duplicate descriptor that closes on return; the stream keeps its
    // own and stays open.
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
    if (c.spec->log_config.type == "none")
        return fail(Error(util::Error{util::Kind::unsupported, 0, "configured logging driver does not support reading"}));
    log = c.log;
    out.tty = c.spec->tty;
    // A container without a log gives a result whose snapshot is null, which the caller must
    // expect.
    if (!log) return out;
    bool exited = c.status == Status::Exited;
    // Taken before the state lock is released, so nobody else can get at the log between that
    // release and the snapshot. The shared pointer keeps the log alive even if its container is
    // removed then.
    std::unique_lock g(log->mu);
    st.guard.unlock();
    // An exited container is read without following, even when the caller asked to follow.
    auto snap = log->snapshot(follow && !exited);
    snap.tty = out.tty;
    out.snapshot = std::make_shared<logfile::Snapshot>(std::move(snap));
    return out;
}

}  // namespace zarv::daemon::engine
