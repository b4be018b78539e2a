// The Files tab: a container's files read through the engine's container-files server, as an NFS
// client in user space over the server's socket, and the copy of one into ~/Downloads.
//
// Every path is walked one name at a time from the container's own folder on that server. A
// symbolic link is followed here, never by the server or the system: its target is read from the
// engine and walked again from the container's root (an absolute target) or from the link's
// folder, and ".." never climbs above the container's root, so no link leads outside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flavor.hpp"
#include "client/client.hpp"
#include "daemon/finder/finder.hpp"
#include "daemon/nfs/xdr.hpp"
#include "prefs/prefs.hpp"
#include "ui/detail/detail.hpp"
#include "ui/emit.hpp"
#include "ui/escape.hpp"
#include "ui/host.hpp"
#include "util/file.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

extern char** environ;

namespace zarv::ui::detail {

namespace fs = std::filesystem;
namespace nfs = daemon::nfs;
using nlohmann::json;
using util::Kind;

namespace {

// The RPC program number and version of NFS 3, which go into the header of each call.
constexpr std::uint32_t NFS_PROG = 100003, NFS_VERS = 3;
constexpr std::uint32_t GETATTR = 1, LOOKUP = 3, READ = 6, READDIRPLUS = 17;
// 256 KiB; a file of exactly this size is still shown as text.
constexpr std::uint64_t PREVIEW_MAX = 262144;
// A longer folder is listed up to this many entries, without an error.
constexpr std::size_t LIST_MAX = 10000;
// Counted over one whole walk, not per name, so links that point at each other come to an end.
constexpr int LINK_HOPS = 40;

// Times are kept in whole seconds; the nanoseconds of the reply are dropped.
struct Attr {
    std::uint32_t type = 0;  // 1 file, 2 folder, 5 link
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

// The statuses in the first case have the same numbers as the errno values for a missing entry, an
// input/output error, denied access, not a folder and is a folder, so they pass straight through
// as system errors. Status 70 is a stale handle, which is told to the user as a container that is
// not running.
util::Error nfs_error(std::uint32_t status) {
    switch (status) {
    case 2: case 5: case 13: case 20: case 21: return util::sys_error(static_cast<int>(status));
    case 70: return util::Error{Kind::not_found, 0, "the container is not running"};
    default: return util::Error{Kind::other, 0, fmt::format("the files server answered NFS status {}", status)};
    }
}

// The fields have no names on the wire, so their order is all there is: those not wanted must
// still be read to reach the next one. The record takes 84 bytes.
std::optional<Attr> fattr(nfs::In& in) {
    auto type = in.u32();
    if (!type) return std::nullopt;
    for (int i = 0; i < 4; ++i) in.u32();  // mode, nlink, uid, gid
    auto sz = in.u64();
    in.u64(); in.u64(); in.u64(); in.u64();  // used, rdev, fsid, fileid
    in.u64();  // atime
    auto secs = in.u32();
    auto nsec = in.u32();
    // ctime is not used, but reading it must succeed, so that a record cut off at its end is
    // refused.
    if (!in.u64() || !sz || !secs || !nsec) return std::nullopt;  // ctime
    return Attr{*type, *sz, static_cast<std::int64_t>(*secs)};
}
// Optional attributes are led by a word that is 0 when none follow. An empty result means either
// that or a reply too short to read; callers that need the attributes treat both as an error.
std::optional<Attr> post_op(nfs::In& in) {
    auto follows = in.u32();
    if (!follows || !*follows) return std::nullopt;
    return fattr(in);
}

// One connection to the files server; calls are answered in order.
class Client {
public:
    // Makes a new connection on each call, which the returned Client owns and closes.
    static util::Result<Client> open() {
        auto home = util::env("HOME");
        if (!home) return util::fail(Kind::not_found, "HOME is not set");
        auto fd = ZARV_TRY(util::socket::connect(nfs::socket_path(*home)));
        // Thirty seconds for one receive, so that a silent server cannot hold a worker thread for
        // ever.
        timeval tv{30, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return Client(std::move(fd));
    }

    // The procedure's result after an accepted, successful reply: the status word first.
    util::Result<std::string> call(std::uint32_t proc, const nfs::Out& args) {
        // Builds one RPC call, sends it as a single fragment, then blocks until the whole reply
        // has been gathered. Since one call is finished before the next is written, the next reply
        // on the socket must belong to this call.
        nfs::Out rec;
        rec.u32(++xid_);
        rec.u32(0);  // CALL
        // The version of the RPC protocol itself, not of NFS.
        rec.u32(2);
        rec.u32(NFS_PROG);
        rec.u32(NFS_VERS);
        rec.u32(proc);
        rec.u32(1);  // AUTH_UNIX
        // The credential is encoded apart because it goes into the call as one block led by its
        // length. It holds a stamp of 0, the machine name, user 0, group 0 and an empty list of
        // further groups.
        nfs::Out cred;
        cred.u32(0);
        cred.opaque("zarv");
        cred.u32(0);
        cred.u32(0);
        cred.u32(0);
        rec.opaque(cred.bytes);
        // An empty verifier: kind 0, length 0.
        rec.u32(0);
        rec.u32(0);
        rec.append(args);
        // On a stream, each fragment is led by a big-endian word: the top bit marks the last
        // fragment and the other 31 bits give its length without the word itself. A call of 100
        // bytes gets 0x80000064.
        std::uint32_t mark = static_cast<std::uint32_t>(rec.size()) | 0x80000000U;
        std::string frame{static_cast<char>(mark >> 24), static_cast<char>(mark >> 16), static_cast<char>(mark >> 8),
                          static_cast<char>(mark)};
        frame += rec.bytes;
        ZARV_TRY(util::write_all(fd_.get(), frame));
        std::string reply;
        // The reply may come in several fragments; their payloads are joined until one has the top
        // bit set.
        for (bool last = false; !last;) {
            char m[4];
            ZARV_TRY(util::read_exact(fd_.get(), m));
            std::uint32_t w = (std::uint32_t(std::uint8_t(m[0])) << 24) | (std::uint32_t(std::uint8_t(m[1])) << 16) |
                              (std::uint32_t(std::uint8_t(m[2])) << 8) | std::uint8_t(m[3]);
            last = (w & 0x80000000U) != 0;
            std::size_t len = w & 0x7FFFFFFFU;
            // Checked before the resize and against the total, so a wrong length cannot make the
            // page allocate more than 8 MiB.
            if (reply.size() + len > (8u << 20)) return util::fail(Kind::invalid_data, "the files server's answer is too large");
            std::size_t at = reply.size();
            reply.resize(at + len);
            ZARV_TRY(util::read_exact(fd_.get(), std::span<char>(reply.data() + at, len)));
        }
        nfs::In in(reply);
        // The declarators are evaluated from left to right, and the reads depend on that order.
        auto x = in.u32(), type = in.u32(), accepted = in.u32(), flavour = in.u32();
        auto verf = in.opaque(400);
        auto accept = in.u32();
        // Wanted are this call's number, message type 1 (a reply), 0 for accepted and 0 for
        // success. Another number is an error and is not skipped, as no other call can be waiting.
        if (!x || *x != xid_ || !type || *type != 1 || !accepted || *accepted != 0 || !flavour || !verf || !accept ||
            *accept != 0)
            return util::fail(Kind::invalid_data, "the files server refused the call");
        // A copy, because `in` reads from the local `reply`.
        return std::string(in.rest());
    }

    // Gives the handle and attributes of one name in a folder. Attributes are optional in the
    // protocol but required here, since the walk has to know whether the name is a link.
    util::Result<std::pair<nfs::Handle, Attr>> lookup(const nfs::Handle& dir, std::string_view name) {
        nfs::Out a;
        a.opaque(nfs::bytes_of(dir));
        a.opaque(name);
        auto res = ZARV_TRY(call(LOOKUP, a));
        nfs::In in(res);
        auto st = in.u32();
        if (!st) return bad();
        if (*st != 0) return std::unexpected(nfs_error(*st));
        auto h = in.opaque(64);
        // Handles are copied into a fixed-size array, so one of another length is refused before
        // the memcpy.
        if (!h || h->size() != nfs::handle_size) return bad();
        auto attr = post_op(in);
        if (!attr) return bad();
        nfs::Handle out{};
        std::memcpy(out.data(), h->data(), nfs::handle_size);
        return std::pair{out, *attr};
    }

    util::Result<Attr> getattr(const nfs::Handle& h) {
        nfs::Out a;
        a.opaque(nfs::bytes_of(h));
        auto res = ZARV_TRY(call(GETATTR, a));
        nfs::In in(res);
        auto st = in.u32();
        if (!st) return bad();
        if (*st != 0) return std::unexpected(nfs_error(*st));
        auto attr = fattr(in);
        if (!attr) return bad();
        return *attr;
    }

    // The server may leave out the attributes or the handle of an entry; the entry is then still
    // listed.
    struct Entry {
        std::string name;
        std::optional<Attr> attr;
        std::optional<nfs::Handle> handle;
    };
    // Reads a folder page by page: each call resumes after the cookie of the last entry seen, and
    // 0 starts at the beginning.
    util::Result<std::vector<Entry>> list(const nfs::Handle& dir) {
        std::vector<Entry> out;
        std::uint64_t cookie = 0;
        for (;;) {
            nfs::Out a;
            a.opaque(nfs::bytes_of(dir));
            a.u64(cookie);
            a.u64(0);
            // The most bytes of names, then the most bytes of the whole answer, that one page may
            // take.
            a.u32(32768);
            a.u32(65536);
            auto res = ZARV_TRY(call(READDIRPLUS, a));
            nfs::In in(res);
            auto st = in.u32();
            if (!st) return bad();
            if (*st != 0) return std::unexpected(nfs_error(*st));
            post_op(in);
            if (!in.u64()) return bad();
            bool any = false;
            for (;;) {
                auto follows = in.u32();
                if (!follows) return bad();
                // A 0 in place of another entry ends this page, not the folder; the end-of-folder
                // word comes after it.
                if (!*follows) break;
                in.u64();  // fileid
                auto name = in.opaque(4096);
                auto next = in.u64();
                if (!name || !next) return bad();
                Entry e{std::string(*name), post_op(in), std::nullopt};
                auto has_handle = in.u32();
                if (!has_handle) return bad();
                if (*has_handle) {
                    auto h = in.opaque(64);
                    if (!h) return bad();
                    if (h->size() == nfs::handle_size) {
                        nfs::Handle hh{};
                        std::memcpy(hh.data(), h->data(), nfs::handle_size);
                        e.handle = hh;
                    }
                }
                cookie = *next;
                any = true;
                // Entries above the limit are still decoded, so that the reader arrives at the
                // end-of-folder word.
                if (out.size() < LIST_MAX) out.push_back(std::move(e));
            }
            auto eof = in.u32();
            if (!eof) return bad();
            // A page with no entries and no end mark would leave the cookie as it was and repeat
            // the same call without end, so it finishes the list too.
            if (*eof || !any || out.size() >= LIST_MAX) return out;
        }
    }

    // One piece of a file; empty at its end.
    util::Result<std::string> read(const nfs::Handle& h, std::uint64_t offset, std::uint32_t count) {
        nfs::Out a;
        a.opaque(nfs::bytes_of(h));
        a.u64(offset);
        a.u32(count);
        auto res = ZARV_TRY(call(READ, a));
        nfs::In in(res);
        auto st = in.u32();
        if (!st) return bad();
        if (*st != 0) return std::unexpected(nfs_error(*st));
        post_op(in);
        // Steps past the byte count and the end-of-file word; the data carries its own length, and
        // callers read on until a piece is empty.
        in.u32();
        in.u32();
        auto data = in.opaque(nfs::max_read);
        if (!data) return bad();
        return std::string(*data);
    }

private:
    explicit Client(util::UniqueFd fd) : fd_(std::move(fd)) {}
    // One shared error for each place where an answer ends too early or has the wrong form.
    static std::unexpected<util::Error> bad() {
        return std::unexpected(util::Error{Kind::invalid_data, 0, "the files server's answer cannot be read"});
    }
    util::UniqueFd fd_;
    std::uint32_t xid_ = 0;
};

// {"etc", "passwd"} becomes "/etc/passwd"; no parts give "/", the container's root.
std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += "/" + p;
    return s.empty() ? "/" : s;
}

// The target of a link in the container, from the engine's archive of that one path.
util::Result<std::string> link_target(const std::string& container, const std::string& path) {
    // The engine answers with a tar stream whose entry for a link carries the target. Both values
    // are escaped because they become part of the request's URL.
    auto r = ZARV_TRY(client::send("GET", fmt::format("/containers/{}/archive?path={}", path_escape(container),
                                                      path_escape(path))));
    if (r.status < 200 || r.status > 299) return util::fail(Kind::other, client::Response::error(r.body));
    std::string_view tar = r.body;
    // A target too long for the header's field comes in an extra entry ahead of the link's own, so
    // it is held until the link turns up.
    std::optional<std::string> long_link;
    while (tar.size() >= 512) {
        std::string_view h = tar.substr(0, 512);
        std::size_t size = 0;
        // The size is written in octal digits, and the padding around them is skipped:
        // "00000000144" is 100.
        for (char c : h.substr(124, 12)) {
            if (c < '0' || c > '7') continue;
            size = size * 8 + static_cast<std::size_t>(c - '0');
        }
        std::string_view data = tar.substr(512, std::min(size, tar.size() - 512));
        char type = h[156];
        // The GNU form: the entry's data is the long target, ended by a zero byte.
        if (type == 'K') {
            long_link = std::string(data.substr(0, data.find('\0')));
        } else if (type == 'x') {
            // Records "LEN key=value\n".
            for (std::string_view rest = data; !rest.empty();) {
                // LEN counts the whole record, its own digits and the newline included. For "15
                // linkpath=/a\n" the space is at 2, so the record's text is 15 - 2 - 2 = 11
                // characters, "linkpath=/a", and the target is "/a".
                auto sp = rest.find(' ');
                std::size_t len = 0;
                for (char c : rest.substr(0, sp)) len = len * 10 + static_cast<std::size_t>(c - '0');
                if (sp == std::string_view::npos || len == 0 || len > rest.size()) break;
                std::string_view rec = rest.substr(sp + 1, len - sp - 2);
                if (rec.starts_with("linkpath=")) long_link = std::string(rec.substr(9));
                rest.remove_prefix(len);
            }
        } else if (type == '2') {
            if (long_link) return *long_link;
            // The field holds 100 bytes and has no closing zero when it is full; find then gives
            // npos and all of it is taken.
            std::string_view l = h.substr(157, 100);
            return std::string(l.substr(0, l.find('\0')));
        } else {
            break;
        }
        // Data is padded to blocks of 512: a size of 15 moves on by 1024, a size of 0 by the 512
        // of the header alone. A stream cut short is used up instead of overrun.
        tar.remove_prefix(512 + (size + 511) / 512 * 512 > tar.size() ? tar.size() : 512 + (size + 511) / 512 * 512);
    }
    return util::fail(Kind::invalid_data, fmt::format("{}: not a symbolic link", path));
}

// `path` is empty for the container's root. Its names can be extended and walked again without
// meeting the links already followed.
struct Found {
    nfs::Handle handle{};
    Attr attr;
    std::vector<std::string> path;  // inside the container, links resolved
};

// Walks `parts` from the container's root; links on the way are followed, the last one only
// when `follow_last`.
util::Result<Found> resolve(Client& c, const std::string& container, std::vector<std::string> parts, bool follow_last) {
    // The server's root has one folder per container, so the container's name is looked up like
    // any other.
    auto root = ZARV_TRY(c.lookup(nfs::root_handle(), container));
    // Works as a stack. ".." pops it instead of asking the server for a parent, and on an empty
    // stack does nothing, which is what keeps the walk inside the container.
    std::vector<std::pair<std::string, std::pair<nfs::Handle, Attr>>> at;  // the folders walked into
    auto here = [&] { return at.empty() ? root : at.back().second; };
    int hops = 0;
    // Taking names off the end is cheap, and a link's target can be pushed on top of the names
    // still to come.
    std::reverse(parts.begin(), parts.end());  // a stack: the next name last
    while (!parts.empty()) {
        std::string name = std::move(parts.back());
        parts.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (!at.empty()) at.pop_back();
            continue;
        }
        auto [h, attr] = ZARV_TRY(c.lookup(here().first, name));
        // A link in the middle must be followed to go on; one at the end is followed at the
        // caller's wish, and otherwise is itself the result.
        if (attr.type == 5 && (!parts.empty() || follow_last)) {
            if (++hops > LINK_HOPS) return util::fail(Kind::invalid_input, std::strerror(ELOOP));
            std::vector<std::string> inside;
            // The link's own path is built from the folders really walked, so the engine is asked
            // about a path whose earlier links are already resolved.
            for (const auto& p : at) inside.push_back(p.first);
            inside.push_back(name);
            std::string target = ZARV_TRY(link_target(container, joined(inside)));
            // An absolute target starts again at the container's root. For a relative one the
            // stack is left alone: the link was not pushed, so its top is the link's folder.
            if (target.starts_with('/')) at.clear();
            auto more = util::path_parts(target);
            // Pushed last name first, so that the first is walked next. With "run" a link to
            // "/run" in "/var/run/x", the names left go from {"x"} to {"x", "run"}, and "run" is
            // looked up in the root.
            for (auto it = more.rbegin(); it != more.rend(); ++it) parts.emplace_back(*it);
            continue;
        }
        at.emplace_back(std::move(name), std::pair{h, attr});
    }
    Found f;
    std::tie(f.handle, f.attr) = here();
    for (auto& p : at) f.path.push_back(p.first);
    return f;
}

// Checks the path, connects and walks. The Client is returned along with the result, so that the
// caller can go on reading the found handle over the same connection.
util::Result<std::pair<Client, Found>> open_path(const std::string& name, const std::string& path, bool follow_last) {
    auto parts = ZARV_TRY(container_path(name, path));
    auto c = ZARV_TRY(Client::open());
    // container_path puts the container's name first; the walk wants it apart from the path
    // inside.
    std::string container = parts.front();
    parts.erase(parts.begin());
    auto f = ZARV_TRY(resolve(c, container, std::move(parts), follow_last));
    return std::pair{std::move(c), std::move(f)};
}

void spawn(const char* name, std::function<void()> body) { (void)util::spawn_detached(name, std::move(body)); }

// Builds the rows of one folder. A link is shown with the kind, size and time of what it leads to,
// which takes a walk of its own for each link.
util::Result<json> list_folder(const std::string& name, const std::string& path) {
    auto o = ZARV_TRY(open_path(name, path, true));
    auto& [c, dir] = o;
    if (dir.attr.type != 2) return util::fail(Kind::invalid_input, std::strerror(ENOTDIR));
    auto entries = ZARV_TRY(c.list(dir.handle));
    struct Row {
        std::string name;
        bool dir = false, link = false;
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
    };
    std::vector<Row> rows;
    std::string container = name;
    for (auto& e : entries) {
        if (e.name == "." || e.name == "..") continue;
        // The row's name is made valid UTF-8 for the JSON event; the raw `e.name` is kept for
        // looking up links, as the changed one might not exist.
        Row r{util::lossy_utf8(e.name)};
        std::optional<Attr> a = e.attr;
        // Set before `a` is replaced by the target's attributes, so a link to a folder is both
        // `link` and `dir` and sorts among the folders.
        r.link = a && a->type == 5;
        if (r.link) {
            auto inside = dir.path;
            inside.push_back(e.name);
            auto t = resolve(c, container, inside, true);
            if (t) a = t->attr;
            // A dangling or looping link keeps its own status.
        }
        // Without attributes the row stays a plain file of size 0 and time 0.
        if (a) {
            r.dir = a->type == 2;
            r.size = a->size;
            r.mtime = std::max<std::int64_t>(0, a->mtime);
        }
        rows.push_back(std::move(r));
    }
    // Names compare by bytes, so "Zeta" comes before "alpha".
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.dir != b.dir) return a.dir;
        return a.name < b.name;
    });
    json out = json::array();
    for (auto& r : rows)
        out.push_back(json{{"dir", r.dir}, {"link", r.link}, {"mtime", r.mtime}, {"name", r.name}, {"size", r.size}});
    return out;
}

}  // namespace

