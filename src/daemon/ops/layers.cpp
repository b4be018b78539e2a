// Layer jobs on the guest's copy service: a container's changes and its whole file system.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "daemon/api/api.hpp"
#include "daemon/ops/ops.hpp"
#include "daemon/http/http.hpp"
#include "proto/proto.hpp"
#include "util/text.hpp"

namespace zarv::daemon::ops {

using engine::Error;
using engine::fail;

namespace {

// Zero means the end of the stream. An interrupted read is retried, so a signal does not look like
// a failure.
util::Result<std::size_t> read_some(int fd, std::span<char> buf) {
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return util::fail_errno(errno);
    }
}

}  // namespace

// Starts a copy in the guest and consumes its first frame, so that the caller's reads from
// `job.fd` begin right after it. Only CopyDone yields a job; a guest error is passed on with its
// message, and any other or undecodable reply is invalid data.
engine::Result<LayerJob> layer_job(engine::Engine& e, std::string_view id, std::uint8_t op) {
    LayerJob job;
    job.conn = ZARV_TRY(e.copy(id, op, "/", 0));
    // The job gets a descriptor of its own beside the connection's, closed on exec and numbered 3
    // or higher, clear of the standard streams.
    int dup = ::fcntl(job.conn.fd(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return fail(Error(util::sys_error(errno)));
    job.fd = util::UniqueFd(dup);
    auto frame = engine::guest_frame(job.fd.get());
    if (!frame) return fail(Error(frame.error()));
    auto msg = zarv_proto::decode(*frame);
    if (msg && msg->get<zarv_proto::CopyDone>()) return job;
    if (msg)
        if (const auto* err = msg->get<zarv_proto::Error>()) return fail(engine::guest_error(err->message));
    std::string what = msg ? zarv_proto::to_text(*msg) : zarv_proto::to_text(msg.error());
    return fail(Error(util::Error{util::Kind::invalid_data, 0, fmt::format("unexpected copy reply: {}", what)}));
}

// Turns lines of a letter, a space and a path into rows: `A /tmp/x` becomes Kind 1 with Path
// `/tmp/x`. Lines of another shape are skipped, and null is returned when no row is left.
nlohmann::json change_rows(std::string_view listing) {
    auto rows = nlohmann::json::array();
    while (!listing.empty()) {
        auto nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
        // A carriage return is dropped only as part of a line ending; on a last line without a
        // newline it belongs to the path.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() < 2 || line[1] != ' ') continue;
        int kind = line[0] == 'C' ? 0 : line[0] == 'A' ? 1 : line[0] == 'D' ? 2 : -1;
        if (kind < 0) continue;
        rows.push_back({{"Kind", kind}, {"Path", std::string(line.substr(2))}});
    }
    return rows.empty() ? nlohmann::json(nullptr) : rows;
}

JsonResult changes(engine::Engine& e, std::string_view id) {
    auto job = ZARV_TRY(layer_job(e, id, zarv_proto::copy_op::changes));
    std::string text;
    std::vector<char> buf(65536);
    for (;;) {
        auto n = read_some(job.fd.get(), buf);
        if (!n) return fail(Error(n.error()));
        if (*n == 0) break;
        text.append(buf.data(), *n);
    }
    // Checked on the whole text because a read may end in the middle of a multi-byte character.
    if (!util::valid_utf8(text)) return fail(Error(util::Error{util::Kind::invalid_data, 0, "stream did not contain valid UTF-8"}));
    // No change at all is an empty list: a null would be answered as 204, which the docker
    // tool reads as a broken answer.
    auto rows = change_rows(text);
    if (rows.is_null()) rows = nlohmann::json::array();
    return rows;
}

// The job is opened before the head is sent, so a failure to start can still be a proper error
// reply.
util::Result<api::Outcome> export_fs(int out, engine::Engine& e, std::string_view id) {
    auto job = layer_job(e, id, zarv_proto::copy_op::export_fs);
    if (!job) return api::error(out, job.error());
    ZARV_TRY(http::head(out, 200, "Content-Type: application/x-tar\r\nTransfer-Encoding: chunked\r\n"));
    std::vector<char> buf(262144);
    for (;;) {
        std::size_t n = ZARV_TRY(read_some(job->fd.get(), buf));
        if (n == 0) break;
        ZARV_TRY(http::chunk(out, std::string_view(buf.data(), n)));
    }
    // Sent only after the tar has ended. A failure on the way returns without this chunk, which
    // lets the client tell a cut-off archive from a complete one.
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    return api::Outcome::keep;
}

}  // namespace zarv::daemon::ops
