/*
 * Answers NFS version 3 and MOUNT version 3 calls over ONC RPC, showing running containers as
 * folders under one read-only root. The connection loop reassembles records and passes each to the
 * call handler, which checks the RPC header and sends the arguments on to the MOUNT or NFS
 * procedures. These decode their arguments first, then fetch attributes and data from the file
 * source and build the answer. Handles stand for a container id and a path; their table is
 * mutex-guarded and handed in, while the cached folder listing belongs to one connection's server.
 * File errors travel as a status inside a successful RPC reply, whereas undecodable arguments give
 * GARBAGE_ARGS.
 */
#include "daemon/nfs/nfs.hpp"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "proto/faults.hpp"
#include "util/text.hpp"

namespace zarv::daemon::nfs {

namespace {

constexpr std::uint32_t nfs_program = 100003;
constexpr std::uint32_t mount_program = 100005;
constexpr std::uint32_t served_version = 3;
constexpr std::uint32_t rpc_version = 2;

// accept_stat
constexpr std::uint32_t prog_unavail = 1;
constexpr std::uint32_t prog_mismatch = 2;
constexpr std::uint32_t proc_unavail = 3;
constexpr std::uint32_t garbage_args = 4;

// MOUNT statuses (mountstat3)
constexpr std::uint32_t mnt_noent = 2;
constexpr std::uint32_t mnt_io = 5;
constexpr std::uint32_t mnt_acces = 13;
constexpr std::uint32_t mnt_notdir = 20;

constexpr std::size_t fh_max = 64;          // NFS3_FHSIZE
constexpr std::size_t name_max = 255;
constexpr std::size_t path_max = 1024;      // MNTPATHLEN
constexpr std::size_t auth_max = 400;       // MAX_AUTH_BYTES
// This mask is the same for files and folders and ignores the mode. A client asking for all six
// bits, 0x3F, gets 0x23 back, so modify, extend and delete are not granted.
constexpr std::uint32_t access_granted = 0x23;  // READ | LOOKUP | EXECUTE

void put_status(Out& out, Status s) { out.u32(static_cast<std::uint32_t>(s)); }

void put_attr(Out& out, const AttrResult& a) {
    if (a) a->post_op(out);
    else out.boolean(false);
}

bool is_dir_mode(std::uint32_t mode) { return (mode & S_IFMT) == S_IFDIR; }

// Reads the big-endian second half of the handle. The root handle gives 0 and table entries start
// at 1, so adding 1 yields file ids where 1 is the root and table entries begin at 2.
std::uint64_t id_of(const Handle& h) {
    std::uint64_t v = 0;
    for (int i = 8; i < 16; ++i) v = (v << 8) | static_cast<unsigned char>(h[i]);
    return v;
}

Handle handle_from(std::uint64_t epoch, std::uint64_t id) {
    Handle h{};
    // Both halves are written big-endian, as the readers expect: epoch 1 with id 2 puts 0x01 in
    // byte 7 and 0x02 in byte 15.
    for (int i = 0; i < 8; ++i) {
        h[7 - i] = static_cast<char>((epoch >> (8 * i)) & 0xFF);
        h[15 - i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    }
    return h;
}

// "/a/b" gives "/a"; "/a" and "/" give "/".
std::string parent_of(std::string_view path) {
    // A slash at position 0 counts as having no parent above it, so ".." at a container's top
    // folder stays in that container.
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string child_of(std::string_view dir, std::string_view name) {
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    // The slashes stripped above keep the top folder from giving a double slash: "/" and "etc"
    // make "/etc".
    return fmt::format("{}/{}", dir, name);
}

// A name that stands for one entry of the folder: not empty, no "/" and no NUL, which the
// agent's path handling would otherwise read as something else.
bool plain_name(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

Status status_of(const util::Error& error) {
    // The fault is recognised from the error's text, so a reworded message can change the status a
    // client sees. Whatever is not matched here becomes an I/O error.
    switch (zarv_proto::file_fault(error.text())) {
        case zarv_proto::Fault::not_found: return Status::noent;
        case zarv_proto::Fault::denied: return Status::acces;
        case zarv_proto::Fault::not_dir: return Status::notdir;
        // A stopped container makes its handles stale rather than its files missing.
        case zarv_proto::Fault::not_running: return Status::stale;
        default: return Status::io;
    }
}

Handle root_handle() {
    Handle h{};
    // Eight 0xFF bytes, then eight zero bytes. The value does not depend on the epoch, so a
    // mounted root stays valid when the handle table is emptied.
    std::fill(h.begin(), h.begin() + 8, static_cast<char>(0xFF));
    return h;
}

std::string_view bytes_of(const Handle& h) { return {h.data(), h.size()}; }

std::expected<Node, Status> Handles::node(std::string_view handle) const {
    if (handle.size() != handle_size) return std::unexpected(Status::badhandle);
    Handle h{};
    std::memcpy(h.data(), handle.data(), handle_size);
    // The root is matched before the epoch check, which it would fail, since it has no entry in
    // the table.
    if (h == root_handle()) return Node::server_root();
    std::uint64_t epoch = 0;
    for (int i = 0; i < 8; ++i) epoch = (epoch << 8) | static_cast<unsigned char>(h[i]);
    std::uint64_t id = id_of(h);
    std::lock_guard lock(mu_);
    // Ids count from 1, so id 1 is the first element. An all-zero handle has id 0 and is stale, as
    // is a handle from an earlier epoch, even if its id is in use again.
    if (epoch != epoch_ || id < 1 || id > nodes_.size()) return std::unexpected(Status::stale);
    return nodes_[id - 1];
}

Handle Handles::handle(const Node& node) {
    if (node.root) return root_handle();
    // Lookup and insertion happen under one lock, so two callers asking for the same node cannot
    // give it two ids.
    std::lock_guard lock(mu_);
    if (auto it = index_.find(node); it != index_.end()) return handle_from(epoch_, it->second);
    // A full table is emptied as a whole and the epoch raised with it. Without the new epoch, an
    // old handle would silently name whichever node next took its id.
    if (nodes_.size() >= capacity) {
        nodes_.clear();
        index_.clear();
        ++epoch_;
    }
    nodes_.push_back(node);
    // Taken after the push, so the id is the node's position plus one, which is what the reverse
    // lookup subtracts.
    std::uint64_t id = nodes_.size();
    index_.emplace(node, id);
    return handle_from(epoch_, id);
}

std::uint64_t Handles::epoch() const {
    std::lock_guard lock(mu_);
    return epoch_;
}

std::size_t Handles::size() const {
    std::lock_guard lock(mu_);
    return nodes_.size();
}

void Attr::put(Out& out) const {
    // These are the protocol's file type numbers: 1 regular, 2 folder, 3 block device, 4 character
    // device, 5 symbolic link, 6 socket, 7 FIFO. An unknown type is reported as a regular file.
    std::uint32_t type = 1;
    if (is_dir) type = 2;
    else if (is_link) type = 5;
    else {
        switch (mode & S_IFMT) {
        case S_IFIFO: type = 7; break;
        case S_IFCHR: type = 4; break;
        case S_IFBLK: type = 3; break;
        case S_IFSOCK: type = 6; break;
        default: type = 1; break;
        }
    }
    out.u32(type);
    // Write bits are dropped and read bits added for everyone; execute, set-id and sticky bits
    // stay. A file of 0755 shows as 0555 and one of 0640 as 0444, while a folder of 0700 shows as
    // 0555 so that it can be searched.
    out.u32((mode & 07111) | (is_dir ? 0555 : 0444));
    out.u32(is_dir ? 2 : 1);
    // The owner shown is the user and group this process runs as, not the owner inside the
    // container.
    out.u32(static_cast<std::uint32_t>(::geteuid()));
    out.u32(static_cast<std::uint32_t>(::getegid()));
    out.u64(size);
    // Space used is the size rounded up to whole 4096-byte blocks: 5000 bytes give 8192, while
    // 4096 stays 4096.
    out.u64(size % 4096 == 0 ? size : (size / 4096 + 1) * 4096);
    out.u32(0);  // rdev
    out.u32(0);
    out.u64(0x5A415256);  // fsid: four zero bytes, then "ZARV"
    out.u64(fileid);
    // The wire field is unsigned, so times before 1970 are shown as 0. One source time fills all
    // three stamps.
    std::uint32_t secs = static_cast<std::uint32_t>(mtime > 0 ? mtime : 0);
    for (int i = 0; i < 3; ++i) {  // atime, mtime, ctime
        out.u32(secs);
        out.u32(mtime_nsec);
    }
}

void Attr::post_op(Out& out) const {
    out.boolean(true);
    put(out);
}

Attr Attr::of(const vmlink::FileInfo& info, std::uint64_t fileid) {
    Attr a;
    a.size = info.size;
    a.mtime = info.mtime;
    a.mtime_nsec = info.mtime_nsec;
    a.mode = info.mode;
    a.fileid = fileid;
    a.is_dir = (info.mode & S_IFMT) == S_IFDIR;
    a.is_link = (info.mode & S_IFMT) == S_IFLNK;
    return a;
}

std::pair<std::int64_t, std::uint32_t> root_mtime(std::vector<std::string> running_ids) {
    // Sorting makes the result depend on which containers run and not on the order in which they
    // were listed.
    std::sort(running_ids.begin(), running_ids.end());
    // FNV-1a over the bytes of the ids. The root has no real modification time, so this value
    // stands in for one: when the set of running containers changes, the time changes too, barring
    // a collision, and clients can tell that their cached listing is old.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const auto& id : running_ids) {
        for (unsigned char c : id) {
            h ^= c;
            h *= 0x100000001b3ULL;
        }
    }
    // Seconds fall between 1700000000 and 1700999999, and nanoseconds stay below one second as the
    // protocol requires. The time can therefore move backwards when the set changes; it works as a
    // change mark, not as a clock.
    return {static_cast<std::int64_t>(h % 1000000 + 1700000000), static_cast<std::uint32_t>((h >> 20) % 1000000000)};
}

std::string garbage(std::uint32_t xid) {
    // Builds a complete reply from the transaction id on, so whatever a procedure had already
    // written is discarded.
    Out out;
    out.u32(xid);
    out.u32(1);  // REPLY
    out.u32(0);  // MSG_ACCEPTED
    out.u32(0);  // verifier AUTH_NONE
    out.u32(0);
    out.u32(garbage_args);
    return std::move(out.bytes);
}

bool Server::running(std::string_view id) {
    // An id that no longer resolves counts as not running, so removed and stopped containers are
    // treated alike.
    auto c = files_->resolve(id);
    return c && c->running;
}

std::optional<Container> Server::running_named(std::string_view name) {
    for (auto& c : files_->containers())
        if (c.running && c.name == name) return std::move(c);
    return std::nullopt;
}

AttrResult Server::attr(std::string_view handle) {
    auto n = node(handle);
    if (!n) return std::unexpected(n.error());
    // The root exists in no container, so its attributes are made up here without a file request.
    if (n->root) {
        std::vector<std::string> ids;
        for (auto& c : files_->containers())
            if (c.running) ids.push_back(std::move(c.id));
        auto [secs, nsec] = root_mtime(std::move(ids));
        Attr a;
        a.size = 4096;
        a.fileid = 1;
        a.mode = 040755;
        a.is_dir = true;
        a.mtime = secs;
        a.mtime_nsec = nsec;
        return a;
    }
    // Checked on each request, because a handle outlives the running state of its container.
    if (!running(n->id)) return std::unexpected(Status::stale);
    auto info = files_->stat(n->id, n->path);
    if (!info) return std::unexpected(status_of(info.error()));
    Handle h{};
    // The lookup above has already refused handles of any other length, so the copy stays within
    // the bytes given.
    std::memcpy(h.data(), handle.data(), handle_size);
    return Attr::of(*info, id_of(h) + 1);
}

std::optional<Attr> Server::folder_attr(std::string_view dir, Out& out) {
    // On failure this writes the whole answer and returns nothing, so callers just return. On
    // success it writes nothing, because LOOKUP must put the object's handle before the folder's
    // attributes.
    AttrResult a = attr(dir);
    if (!a) {
        put_status(out, a.error());
        out.boolean(false);
        return std::nullopt;
    }
    if (!a->is_dir) {
        put_status(out, Status::notdir);
        a->post_op(out);
        return std::nullopt;
    }
    return *a;
}

std::optional<Attr> Server::ok_with_attr(std::string_view handle, Out& out) {
    AttrResult a = attr(handle);
    if (!a) {
        put_status(out, a.error());
        out.boolean(false);
        return std::nullopt;
    }
    // Unlike the folder variant, success already writes the status and the attributes; the caller
    // appends only the fields that follow them.
    put_status(out, Status::ok);
    a->post_op(out);
    return *a;
}

void Server::lookup(std::string_view dir, std::string_view name, Out& out) {
    auto dir_attr = folder_attr(dir, out);
    if (!dir_attr) return;
    Node dir_node = *node(dir);
    auto fail = [&](Status s) {
        put_status(out, s);
        dir_attr->post_op(out);
    };

    Node obj;
    std::optional<vmlink::FileInfo> info;  // the object's status when it was fetched here
    if (name == ".") {
        obj = dir_node;
    } else if (dir_node.root) {
        // Names directly under the root are container names, and a stopped container is reported
        // as no such entry.
        auto c = running_named(name);
        if (!c) return fail(Status::noent);
        obj = Node{false, c->id, "/"};
    } else {
        std::string path;
        if (name == "..") path = parent_of(dir_node.path);
        else if (plain_name(name)) path = child_of(dir_node.path, name);
        else return fail(Status::noent);
        // The status request comes before a handle is made, so names that do not exist take no
        // slot in the handle table.
        auto st = files_->stat(dir_node.id, path);
        if (!st) return fail(status_of(st.error()));
        info = std::move(*st);
        obj = Node{false, dir_node.id, std::move(path)};
    }

    Handle h = handle(obj);
    put_status(out, Status::ok);
    out.opaque(bytes_of(h));
    // Reusing the status fetched above saves a second request to the guest. For "." and for
    // containers nothing was fetched, so the attributes are looked up through the new handle.
    if (info) Attr::of(*info, id_of(h) + 1).post_op(out);
    else put_attr(out, attr(bytes_of(h)));
    dir_attr->post_op(out);
}

void Server::readdir(std::string_view dir, std::uint64_t cookie, std::uint32_t limit, bool plus, Out& out) {
    auto dir_attr = folder_attr(dir, out);
    if (!dir_attr) return;
    Node dir_node = *node(dir);
    Handle dir_handle{};
    std::memcpy(dir_handle.data(), dir.data(), handle_size);

    // The containers as they are now, for the root's listing and its entries' nodes.
    std::vector<Container> table;
    if (dir_node.root) table = files_->containers();

    // Cookies are positions in the cached listing, so later pages must read the same snapshot.
    // Cookie 0 starts afresh, and a different folder replaces the single cached listing.
    if (cookie == 0 || !cache_ || cache_->dir != dir_handle) {
        std::vector<vmlink::FileInfo> entries;
        if (dir_node.root) {
            for (const auto& c : table)
                if (c.running) entries.push_back(vmlink::FileInfo{c.name, 040755, 4096, 0, 0});
            // Sorting by name gives positions that do not depend on the order in which containers
            // are reported.
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.name < b.name; });
        } else {
            auto listed = files_->list(dir_node.id, dir_node.path);
            if (!listed) {
                put_status(out, status_of(listed.error()));
                dir_attr->post_op(out);
                return;
            }
            entries = std::move(*listed);
        }
        cache_ = Listing{dir_handle, std::move(entries)};
    }
    const auto& entries = cache_->entries;

    put_status(out, Status::ok);
    dir_attr->post_op(out);
    out.u64(0);  // cookie verifier

    // A cookie at or past the end, which includes an empty folder, gets no entries and the
    // end-of-listing flag.
    if (cookie >= entries.size()) {
        out.boolean(false);
        out.boolean(true);
        return;
    }
    // The 128 bytes held back cover what surrounds the entries: 4 for the status, 88 for the
    // attributes, 8 for the verifier and 8 for the two closing flags, 108 in all. A limit of 4096
    // leaves 3968 for entries.
    const std::size_t budget = limit >= 128 ? limit - 128 : 0;
    std::size_t written = 0;
    for (std::size_t i = cookie; i < entries.size(); ++i) {
        const auto& e = entries[i];
        Node n;
        if (dir_node.root) {
            auto c = std::find_if(table.begin(), table.end(),
                                  [&](const Container& c) { return c.running && c.name == e.name; });
            // The container may have stopped since the snapshot was taken. Skipping it leaves the
            // other entries' positions, and so their cookies, unchanged.
            if (c == table.end()) continue;
            n = Node{false, c->id, "/"};
        } else {
            n = Node{false, dir_node.id, child_of(dir_node.path, e.name)};
        }
        Handle h = handle(n);
        // Each entry is encoded on its own first, so its size is known before it is added and it
        // goes in whole or not at all.
        Out entry;
        entry.boolean(true);
        entry.u64(id_of(h) + 1);
        entry.opaque(e.name);
        // The cookie is the position to resume from: the entry at index 2 carries 3, and a call
        // with cookie 3 starts at index 3.
        entry.u64(i + 1);
        if (plus) {
            // Container entries in the listing hold fixed sizes and zero times, so their
            // attributes are left out; the handle still follows.
            if (dir_node.root) entry.boolean(false);
            else Attr::of(e, id_of(h) + 1).post_op(entry);
            entry.boolean(true);
            entry.opaque(bytes_of(h));
        }
        if (written + entry.size() > budget) {
            // The first flag ends the entry list, the second says the folder has more, so the
            // client asks again with its last cookie.
            out.boolean(false);
            out.boolean(false);
            return;
        }
        written += entry.size();
        out.append(entry);
    }
    out.boolean(false);
    out.boolean(true);
}

void Server::read(std::string_view handle, std::uint64_t offset, std::uint32_t count, Out& out) {
    count = std::min(count, max_read);
    auto fail = [&](Status s) {
        put_status(out, s);
        out.boolean(false);
    };
    auto n = node(handle);
    if (!n) return fail(n.error());
    if (n->root) return fail(Status::isdir);
    if (!running(n->id)) return fail(Status::stale);
    auto data = files_->read(n->id, n->path, offset, count);
    if (!data) return fail(status_of(data.error()));
    // Keeps the reply within the size the client asked for, even if the source returns more.
    if (data->size() > count) data->resize(count);
    put_status(out, Status::ok);
    out.boolean(false);
    out.u32(static_cast<std::uint32_t>(data->size()));
    // Fewer bytes than asked for signals the end of the file. When a file ends exactly at the
    // requested count the flag stays false, and the following read returns no bytes with the flag
    // set.
    out.boolean(data->size() < count);
    out.opaque(*data);
}

std::expected<Handle, std::uint32_t> Server::mount_path(std::string_view path) {
    // The named folder, found as LOOKUP would find it step by step, so that a client mounting
    // a folder below the root gets that folder and not the whole tree.
    auto parts = util::path_parts(path);
    if (parts.empty()) return root_handle();
    // Parent steps are refused rather than resolved, and the whole path is checked before any
    // container is looked up.
    for (auto p : parts)
        if (p == ".." || p.find('\0') != std::string_view::npos) return std::unexpected(mnt_noent);
    auto c = running_named(parts[0]);
    if (!c) return std::unexpected(mnt_noent);
    std::string inner = "/";
    // The first part names the container and the rest is the path inside it: "/web/etc/ssl" means
    // "/etc/ssl" in container "web".
    for (std::size_t i = 1; i < parts.size(); ++i) inner = child_of(inner, parts[i]);
    if (inner != "/") {
        auto st = files_->stat(c->id, inner);
        if (!st) {
            switch (status_of(st.error())) {
            case Status::noent:
            // MOUNT has no stale status, so a container that stopped in the meantime is reported
            // as a missing path.
            case Status::stale: return std::unexpected(mnt_noent);
            case Status::acces: return std::unexpected(mnt_acces);
            case Status::notdir: return std::unexpected(mnt_notdir);
            default: return std::unexpected(mnt_io);
            }
        }
        // Only a folder can be mounted; the container's top folder skips this check along with the
        // status request.
        if (!is_dir_mode(st->mode)) return std::unexpected(mnt_notdir);
    }
    return handle(Node{false, c->id, std::move(inner)});
}

bool Server::mount_proc(std::uint32_t proc, In& args, Out& out) {
    switch (proc) {
    case 0:  // NULL
    case 3:  // UMNT
    case 4:  // UMNTALL
        return true;
    case 1: {  // MNT
        auto path = args.opaque(path_max);
        // False means the arguments could not be decoded. A path that decodes but cannot be
        // mounted returns true with an error status as its answer.
        if (!path || !util::valid_utf8(*path)) return false;
        auto h = mount_path(*path);
        if (!h) {
            out.u32(h.error());
            return true;
        }
        out.u32(0);
        out.opaque(bytes_of(*h));
        out.u32(1);  // one flavour:
        out.u32(1);  // AUTH_UNIX
        return true;
    }
    case 5:  // EXPORT: "/" with no groups
        out.boolean(true);
        out.opaque("/");
        out.boolean(false);
        out.boolean(false);
        return true;
    default:
        return false;  // not reached: the caller answers PROC_UNAVAIL first
    }
}

namespace {

// The answer to a call that would change the file system (or READLINK): the status, then as
// many empty attribute slots as the call's answer has.
void refuse(Out& out, Status s, int empty_attrs) {
    // The slots must match the procedure's failure layout or the client misreads the reply. Most
    // changes report one object before and after, hence 2; RENAME does so for two folders, hence
    // 4; LINK adds the file's own attributes to its folder's two, hence 3.
    put_status(out, s);
    for (int i = 0; i < empty_attrs; ++i) out.boolean(false);
}

// READDIR's and READDIRPLUS's arguments after the handle.
struct ReaddirArgs {
    std::uint64_t cookie = 0;
    std::uint32_t limit = 0;
};
std::optional<ReaddirArgs> readdir_args(In& args, bool plus) {
    auto cookie = args.u64();
    if (!cookie) return std::nullopt;
    // These 8 bytes must still be consumed, or the size fields after them would be read from the
    // wrong place.
    if (!args.fixed(8)) return std::nullopt;  // cookie verifier, not checked
    std::optional<std::uint32_t> limit = args.u32();
    if (!limit) return std::nullopt;
    if (plus) {  // dircount is not used; maxcount is the limit
        limit = args.u32();
        if (!limit) return std::nullopt;
    }
    return ReaddirArgs{*cookie, *limit};
}

// FSSTAT's answer after the attributes.
void put_fsstat(Out& out) {
    // Fixed figures rather than measurements: 1 TiB in total with nothing free, which suits a file
    // system that takes no writes.
    out.u64(1099511627776ULL);  // total bytes
    out.u64(0);                 // free
    out.u64(0);                 // available
    out.u64(1048576);           // total files
    out.u64(0);
    out.u64(0);
    out.u32(0);  // invariance
}

// FSINFO's answer after the attributes.
void put_fsinfo(Out& out) {
    out.u32(max_read);  // rtmax
    out.u32(max_read);  // rtpref
    out.u32(4096);      // rtmult
    // Writes are refused all the same; clients refuse a server whose wtmax is 0, and
    // this size keeps a WRITE call inside the record limit so it gets its ROFS answer.
    out.u32(max_write);  // wtmax
    out.u32(max_write);  // wtpref
    out.u32(4096);      // wtmult
    out.u32(65536);     // dtpref
    // The largest file size, the highest signed 64-bit value.
    out.u64(9223372036854775807ULL);
    // Time granularity as seconds and nanoseconds: 0 and 1.
    out.u32(0);  // time_delta
    out.u32(1);
    out.u32(8);  // FSF3_HOMOGENEOUS
}

// PATHCONF's answer after the attributes.
void put_pathconf(Out& out) {
    out.u32(1);    // linkmax
    out.u32(255);  // name_max
    out.boolean(true);   // no_trunc
    out.boolean(true);   // chown_restricted
    out.boolean(false);  // case_insensitive
    out.boolean(true);   // case_preserving
}

}  // namespace

std::optional<bool> Server::nfs(std::uint32_t proc, In& args, Out& out) {
    // The result has three meanings: nothing for an unknown procedure, false for undecodable
    // arguments, and true when the answer is complete, even if it carries an error status.
    auto fh = [&]() { return args.opaque(fh_max); };
    switch (proc) {
    case 0:  // NULL
        return true;
    case 1: {  // GETATTR
        auto h = fh();
        if (!h) return false;
        auto a = attr(*h);
        if (!a) {
            put_status(out, a.error());
            return true;
        }
        put_status(out, Status::ok);
        a->put(out);
        return true;
    }
    // Calls that would change something are refused before their arguments are decoded, so even a
    // malformed one gets the read-only status.
    case 2: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 21:
        refuse(out, Status::rofs, 2);
        return true;
    case 3: {  // LOOKUP
        auto h = fh();
        if (!h) return false;
        auto name = args.opaque(name_max);
        if (!name || !util::valid_utf8(*name)) return false;
        lookup(*h, *name, out);
        return true;
    }
    case 4: {  // ACCESS
        auto h = fh();
        if (!h) return false;
        auto want = args.u32();
        if (!want) return false;
        auto a = ok_with_attr(*h, out);
        if (!a) return true;
        // The reply lists the rights granted among those asked about, so bits the client did not
        // ask for stay clear.
        out.u32(*want & access_granted);
        return true;
    }
    case 5:  // READLINK
        refuse(out, Status::notsupp, 1);
        return true;
    case 6: {  // READ
        auto h = fh();
        if (!h) return false;
        auto offset = args.u64();
        if (!offset) return false;
        auto count = args.u32();
        if (!count) return false;
        read(*h, *offset, *count, out);
        return true;
    }
    case 14:  // RENAME
        refuse(out, Status::rofs, 4);
        return true;
    case 15:  // LINK
        refuse(out, Status::rofs, 3);
        return true;
    case 16:
    case 17: {  // READDIR, READDIRPLUS
        auto h = fh();
        if (!h) return false;
        auto a = readdir_args(args, proc == 17);
        if (!a) return false;
        // Any other length reads as sixteen zero bytes: a stale handle.
        static constexpr Handle zero{};
        std::string_view dir = h->size() == handle_size ? *h : bytes_of(zero);
        readdir(dir, a->cookie, a->limit, proc == 17, out);
        return true;
    }
    case 18:
    case 19:
    case 20: {  // FSSTAT, FSINFO, PATHCONF
        auto h = fh();
        if (!h) return false;
        auto a = ok_with_attr(*h, out);
        if (!a) return true;
        if (proc == 18) put_fsstat(out);
        else if (proc == 19) put_fsinfo(out);
        else put_pathconf(out);
        return true;
    }
    default:
        return std::nullopt;
    }
}

std::optional<std::string> Server::call(std::string_view record) {
    In in(record);
    // Eight bytes hold the transaction id and the message type, so the two reads below cannot come
    // back empty. A shorter record gets no reply, as there is no id to answer to.
    if (record.size() < 8) return std::nullopt;
    std::uint32_t xid = *in.u32();
    if (*in.u32() != 0) return std::nullopt;  // not a CALL
    auto rpcvers = in.u32();
    if (!rpcvers) return std::nullopt;
    Out out;
    out.u32(xid);
    out.u32(1);  // REPLY
    if (*rpcvers != rpc_version) {
        out.u32(1);  // MSG_DENIED
        out.u32(0);  // RPC_MISMATCH
        // The lowest and highest RPC versions supported, which are the same.
        out.u32(rpc_version);
        out.u32(rpc_version);
        return std::move(out.bytes);
    }
    auto prog = in.u32();
    auto vers = in.u32();
    auto proc = in.u32();
    if (!prog || !vers || !proc) return std::nullopt;
    for (int i = 0; i < 2; ++i) {  // credential, verifier: any flavour
        if (!in.u32() || !in.opaque(auth_max)) return std::nullopt;
    }
    out.u32(0);  // MSG_ACCEPTED
    out.u32(0);  // verifier AUTH_NONE, empty
    out.u32(0);

    bool known = *prog == nfs_program || *prog == mount_program;
    if (!known) {
        out.u32(prog_unavail);
        return std::move(out.bytes);
    }
    if (*vers != served_version) {
        out.u32(prog_mismatch);
        out.u32(served_version);
        out.u32(served_version);
        return std::move(out.bytes);
    }
    In args(in.rest());
    Out result;
    bool ok = true;
    if (*prog == mount_program) {
        // Procedure 2, DUMP, is not served. It is turned away here because a false result from the
        // MOUNT handler would be reported as bad arguments instead.
        if (*proc == 2 || *proc > 5) {
            out.u32(proc_unavail);
            return std::move(out.bytes);
        }
        ok = mount_proc(*proc, args, result);
    } else {
        auto r = nfs(*proc, args, result);
        if (!r) {
            out.u32(proc_unavail);
            return std::move(out.bytes);
        }
        ok = *r;
    }
    if (!ok) return garbage(xid);
    // The result is kept apart until this point because the accept status must come before it and
    // is known only once the procedure has run.
    out.u32(0);  // SUCCESS
    out.append(result);
    return std::move(out.bytes);
}

util::Result<void> serve(util::UniqueFd conn, std::shared_ptr<FileSource> files, std::shared_ptr<Handles> handles) {
    Server server(std::move(files), std::move(handles));
    std::string record;
    for (;;) {
        record.clear();
        bool last = false;
        // A record may arrive in several fragments, each led by a 4-byte big-endian mark. The top
        // bit flags the last fragment and the other 31 give its length: 80 00 00 28 is a final
        // fragment of 40 bytes.
        while (!last) {
            char mark[4];
            auto got = util::read_exact(conn.get(), mark);
            if (!got) {
                // The peer hanging up between records is the normal end of a connection.
                if (got.error().kind == util::Kind::unexpected_eof && record.empty()) return {};
                return std::unexpected(got.error());
            }
            std::uint32_t word = (static_cast<std::uint32_t>(static_cast<unsigned char>(mark[0])) << 24) |
                                 (static_cast<std::uint32_t>(static_cast<unsigned char>(mark[1])) << 16) |
                                 (static_cast<std::uint32_t>(static_cast<unsigned char>(mark[2])) << 8) |
                                 static_cast<unsigned char>(mark[3]);
            last = (word & 0x80000000U) != 0;
            std::size_t len = word & 0x7FFFFFFFU;
            // The limit covers all fragments together and is tested before the buffer grows, so a
            // huge announced length allocates nothing.
            if (record.size() + len > max_record) return util::fail(util::Kind::invalid_data, "RPC record too large");
            std::size_t at = record.size();
            record.resize(at + len);
            ZARV_TRY(util::read_exact(conn.get(), std::span<char>(record.data() + at, len)));
        }
        auto reply = server.call(record);
        // A record that cannot be answered is dropped, and the connection goes on with the next
        // one.
        if (!reply) continue;
        // The reply goes out as one final fragment, so a 32-byte reply is led by 80 00 00 20.
        std::uint32_t len = static_cast<std::uint32_t>(reply->size()) | 0x80000000U;
        std::string frame;
        frame.reserve(reply->size() + 4);
        frame.push_back(static_cast<char>(len >> 24));
        frame.push_back(static_cast<char>(len >> 16));
        frame.push_back(static_cast<char>(len >> 8));
        frame.push_back(static_cast<char>(len));
        frame += *reply;
        ZARV_TRY(util::write_all(conn.get(), frame));
    }
}

}  // namespace zarv::daemon::nfs
