// The archive endpoints: a container's files out of and into the guest, through the guest's
// copy service.
#include <fcntl.h>
#include <unistd.h>

#include "daemon/api/api.hpp"
#include "daemon/http/http.hpp"
#include "daemon/time/time.hpp"
#include "image/b64.hpp"
#include "proto/msg.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

using engine::Error;
// The most that archive_get reads from the guest at once and sends as one HTTP chunk: 256 KiB.
constexpr std::size_t BUF = 262144;

// Converts a Unix mode to the bits of Go's os.FileMode, which Docker clients expect. The
// permission bits stay in place; setuid, setgid, sticky and the file type move to other bits. A
// folder 040755 has type 4 and gives 0x80000000 | 0755 = 0x800001ED.
std::uint64_t docker_mode(std::uint32_t m) {
    std::uint64_t out = m & 0777;
    if (m & 04000) out |= 0x800000;
    if (m & 02000) out |= 0x400000;
    if (m & 01000) out |= 0x100000;
    // The type is the four bits above the lower twelve. A regular file is 8 and falls to the
    // default, since Go marks it by the absence of any type bit.
    switch ((m >> 12) & 0xF) {
        case 1: out |= 0x2000000; break;
        case 2: out |= 0x4200000; break;
        case 4: out |= 0x80000000; break;
        case 6: out |= 0x4000000; break;
        case 10: out |= 0x8000000; break;
        case 12: out |= 0x1000000; break;
        default: break;
    }
    return out;
}