util::Result<std::vector<std::string>> container_path(std::string_view name, std::string_view path) {
    // The leading dot rules out "." and ".." as well as hidden names, none of which may stand in
    // for a container.
    if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.')
        return util::fail(Kind::invalid_input, "not a container name");
    std::vector<std::string> out{std::string(name)};
    bool first = true;
    for (auto part : util::split(path, '/')) {
        if (part.empty()) continue;
        // ".." is refused wherever it stands, "." only as the first name; later ones are dropped.
        // With the name "web", "/etc//./passwd" gives {"web", "etc", "passwd"}, while "/./etc" is
        // refused. A link's target does not come through here: there, ".." is allowed and handled
        // by the walk.
        if (part == ".." || (first && part == ".") || part.find('\0') != std::string_view::npos)
            return util::fail(Kind::invalid_input, "not a path in the container");
        if (part != ".") out.emplace_back(part);
        first = false;
    }
    return out;
}

void files(const std::string& name, const std::string& path) {
    spawn("zarv-files", [name, path] {
        auto r = list_folder(name, path);
        // On failure the event still has an empty `entries` list beside `error`. Name and path are
        // sent back so that the page can tell which request is answered.
        json ev = {{"entries", r ? *r : json::array()}, {"name", name}, {"path", path}, {"type", "files"}};
        if (!r) ev["error"] = r.error().text();
        emit(dump(ev));
    });
}

