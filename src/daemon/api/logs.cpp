// GET /containers/{id}/logs: the stored records, then, when following, the new ones.
#include "daemon/api/api.hpp"
#include "daemon/http/http.hpp"
#include "daemon/time/time.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

// A send is due once the buffer is larger than this. The test comes after the append, so a chunk
// can exceed it by up to one whole record.
constexpr std::size_t FLUSH_AT = 32767;

struct Format {
    bool out = false, err = false, timestamps = false, tty = false;
    std::optional<std::uint64_t> since;
    std::string buf;

    void add(const logfile::Record& r) {
        if (r.stream == logfile::STDOUT ? !out : !err) return;
        // The bound is inclusive: a record stamped exactly at `since` is kept, as is one stamped
        // exactly at `until` in logs().
        if (since && r.time_ns < *since) return;
        buf += log_text(r, timestamps, tty);
    }
    util::Result<void> send(int conn) {
        // A zero-length chunk ends a chunked body, so an empty buffer must not be sent: the client
        // would stop reading there.
        if (buf.empty()) return {};
        ZARV_TRY(http::chunk(conn, buf));
        buf.clear();
        return {};
    }
};

// "tail": a count of records, or none for all of them ("all", negative numbers, other text).
std::optional<std::uint64_t> tail_count(const http::Request& r) {
    auto v = r.query("tail");
    if (!v) return std::nullopt;
    auto n = util::parse_u64(util::trim(*v));
    if (!n) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

}  // namespace

std::string log_text(const logfile::Record& r, bool timestamps, bool tty) {
    std::string text;
    if (timestamps) text = daemon::time::rfc3339(engine::from_ns(r.time_ns)) + " ";
    text += r.bytes;
    if (tty) return text;
    // The length covers the timestamp as well as the record's bytes, so the timestamp has to be in
    // `text` before the header is made.
    return frame_header(r.stream, static_cast<std::uint32_t>(text.size())) + text;
}

util::Result<Outcome> logs(int out, const http::Request& r, Engine& engine, std::string_view id) {
    Format f;
    f.out = r.flag("stdout");
    f.err = r.flag("stderr");
    f.timestamps = r.flag("timestamps");
    if (!f.out && !f.err)
        return error(out, engine::Error::bad_request("Bad parameters: you must choose at least one stream"));
    auto tail = tail_count(r);
    if (auto s = r.query("since")) f.since = logfile::parse_time(*s);
    std::optional<std::uint64_t> until;
    if (auto u = r.query("until")) until = logfile::parse_time(*u);
    std::uint64_t now = logfile::now_ns();
    // With `until` already past, no new record could qualify, so the stored ones are enough.
    bool follow = r.flag("follow") && !(until && *until < now);
    auto got = engine.logs(id, follow);
    if (!got) {
        const auto& e = got.error();
        if (e.kind == engine::Error::Kind::Io && e.io.kind == util::Kind::unsupported) {
            ZARV_TRY(http::error(out, 501, "configured logging driver does not support reading"));
            return Outcome::keep;
        }
        return error(out, e);
    }
    f.tty = got->tty;
    f.buf.reserve(40960);
    // Errors that need their own status are answered above; once this head is out, a failure can
    // only cut the body short.
    ZARV_TRY(http::head(out, 200, fmt::format("Content-Type: {}\r\nTransfer-Encoding: chunked\r\n",
                                              f.tty ? "application/vnd.docker.raw-stream"
                                                    : "application/vnd.docker.multiplexed-stream")));
    bool past_until = false;
    if (got->snapshot) {
        auto reader = logfile::Snapshot::tail(std::move(got->snapshot->files), tail);
        while (auto rec = reader.next()) {
            if (until && rec->time_ns > *until) {
                past_until = true;
                break;
            }
            f.add(*rec);
            if (f.buf.size() > FLUSH_AT) ZARV_TRY(f.send(out));
        }
    }
    // The rest goes out before the blocking wait below, or the client would not see the last
    // stored records until a new one came.
    ZARV_TRY(f.send(out));
    if (got->snapshot && got->snapshot->receiver && !past_until) {
        auto& q = *got->snapshot->receiver;
        // Wait for a record, then take every one already waiting into the same chunk; the end of
        // the queue (the container exited, the VM stopped) ends the stream.
        for (bool more = true; more;) {
            auto rec = q.recv();
            if (!rec) break;
            // Past FLUSH_AT the empty optional ends only this inner loop: the chunk is sent and
            // the outer loop waits again. A record later than `until` also clears `more`, yet what
            // was collected before it is still sent.
            for (; rec; rec = f.buf.size() > FLUSH_AT ? std::nullopt : q.recv_for(std::chrono::milliseconds(0))) {
                if (until && rec->time_ns > *until) {
                    more = false;
                    break;
                }
                f.add(*rec);
            }
            ZARV_TRY(f.send(out));
        }
    }
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    return Outcome::keep;
}

}  // namespace zarv::daemon::api
