/*
 * Serves file copies in and out of containers over stream connections: one framed Copy request,
 * then the transfer. serve accepts connections on a detached thread and gives each one a thread
 * that runs serve_one, which decodes the request, opens the container's root and picks put, get or
 * whole. Connections share no state here; descriptors are handed down from call to call. A refusal
 * goes back as an Error message while the stream is still at a message boundary. Once archive
 * bytes flow out, a failure can only end the exchange.
 */
#include "runtime/copy.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "proto/faults.hpp"
#include "proto/guest_abi.hpp"
#include "proto/proto.hpp"
#include "runtime/confined.hpp"
#include "runtime/files.hpp"
#include "runtime/ids.hpp"
#include "runtime/layers.hpp"
#include "runtime/paths.hpp"
#include "runtime/rootfs.hpp"
#include "runtime/tarout.hpp"
#include "runtime/untar.hpp"
#include "util/fd.hpp"
#include "util/socket.hpp"
#include "util/thread.hpp"

namespace agent::runtime::copy {

namespace proto = zarv_proto;
using util::Kind;
using util::UniqueFd;

namespace {

// Encoded and written before it returns, so the message may hold views of the caller's strings.
util::Result<void> send(int fd, const proto::Msg& m) {
    std::string buf;
    ZARV_TRY(m.encode(buf));
    return util::write_all(fd, buf);
}

util::Result<void> send_error(int fd, std::string_view text) { return send(fd, proto::Error{.message = text}); }

// The host's archive in chunks: a u32 count, that many bytes, until a count of 0.
struct Chunks {
    int fd;
    // Bytes of the current chunk not yet handed out; 0 means that a count comes next on the
    // stream.
    std::uint32_t left = 0;
    bool done = false;
    // Hands out no more than the rest of one chunk: a chunk of 10 bytes read with a 4-byte buffer
    // comes as 4, 4 and 2 at best. The zero count gives 0, and `done` makes later calls give 0
    // without reading the stream, so drain may follow a reader that already got to the end.
    util::Result<std::size_t> read(std::span<char> buf) {
        while (left == 0) {
            if (done) return 0;
            char head[4];
            ZARV_TRY(util::read_exact(fd, head));
            left = proto::read_len(head);
            if (left > proto::copy_chunk_max)
                return util::fail(Kind::invalid_data, fmt::format("copy chunk of {} bytes is too large", left));
            if (left == 0) {
                done = true;
                return 0;
            }
        }
        std::size_t want = std::min<std::size_t>(left, buf.size());
        std::size_t n = ZARV_TRY(util::read_some(fd, buf.first(want)));
        // A stream that closes inside a chunk is an error, unlike the zero count: a broken
        // connection must not pass for a complete archive.
        if (n == 0) return util::fail(Kind::unexpected_eof, "the archive ended early");
        left -= std::uint32_t(n);
        return n;
    }
    util::Result<void> drain() {
        std::string buf(65536, '\0');
        for (;;) {
            std::size_t n = ZARV_TRY(read(std::span<char>(buf.data(), buf.size())));
            if (n == 0) return {};
        }
    }
};

// Works out the result first and sends it last. If the archive cannot be read to its end, no
// answer is sent, since the stream no longer stands at a known place.
util::Result<void> put(int fd, const std::string& id, int rootfd, std::string_view path, std::uint32_t flags) {
    Chunks chunks{fd};
    auto target = files::lstat_at(rootfd, path);
    // Starts as success; the steps below store a failure only.
    util::Result<void> outcome;
    if (!target) {
        outcome = std::unexpected(files::not_found(path, id));
    } else {
        // The destination may be a link to a folder inside the container: resolve it there.
        auto dir = confined::open(rootfd, path, O_PATH | O_DIRECTORY);
        if (!dir) {
            outcome = util::fail(Kind::invalid_input,
                                 proto::fault_text(proto::Fault::not_dir, "extraction point is not a directory"));
        } else {
            untar::Options o{.keep_owners = bool(flags & proto::put_flag::keep_owners),
                             .no_overwrite_dir_non_dir = bool(flags & proto::put_flag::no_overwrite_dir_non_dir)};
            // The archive goes in as a read callback over the chunks, so nothing here has to store
            // it first.
            auto r = untar::extract([&](std::span<char> b) { return chunks.read(b); }, dir->get(), "/", o);
            if (!r) outcome = std::unexpected(r.error());
        }
    }
    // The host sends its whole archive before it reads the answer.
    if (auto d = chunks.drain(); !d) return d;
    if (!outcome) return send_error(fd, outcome.error().text());
    return send(fd, proto::CopyDone{});
}

// Serves both get and stat: with `archive` false it stops after CopyStat, otherwise the tar stream
// follows on the same connection.
util::Result<void> get(int fd, const std::string& id, int rootfd, std::string_view path, bool archive) {
    auto e = files::lstat_at(rootfd, path);
    if (!e) {
        if (e.error().code == ENOENT)
            return send_error(fd, files::not_found(path, id).text());
        return send_error(fd, e.error().text());
    }
    // A FIFO or a device has no content to copy out, and opening one could block or act.
    if (archive && !S_ISREG(e->mode) && !S_ISDIR(e->mode) && !S_ISLNK(e->mode))
        return send_error(fd, fmt::format("{} is not a regular file", path));
    std::string link;
    if (S_ISLNK(e->mode)) {
        // O_PATH with O_NOFOLLOW opens the link itself, and readlinkat with an empty name reads
        // that same link. If either fails, the target stays empty and the request goes on.
        auto lfd = confined::open(rootfd, path, O_PATH | O_NOFOLLOW);
        if (lfd) {
            std::string t(4096, '\0');
            ssize_t n = ::readlinkat(lfd->get(), "", t.data(), t.size());
            if (n > 0) link.assign(t.data(), std::size_t(n));
        }
    }
    // "dir/." asks for the folder's contents: its entries go by "./", where the client's copy
    // looks for them.
    bool contents = path.ends_with("/.");
    if (contents) e->name = ".";
    ZARV_TRY(send(fd, proto::CopyStat{.entry = e->as<std::string_view>(), .link = link}));
    if (!archive) return {};
    // The name the tree is written under: "." for a path such as "/srv/.", empty for the root,
    // else the entry's own name.
    std::string name = contents ? "." : e->name == "/" ? "" : e->name;
    auto sink = [fd](std::string_view bytes) { return util::write_all(fd, bytes); };
    return tarout::write_tree(rootfd, path, name, sink);
}

// Serves the operations on a whole container. Export writes the merged root, while changes and
// commit compare or pack the container's own upper folder and so are refused when that is gone.
util::Result<void> whole(int fd, const std::string& id, std::uint8_t op, const std::vector<std::string>& layers, int rootfd) {
    auto sink = [fd](std::string_view bytes) { return util::write_all(fd, bytes); };
    UniqueFd upper(::open(rootfs::upper(id).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (op != proto::copy_op::export_fs && !upper)
        return send_error(fd, proto::fault_text(proto::Fault::no_container, id));
    // `lowers` owns the descriptors that `raw` lists as plain numbers, so it has to live until the
    // tar writers return. A layer that cannot be found or opened is passed over, and the others
    // keep their order.
    std::vector<UniqueFd> lowers;
    std::vector<int> raw;
    layers::Store store(paths::layers());
    for (const auto& l : layers) {
        auto d = store.dir(l);
        if (!d) continue;
        UniqueFd f(::open(d->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (f) {
            raw.push_back(f.get());
            lowers.push_back(std::move(f));
        }
    }
    if (op == proto::copy_op::changes) {
        // Built in full before CopyDone goes out, so that a failure can still be sent as an Error.
        // Export and commit stream after CopyDone and no longer have that choice.
        auto text = tarout::changes(upper.get(), raw);
        if (!text) return send_error(fd, text.error().text());
        ZARV_TRY(send(fd, proto::CopyDone{}));
        return util::write_all(fd, *text);
    }
    ZARV_TRY(send(fd, proto::CopyDone{}));
    if (op == proto::copy_op::export_fs) return tarout::write_root(rootfd, raw, sink);
    return tarout::write_layer(upper.get(), raw, sink);
}

// Leaves `fd` open on every path: closing it is the caller's part.
void serve_one(int fd) {
    std::string frame;
    if (!proto::read_frame(fd, frame)) return;
    auto msg = proto::decode(frame);
    if (!msg) {
        (void)send_error(fd, fmt::format("bad frame: {}", proto::to_text(msg.error())));
        return;
    }
    const auto* c = msg->get<proto::Copy>();
    if (!c) {
        (void)send_error(fd, fmt::format("expected Copy, got {}", proto::to_text(*msg)));
        return;
    }
    std::string id(c->spec.id);
    std::string path(c->spec.path.empty() ? "/" : c->spec.path);
    std::vector<std::string> layers = c->spec.layers.to_vector();
    std::uint8_t op = c->spec.op;
    // The switch below hands whatever is not put, get or stat to whole, so a number outside the
    // range has to stop here.
    if (op < proto::copy_op::put || op > proto::copy_op::commit) {
        (void)send_error(fd, fmt::format("unknown copy operation {}", op));
        return;
    }
    auto root = files::open_root(id, layers);
    if (!root) {
        // The same order as in put: the archive is taken in first, then the error goes out.
        if (op == proto::copy_op::put) (void)Chunks{fd}.drain();
        (void)send_error(fd, root.error().text());
        return;
    }
    // A file read out of a running container is the one its processes see, a mounted one included
    // (the engine's /etc/hosts, a bound host file). Folders stay on the merged root, so that a
    // tree never walks into the container's /proc or /sys.
    if (op == proto::copy_op::get || op == proto::copy_op::stat)
        if (auto seen = files::open_seen_root(id))
            if (auto e = files::lstat_at(seen->get(), path); e && !S_ISDIR(e->mode)) root = std::move(seen);
    switch (op) {
        case proto::copy_op::put: (void)put(fd, id, root->get(), path, c->spec.flags); break;
        case proto::copy_op::get: (void)get(fd, id, root->get(), path, true); break;
        case proto::copy_op::stat: (void)get(fd, id, root->get(), path, false); break;
        default: (void)whole(fd, id, op, layers, root->get()); break;
    }
}

}  // namespace

void handle(int fd) { serve_one(fd); }

void serve() {
    auto listener = util::socket::listen(zarv_proto::guest_abi::guest_port_path(1028), {.backlog = 64});
    if (!listener) return;
    // Released from its owner because the detached thread goes on using it after serve has
    // returned.
    int lfd = listener->release();
    auto t = util::spawn_detached("zarv-copy", [lfd] {
        for (;;) {
            auto conn = util::socket::accept(lfd);
            if (!conn) {
                // Tried again at once; another accept error ends the thread, and with it the
                // taking of new connections.
                if (conn.error().kind == util::Kind::would_block) continue;
                return;
            }
            int c = conn->release();
            auto w = util::spawn_detached("zarv-copy-conn", [c] {
                serve_one(c);
                ::close(c);
            });
            // One side closes the connection: the worker after its exchange, or this loop when no
            // worker could be started.
            if (!w) ::close(c);
        }
    });
    (void)t;
}

}  // namespace agent::runtime::copy