void preview(const std::string& name, const std::string& path) {
    spawn("zarv-preview", [name, path] {
        json ev = {{"name", name}, {"path", path}, {"type", "preview"}};
        // The inner function gives ZARV_TRY a place to return to, so that success and failure both
        // reach the single emit below.
        auto body = [&]() -> util::Result<void> {
            auto o = ZARV_TRY(open_path(name, path, true));
            auto& [c, f] = o;
            if (f.attr.type == 2) return util::fail(Kind::invalid_input, std::strerror(EISDIR));
            if (f.attr.size > PREVIEW_MAX) {
                // "binary" tells the page that there is no text to show, whether for size or for
                // content.
                ev["binary"] = true;
                return {};
            }
            std::string data;
            for (;;) {
                auto piece = ZARV_TRY(c.read(f.handle, data.size(), nfs::max_read));
                if (piece.empty()) break;
                data += piece;
                // The size known from the walk can be out of date by the time of reading, so the
                // limit is checked again on what really came.
                if (data.size() > PREVIEW_MAX) {
                    ev["binary"] = true;
                    return {};
                }
            }
            // A zero byte is valid UTF-8 and needs a test of its own.
            if (!util::valid_utf8(data) || data.find('\0') != std::string::npos) ev["binary"] = true;
            else ev["text"] = std::move(data);
            return {};
        }();
        if (!body) ev["error"] = body.error().text();
        emit(dump(ev));
    });
}