std::string stat_header(const zarv_proto::CopyStat& s) {
    // A time before 1970 counts as 0. Nanoseconds of a second or more are carried over: 5 s with
    // 1500000000 ns becomes 6 s with 500000000 ns.
    std::int64_t secs = s.entry.mtime > 0 ? s.entry.mtime : 0;
    std::uint64_t nsec = s.entry.mtime_nsec;
    secs += static_cast<std::int64_t>(nsec / 1000000000);
    nsec %= 1000000000;
    auto t = engine::Clock::time_point(std::chrono::duration_cast<engine::Clock::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(nsec)));
    nlohmann::json st{{"linkTarget", std::string(s.link)},
                      {"mode", docker_mode(s.entry.mode)},
                      {"mtime", daemon::time::rfc3339(t)},
                      {"name", std::string(s.entry.name)},
                      {"size", s.entry.size}};
    // Base64 lets a name with quotes, line breaks or non-ASCII characters travel in a header
    // value. Bytes that are not UTF-8 are replaced first, as dump would otherwise throw.
    return fmt::format("X-Docker-Container-Path-Stat: {}\r\n",
                       zarv_image::b64::encode(st.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

// The guest names the container by its id; the answer names it as the client did.
Error as_asked(Error e, Engine& engine, std::string_view reference) {
    if (e.kind == Error::Kind::Io) return e;
    auto full = engine.resolve(reference);
    // Without a full id there is nothing to look for, and a client that used the full id already
    // gets its own wording.
    if (!full || *full == reference) return e;
    std::string& m = e.message;
    // The search goes on behind the text just put in. A reference that itself contains the full id
    // would otherwise be found again and the loop would not end.
    for (std::size_t at = m.find(*full); at != std::string::npos; at = m.find(*full, at + reference.size()))
        m.replace(at, full->size(), reference);
    return e;
}

util::Result<util::UniqueFd> dup_of(int fd) {
    // The copy gets number 3 or higher, so it cannot take the place of a closed standard stream,
    // and it is not inherited across exec. It refers to the same open connection, but closing it
    // leaves the original descriptor open.
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (d < 0) return util::fail_errno(errno);
    return util::UniqueFd(d);
}

}  // namespace

engine::Result<std::string> container_path(std::string_view path) {
    // C strings end at the first NUL, so such a path could name another file further on than the
    // one cleaned here.
    if (path.find('\0') != std::string_view::npos) return engine::fail(Error::bad_request("invalid path: holds a NUL character"));
    // Resolved by the text alone, never above "/": what the guest is asked for lies in the container.
    std::vector<std::string_view> parts;
    for (auto p : util::path_parts(path)) {
        // With no part left to drop, ".." is ignored. "/../etc/x/../" skips the first "..", adds
        // "etc" and "x", drops "x" and, with its trailing slash put back, ends as "/etc/".
        if (p == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(p);
    }
    std::string out;
    for (auto p : parts) out += "/" + std::string(p);
    if (out.empty()) out = "/";
    // "dir/." asks for a folder's contents and "dir/" for a folder: the marker survives the
    // cleaning ("/." too, the root's contents).
    if (path.ends_with("/.")) out += out == "/" ? "." : "/.";
    else if (out != "/" && path.ends_with("/")) out += "/";
    return out;
}

// The body is handed over as a read callback, so the sender can pull it piece by piece. It is
// captured by reference and must live until the call returns.
util::Result<void> send_chunks(http::Body& body, int fd) {
    return engine::send_chunks([&body](std::span<char> b) { return body.read(b); }, fd);
}

util::Result<Outcome> archive_get(int out, const http::Request& r, Engine& engine, std::string_view id) {
    bool head = r.method == "HEAD";
    // An answer to HEAD may not carry a body, so its errors go out as the bare status, without the
    // message.
    auto answer = [&](const Error& e) -> util::Result<Outcome> {
        if (!head) return error(out, e);
        ZARV_TRY(http::head_only(out, status_of(e)));
        return Outcome::keep;
    };
    auto path = container_path(r.query("path").value_or("/"));
    if (!path) return answer(path.error());
    auto conn = engine.copy(id, head ? 3 : 2, *path, 0);
    if (!conn) return answer(conn.error());
    auto fd = ZARV_TRY(dup_of(conn->fd()));
    auto frame = ZARV_TRY(engine::guest_frame(fd.get()));
    auto msg = zarv_proto::decode(frame);
    if (msg)
        if (const auto* e = msg->get<zarv_proto::Error>()) return answer(as_asked(engine::guest_error(e->message), engine, id));
    // Null both for a frame that did not decode and for a message of another type; the error text
    // below tells the two apart.
    const zarv_proto::CopyStat* st = msg ? msg->get<zarv_proto::CopyStat>() : nullptr;
    if (!st)
        return answer(Error(util::Error{util::Kind::other, 0,
                                        fmt::format("unexpected copy reply: {}",
                                                    msg ? std::string(msg->name()) : zarv_proto::to_text(msg.error()))}));
    std::string stat = stat_header(*st);
    if (head) {
        ZARV_TRY(http::head_only(out, 200, stat));
        return Outcome::keep;
    }
    // From here on the status is sent and cannot be taken back. A later failure returns as an
    // error, serve ends the connection, and the missing last chunk shows the client that the
    // archive is cut short.
    ZARV_TRY(http::head(out, 200, "Content-Type: application/x-tar\r\nTransfer-Encoding: chunked\r\n" + stat));
    std::vector<char> buf(BUF);
    for (;;) {
        std::size_t n = ZARV_TRY(util::read_some(fd.get(), buf));
        // The loop must stop before an empty piece is written, because a chunk of length zero is
        // the end mark of the body. That mark is sent once, after the loop.
        if (n == 0) break;
        ZARV_TRY(http::chunk(out, std::string_view(buf.data(), n)));
    }
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    return Outcome::keep;
}

util::Result<Outcome> archive_put(int out, const http::Request& r, Engine& engine, std::string_view id,
                                  http1::Reader& reader) {
    http::Body body(r.headers, reader);
    // A failure leaves the rest of a small body read and dropped, so that the client gets its
    // answer and keeps its connection; after a larger one the connection ends.
    auto finish = [&](const Error& e) -> util::Result<Outcome> {
        return body.drain(http::DRAIN_LIMIT) ? error(out, e) : error_and_close(out, e);
    };
    auto path = container_path(r.query("path").value_or("/"));
    if (!path) return finish(path.error());
    // The value 4 goes with every put and the query flags add 1 and 2: copyUIDGID alone sends 5,
    // both send 7.
    std::uint32_t flags = 4;
    if (r.flag("copyUIDGID")) flags |= 1;
    if (r.flag("noOverwriteDirNonDir")) flags |= 2;
    auto conn = engine.copy(id, 1, *path, flags);
    if (!conn) return finish(conn.error());
    auto fd = ZARV_TRY(dup_of(conn->fd()));
    if (auto sent = send_chunks(body, fd.get()); !sent) return finish(Error(sent.error()));
    auto rfd = ZARV_TRY(dup_of(conn->fd()));
    auto frame = engine::guest_frame(rfd.get());
    if (!frame) return finish(Error(frame.error()));
    auto msg = zarv_proto::decode(*frame);
    if (!msg) return finish(Error(util::Error{util::Kind::other, 0, fmt::format("bad copy reply: {}", zarv_proto::to_text(msg.error()))}));
    if (msg->get<zarv_proto::CopyDone>()) {
        // The guest can report success before the request body was read to its end. The bytes left
        // would then be read as the next request, so the connection is kept only when the body is
        // done.
        bool whole = body.done();
        ZARV_TRY(http::respond(out, 200, "text/plain", "", whole ? "" : http::CLOSE));
        return whole ? Outcome::keep : Outcome::close;
    }
    if (const auto* e = msg->get<zarv_proto::Error>()) return finish(as_asked(engine::guest_error(e->message), engine, id));
    return finish(Error(util::Error{util::Kind::other, 0, fmt::format("unexpected copy reply: {}", msg->name())}));
}

}  // namespace zarv::daemon::api
