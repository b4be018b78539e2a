/*
 * Carries out the page's commands that remove images, volumes and networks, and keeps the list of
 * image pulls that have been asked for. Names from the page go through checked_path before they
 * become part of an engine path, and outcomes go back through emit or act. A pull record is made
 * by asked_to_pull, taken by claim_pull and erased by drop_pull, with cancel_pull free to mark it
 * in between. The mutex inside the list guards the records, since these calls may come from
 * different threads.
 */
#include "ui/pulls.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "image/reference.hpp"
#include "ui/emit.hpp"
#include "ui/engine.hpp"
#include "ui/lists.hpp"
#include "ui/request.hpp"
#include "util/text.hpp"

namespace zarv::ui {

namespace {

// Letters, digits and a few marks go into a path as they are; the slash is kept only on request.
bool kept(unsigned char c, bool slash) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == ':' || c == '@' || (slash && c == '/');
}

// With slash set, the text is escaped segment by segment and its slashes stay: "a b/c" gives
// "a%20b/c". Without it the whole text is one segment, so "a/b" gives "a%2Fb".
std::string escape(std::string_view text, bool slash) {
    std::string out;
    std::size_t start = 0;
    // The bound includes text.size() so that a trailing slash leads to one last empty segment;
    // find and substr both accept that position.
    while (start <= text.size()) {
        std::size_t end = slash ? text.find('/', start) : std::string_view::npos;
        std::string_view seg = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A segment that is just "." or ".." has its dots escaped, so "a/../b" becomes
        // "a/%2E%2E/b" and does not read as a plain step up the path. Longer runs such as "..."
        // stay as they are.
        bool dots = !seg.empty() && seg.find_first_not_of('.') == std::string_view::npos && seg.size() <= 2;
        for (char ch : seg) {
            // The cast keeps bytes from 0x80 up positive, so they format as two hex digits.
            auto c = static_cast<unsigned char>(ch);
            if (kept(c, false) && !(dots && c == '.')) out.push_back(ch);
            else out += fmt::format("%{:02X}", c);
        }
        if (end == std::string_view::npos) break;
        out.push_back('/');
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string path_escape(std::string_view text) { return escape(text, true); }
std::string path_segment(std::string_view text) { return escape(text, false); }

// Control characters are refused outright, not escaped. Use whole_segment for ids and names that
// must stay one path segment, and false for image references, whose slashes separate segments.
util::Result<std::string> checked_path(std::string_view text, bool whole_segment) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return util::fail(util::Kind::invalid_input, "names cannot hold control characters");
    }
    return whole_segment ? path_segment(text) : path_escape(text);
}

PullList& PULLING() {
    static PullList list;
    return list;
}
std::atomic<std::uint64_t> PULL_RUN{0};

// Records the pull before any worker has claimed it. Text that does not parse as a reference
// leaves no record. Asking twice for one image makes two records with different ids, and the
// socket starts at -1, meaning none.
void asked_to_pull(std::string_view text) {
    auto ref = zarv_image::reference::Reference::parse(util::trim(text));
    if (!ref) return;
    std::uint64_t id = PULL_RUN.fetch_add(1);
    auto& l = PULLING();
    std::lock_guard lk(l.mu);
    l.records.push_back(Pulling{ref->short_name(), id, -1, false, false});
}

// Marks every record of that name, claimed or not. The socket is shut down but not closed: that
// ends a blocked read on it, while the descriptor number stays taken until drop_pull closes it
// under the same lock.
void cancel_pull(std::string_view name) {
    auto& l = PULLING();
    std::lock_guard lk(l.mu);
    for (auto& r : l.records) {
        if (r.name != name) continue;
        r.cancelled = true;
        if (r.socket != -1) ::shutdown(r.socket, SHUT_RDWR);
    }
}

// No id, or an id whose record has been dropped, counts as not cancelled.
bool pull_cancelled(std::optional<std::uint64_t> id) {
    if (!id) return false;
    auto& l = PULLING();
    std::lock_guard lk(l.mu);
    for (const auto& r : l.records)
        if (r.id == *id) return r.cancelled;
    return false;
}

// Hands out the oldest unclaimed record of the name, so two requests for the same image get one
// record each. The name must be in the short_name() form that asked_to_pull stored.
std::optional<std::uint64_t> claim_pull(std::string_view short_name) {
    auto& l = PULLING();
    std::lock_guard lk(l.mu);
    for (auto& r : l.records) {
        if (r.name == short_name && !r.claimed) {
            r.claimed = true;
            return r.id;
        }
    }
    return std::nullopt;
}

// The record owns its socket from the moment one is stored, so closing and erasing happen together
// under the lock and cancel_pull cannot shut down a number that has been reused.
void drop_pull(std::uint64_t id) {
    auto& l = PULLING();
    std::lock_guard lk(l.mu);
    std::erase_if(l.records, [&](Pulling& r) {
        if (r.id != id) return false;
        if (r.socket != -1) ::close(r.socket);
        return true;
    });
}

// A name for messages only: when the lookup fails or holds no name, the first 12 characters of the
// id stand in, or the whole id if it is shorter.
std::string container_name(std::string_view id) {
    auto info = get(fmt::format("/containers/{}/json", path_segment(id)));
    if (info && info->is_object()) {
        auto it = info->find("Name");
        if (it != info->end() && it->is_string()) {
            std::string_view n = it->get_ref<const std::string&>();
            while (n.starts_with('/')) n.remove_prefix(1);
            return std::string(n);
        }
    }
    return std::string(id.substr(0, 12));
}

void pull_cmd(std::string image) {
    // The pull worker with its progress events comes with the pull popover; until then the
    // record made for it is let go and the page told plainly.
    if (auto ref = zarv_image::reference::Reference::parse(util::trim(image))) {
        if (auto id = claim_pull(ref->short_name())) drop_pull(*id);
    }
    emit(not_built("Pulling images from the app"));
}

// Containers go first, and the first one that cannot be removed ends the command with the image
// kept; those already removed stay removed. Both ways out call refresh, so the page sees what
// changed.
void rmi_cmd(const std::string& image, const std::vector<std::string>& containers, bool& reached) {
    for (const auto& cid : containers) {
        std::string message;
        auto seg = checked_path(cid, true);
        if (!seg) {
            message = fmt::format("Kept {}: {}", image, seg.error().text());
        } else if (auto r = send("DELETE", fmt::format("/containers/{}", *seg)); !r) {
            // A 404 falls through as success, because a container that is already gone no longer
            // holds the image.
            message = fmt::format("Kept {}: {}", image, r.error().text());
        } else if (r->status != 404 && (r->status < 200 || r->status > 299)) {
            message = fmt::format("Kept {}: {} couldn't be removed ({})", image, container_name(cid),
                                  client::Response::error(r->body));
        }
        if (!message.empty()) {
            emit(notice(message));
            refresh(reached);
            return;
        }
    }
    auto path = checked_path(image, false);
    if (!path) {
        emit(notice(path.error().text()));
    } else if (auto r = send("DELETE", fmt::format("/images/{}", *path)); !r) {
        emit(notice(r.error().text()));
    } else if (r->status < 200 || r->status > 299) {
        std::string text = client::Response::error(r->body);
        std::string message = text;
        // Picks the container out of the engine's error text. For "container 3f2a is using", the
        // 10 skips "container " and the word up to the next blank is "3f2a". If the wording does
        // not match, the engine's own text is shown.
        auto at = text.find("container ");
        if (at != std::string::npos && text.find("is using") != std::string::npos) {
            std::string_view rest = std::string_view(text).substr(at + 10);
            rest = util::trim(rest);
            auto stop = rest.find_first_of(" \t\r\n");
            std::string_view word = rest.substr(0, stop);
            if (!word.empty())
                message = fmt::format("{} is still used by the container {}. Remove the container first.", image,
                                      container_name(word));
        }
        emit(notice(message));
    } else {
        // A body that is not a JSON array leaves deleted false; the removal is still reported, as
        // the status was already a success.
        auto v = nlohmann::json::parse(r->body, nullptr, false);
        bool deleted = false;
        if (v.is_array())
            for (const auto& e : v)
                if (e.is_object() && e.contains("Deleted")) deleted = true;
        nlohmann::json ev = {{"deleted", deleted}, {"name", image}, {"type", "removed"}};
        emit(dump(ev));
    }
    refresh(reached);
}

// The result starts out as success, so only a refused name or a failed request needs to set it;
// act gets it in either case.
void rmvol_cmd(const std::string& name) {
    auto path = checked_path(name, true);
    util::Result<void> res;
    if (!path) res = util::fail(path.error());
    else if (auto r = send_ok("DELETE", fmt::format("/volumes/{}", *path)); !r) res = util::fail(r.error());
    act("rmvol", res);
}

void rmnet_cmd(const std::string& id) {
    auto path = checked_path(id, true);
    util::Result<void> res;
    if (!path) res = util::fail(path.error());
    else if (auto r = send_ok("DELETE", fmt::format("/networks/{}", *path)); !r) res = util::fail(r.error());
    act("rmnet", res);
}

}  // namespace zarv::ui