// The number goes before the last extension: "a.tar.gz" becomes "a.tar 2.gz". A dot at the start
// begins no extension, so ".bashrc" becomes ".bashrc 2". The loop ends when `taken` says no.
std::string free_name(std::string_view file, const std::function<bool(const std::string&)>& taken) {
    std::string stem(file), ext;
    auto dot = file.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && file != "..") {
        stem = std::string(file.substr(0, dot));
        ext = std::string(file.substr(dot));
    }
    std::string candidate(file);
    for (int n = 2; taken(candidate); ++n) candidate = fmt::format("{} {}{}", stem, n, ext);
    return candidate;
}

util::Result<fs::path> download(const std::string& name, const std::string& path) {
    auto parts = ZARV_TRY(container_path(name, path));
    const std::string file = parts.back();
    // One part means that the path named just the container.
    if (parts.size() < 2 || file == "." || file == "..") return util::fail(Kind::invalid_input, "not a file");
    auto home = util::env("HOME");
    if (!home) return util::fail(Kind::not_found, "HOME is not set");
    fs::path folder = fs::path(*home) / "Downloads";
    ZARV_TRY(util::create_dirs(folder, 0777));
    // The source is opened and checked before a name is taken, so a wrong path leaves no empty
    // file in the folder. A link is followed, but the copy keeps the link's name.
    auto o = ZARV_TRY(open_path(name, path, true));
    auto& [c, f] = o;
    if (f.attr.type != 1) return util::fail(Kind::invalid_input, "not a file");
    // The free name is taken with O_EXCL, so a file that appears meanwhile is never overwritten.
    util::UniqueFd out;
    fs::path target;
    for (std::string skip;;) {
        std::string pick = free_name(file, [&](const std::string& n) {
            struct stat st;
            return n == skip || ::stat((folder / n).c_str(), &st) == 0;
        });
        target = folder / pick;
        out = util::UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (out) break;
        // An existing name leads to another pick; other errors, such as denied access, end the
        // download.
        if (errno != EEXIST) return util::fail_errno(errno, target.string());
        skip = pick;
    }
    auto copied = [&]() -> util::Result<void> {
        for (std::uint64_t at = 0;;) {
            auto piece = ZARV_TRY(c.read(f.handle, at, nfs::max_read));
            if (piece.empty()) return {};
            ZARV_TRY(util::write_all(out.get(), piece));
            // Moves on by what arrived, which may be less than was asked for.
            at += piece.size();
        }
    }();
    if (!copied) {
        // Closed first, then removed, so that a failed copy does not pass for a whole file.
        out.reset();
        std::error_code ec;
        fs::remove(target, ec);
        return std::unexpected(copied.error());
    }
    return target;
}

