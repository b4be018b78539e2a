// The container-files server: a read-only NFS version 3 and MOUNT version 3 server over ONC RPC
// with record marking (RFC 1813, RFC 5531). The root lists the running containers by name; below
// each lies that container's file system as the agent sees it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nfs/xdr.hpp"
#include "daemon/vmlink/vmlink.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv::daemon::nfs {

// One container as the server sees it in the engine's container table.
struct Container {
    std::string id;
    std::string name;
    bool running = false;
};

// What the server needs of the engine. Every call may come from several connection threads at
// once. The engine implements it with its state lock (held only for the two table calls, never
// while the agent is asked) and the guest link's file requests.
class FileSource {
public:
    virtual ~FileSource() = default;

    // Every container of the table (id, name, running), read under the state lock.
    virtual std::vector<Container> containers() = 0;
    // The container a text names by the engine's name-or-id lookup, under the state lock:
    // "No such container: {}" or "multiple containers match {}" when it names none or several.
    virtual util::Result<Container> resolve(std::string_view text) = 0;

    // The status of a path inside a container, the link not followed: FsStatRequest.
    virtual util::Result<vmlink::FileInfo> stat(std::string_view id, std::string_view path) = 0;
    // A folder's entries in the agent's order, without "." and "..": FsListRequest.
    virtual util::Result<std::vector<vmlink::FileInfo>> list(std::string_view id, std::string_view path) = 0;
    // At most `count` bytes of a file from `offset`; fewer only at its end: FsRead.
    virtual util::Result<std::string> read(std::string_view id, std::string_view path, std::uint64_t offset,
                                           std::uint32_t count) = 0;
};

// NFS version 3 statuses the server answers.
enum class Status : std::uint32_t {
    ok = 0,
    noent = 2,
    io = 5,
    acces = 13,
    notdir = 20,
    isdir = 21,
    rofs = 30,
    stale = 70,
    badhandle = 10001,
    notsupp = 10004,
};

// The NFS status for an error from the engine or the agent, by its text.
Status status_of(const util::Error& error);

// What a file handle stands for: the root, or a path inside a container ("/" for its root).
struct Node {
    bool root = false;
    std::string id;
    std::string path;

    static Node server_root() { return Node{true, {}, {}}; }
    auto operator<=>(const Node&) const = default;
};

using Handle = std::array<char, 16>;
inline constexpr std::size_t handle_size = 16;
// Eight bytes 0xFF, eight zero bytes.
Handle root_handle();
std::string_view bytes_of(const Handle& h);

// The handle table every connection shares: node ids are positions plus one, under one epoch.
class Handles {
public:
    static constexpr std::size_t capacity = 50000;

    // The node a handle stands for: BADHANDLE for another length, STALE for an old epoch or
    // an id the table does not hold.
    std::expected<Node, Status> node(std::string_view handle) const;
    // The node's handle; a new node is added, emptying the table under the next epoch first
    // when it is full.
    Handle handle(const Node& node);

    std::uint64_t epoch() const;
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::vector<Node> nodes_;
    std::map<Node, std::uint64_t> index_;
    std::uint64_t epoch_ = 0;
};

// The attributes of one node.
struct Attr {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint32_t mtime_nsec = 0;
    std::uint64_t fileid = 0;
    std::uint32_t mode = 0;
    bool is_dir = false;
    bool is_link = false;

    // fattr3, never with a write bit.
    void put(Out& out) const;
    // TRUE, then the attributes.
    void post_op(Out& out) const;

    static Attr of(const vmlink::FileInfo& info, std::uint64_t fileid);
};
using AttrResult = std::expected<Attr, Status>;

// The root's modification time: a hash of the running containers' ids, so that it changes
// whenever that set changes.
std::pair<std::int64_t, std::uint32_t> root_mtime(std::vector<std::string> running_ids);

// The complete GARBAGE_ARGS reply to a call.
std::string garbage(std::uint32_t xid);

// The largest call record a connection accepts.
inline constexpr std::size_t max_record = 65536;
// The most a READ moves.
inline constexpr std::uint32_t max_read = 524288;
// The write size FSINFO announces: a WRITE of it with its call header fits in `max_record`.
inline constexpr std::uint32_t max_write = 32768;

// One connection's server, with its listing cache.
class Server {
public:
    Server(std::shared_ptr<FileSource> files, std::shared_ptr<Handles> handles)
        : files_(std::move(files)), handles_(std::move(handles)) {}

    // The reply to one call record; nothing when the call is not answered.
    std::optional<std::string> call(std::string_view record);

    std::expected<Node, Status> node(std::string_view handle) const { return handles_->node(handle); }
    Handle handle(const Node& node) { return handles_->handle(node); }
    AttrResult attr(std::string_view handle);
    bool running(std::string_view id);

    // Each procedure writes its whole result; false when its arguments cannot be read.
    bool mount_proc(std::uint32_t proc, In& args, Out& out);
    // Nothing for a procedure beyond the table.
    std::optional<bool> nfs(std::uint32_t proc, In& args, Out& out);

    void lookup(std::string_view dir, std::string_view name, Out& out);
    void readdir(std::string_view dir, std::uint64_t cookie, std::uint32_t limit, bool plus, Out& out);
    void read(std::string_view handle, std::uint64_t offset, std::uint32_t count, Out& out);
    // The handle a MNT of a path gives, or the MOUNT status.
    std::expected<Handle, std::uint32_t> mount_path(std::string_view path);

private:
    std::optional<Container> running_named(std::string_view name);
    // The attributes of a folder handle; nothing when it names no folder, the failure reply
    // then written.
    std::optional<Attr> folder_attr(std::string_view dir, Out& out);
    // The status and post-operation attributes that open an answer about a handle; nothing
    // when the attributes failed, the failure reply then written.
    std::optional<Attr> ok_with_attr(std::string_view handle, Out& out);

    std::shared_ptr<FileSource> files_;
    std::shared_ptr<Handles> handles_;
    struct Listing {
        Handle dir{};
        std::vector<vmlink::FileInfo> entries;
    };
    std::optional<Listing> cache_;
};

// Serves one connection until it ends: the peer's end of stream, a failed read or write, or a
// record above `max_record` ("RPC record too large").
util::Result<void> serve(util::UniqueFd conn, std::shared_ptr<FileSource> files, std::shared_ptr<Handles> handles);

}  // namespace zarv::daemon::nfs