util::Result<void> reveal(const std::string& name, const std::string& path) {
    auto parts = ZARV_TRY(container_path(name, path));
    auto home = util::env("HOME");
    if (!home) return util::fail(Kind::not_found, "HOME is not set");
    // Here the path is taken on the system's mount of the files server, because the desktop's file
    // manager needs a real path.
    fs::path p = nfs::mount_point(*home);
    for (const auto& s : parts) p /= s;
    std::error_code ec;
    if (!fs::exists(p, ec))
        return util::fail(Kind::not_found, "the container's files are not mounted on this computer");
    // The qualifier is needed: the function of the same name in this namespace would hide the
    // other.
    ui::reveal(p.string());
    return {};
}

util::Result<void> terminal(const std::string& name) {
    // The name goes unquoted into a shell line and into a file name below, so just letters,
    // digits, '_', '.' and '-' are let through.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                   ch == '.' || ch == '-';
        }))
        return util::fail(Kind::invalid_input, "not a container name");
    auto docker = client::docker_cli();
    if (!docker) return util::fail(Kind::not_found, "no docker CLI found");
    // Inside single quotes the shell gives no character a meaning but the quote itself; that one
    // closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    auto quote = [](std::string_view s) {
        std::string q = "'";
        for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return q + "'";
    };
    auto dir = state_dir();
    if (!dir) return util::fail(Kind::not_found, "HOME is not set");
    fs::path run = *dir / "run";
    ZARV_TRY(util::create_dirs(run, 0777));
    fs::path script = run / fmt::format("shell-{}.command", name);
    // Inside the container bash is preferred and sh is the fallback. The inner `exec` puts that
    // shell in the place of the `sh` that looked for it.
    std::string line = fmt::format("{} --context {} exec -it {} sh -c 'exec $(command -v bash || command -v sh)'",
                                   quote(docker->string()), quote(flavor::SHORT.get()), name);
    // The script removes itself before its `exec`, since nothing after that line would run. Mode
    // 0700 lets the terminal execute it.
    ZARV_TRY(util::write_atomic(script, fmt::format("#!/bin/sh\nrm -f \"$0\"\nexec {}\n", line), 0700));
    // The desktop's own choice first (TERMINAL, then the Debian alternative every terminal registers),
    // then the terminals Linux desktops ship; the first that starts runs the script.
    std::vector<std::pair<std::string, std::string>> terminals;
    // A value with a slash is passed over; the others are tried by name like the rest of the list.
    if (auto t = util::env("TERMINAL"); t && !t->empty() && t->find('/') == std::string::npos) terminals.emplace_back(*t, "-e");
    for (auto [prog, flag] : {std::pair{"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"}, {"xterm", "-e"}})
        terminals.emplace_back(prog, flag);
    std::string arg = script.string();
    for (auto& [prog, flag] : terminals) {
        char* argv[] = {prog.data(), flag.data(), arg.data(), nullptr};
        pid_t pid = -1;
        // Searches PATH. A program that is absent or may not be executed leads to the next one;
        // another error ends the attempt.
        int e = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
        if (e == ENOENT || e == EACCES) continue;
        if (e != 0) return util::fail_errno(e, prog);
        (void)util::spawn_detached("", [pid] {
            // Collects the terminal's exit status so that it does not stay a zombie while the app
            // runs.
            int st = 0;
            ::waitpid(pid, &st, 0);
        });
        return {};
    }
    std::error_code ec;
    // No terminal started, so the script will not run and cannot remove itself.
    fs::remove(script, ec);
    return util::fail(Kind::not_found,
                      "no terminal program is installed here (x-terminal-emulator, gnome-terminal, konsole or xterm); "
                      "type the commands in this tab's console instead");
}

}  // namespace zarv::ui::detail
