/*
 * Carries out image pulls on threads of their own and removals of images, volumes and networks on
 * the caller's. A pull starts as a record made by asked_to_pull; pull_thread claims it by short
 * name, request hangs a duplicate of the engine connection on it, and remove_entries drops it at
 * the end. The records, guarded by the list's mutex, are how cancel_pull reaches a running pull. A
 * pull without a record still runs but can't be cancelled, so the record has to be made before the
 * thread claims it. Progress and results go to the page as "pull" events.
 */
#include "ui/app/pulls.hpp"
#include "ui/daemon.hpp"
#include "ui/escape.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <chrono>
#include <unordered_map>

#include "base/paths.hpp"
#include "client/client.hpp"
#include "diag/log.hpp"
#include "image/b64.hpp"
#include "image/reference.hpp"
#include "ui/app/engine.hpp"
#include "ui/app/lists.hpp"
#include "ui/app/power.hpp"
#include "ui/brand.hpp"
#include "ui/emit.hpp"
#include "ui/logins/logins.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::ui {

PullList& PULLING() {
    static PullList list;
    return list;
}
std::atomic<std::uint64_t> PULL_RUN{0};

// Stores the parsed short name, the same form pull_thread looks up, so differently written texts
// for one image still match.
void asked_to_pull(std::string_view text) {
    auto ref = zarv_image::reference::Reference::parse(util::trim(text));
    if (!ref) return;
    std::uint64_t id = PULL_RUN.fetch_add(1);
    auto& l = PULLING();
    std::lock_guard lk(l.mu);
    l.records.push_back(Pulling{ref->short_name(), id, -1, false, false});
}

// Works by name, so two pulls of the same image are both cancelled. A record no thread has claimed
// yet is only marked; pull_thread sees the mark right after claiming.
void cancel_pull(std::string_view name) {
    auto& l = PULLING();
    std::lock_guard lk(l.mu);
    for (auto& r : l.records) {
        if (r.name != name) continue;
        r.cancelled = true;
        // Shutdown acts on the connection itself, so it also ends a read the pull thread is
        // blocked in on its own descriptor. The duplicate stays open until drop_pull closes it.
        if (r.socket != -1) ::shutdown(r.socket, SHUT_RDWR);
    }
}

// A pull without a record, or whose record was dropped, reads as not cancelled, so ask before
// removing the record.
bool pull_cancelled(std::optional<std::uint64_t> id) {
    if (!id) return false;
    auto& l = PULLING();
    std::lock_guard lk(l.mu);
    for (const auto& r : l.records)
        if (r.id == *id) return r.cancelled;
    return false;
}

// New records go to the end, so the first match is the oldest. With ids 3 and 4 under one name,
// the first thread gets 3 and the next 4; a third gets nothing.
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

void drop_pull(std::uint64_t id) {
    auto& l = PULLING();
    std::lock_guard lk(l.mu);
    std::erase_if(l.records, [&](Pulling& r) {
        if (r.id != id) return false;
        // Closed under the lock, so cancel_pull can't shut down a descriptor number that has
        // meanwhile been given to something else.
        if (r.socket != -1) ::close(r.socket);
        return true;
    });
}

// Asks the engine, so it may block. A failed request or a reply without a name falls back to the
// short id, and an id under 12 characters is used whole.
std::string container_name(std::string_view id) {
    auto info = client::app.get(fmt::format("/containers/{}/json", path_segment(id)));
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

namespace {

// Swaps just the two characters that differ between the alphabets; the length and any padding stay
// as encoded.
std::string url_safe_b64(std::string_view bytes) {
    std::string out = zarv_image::b64::encode(bytes);
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

// The engine's error in words a user can act on.
std::string reworded(const std::string& text, std::string_view repo, std::string_view tag) {
    auto denied = fmt::format("Couldn't find an image called {}. Check the name; if it's private, sign in with docker login.", repo);
    // Both parts must be present: a text with "/manifests/" and " returned HTTP 404" counts as
    // 404, but a 404 from another request doesn't.
    auto status_in = [&](std::string_view code) {
        return text.find("/manifests/") != std::string::npos &&
               text.find(fmt::format(" returned HTTP {}", code)) != std::string::npos;
    };
    if (text.starts_with("pull access denied for ")) return denied;
    // A wrong password keeps the engine's own text, since the "couldn't find" wording would hide
    // that the login is the problem.
    if ((status_in("401") || status_in("403")) && text.find("incorrect username or password") == std::string::npos)
        return denied;
    auto notag = fmt::format("{} has no tag {}.", repo, tag);
    if (text.starts_with("manifest for ") && text.ends_with("not found: manifest unknown")) return notag;
    if (status_in("404")) return notag;
    return text;
}

struct LineState {
    // Total bytes first, then bytes received, by layer id.
    std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> layers;
    std::optional<std::string> error;
    // Set once the engine sends its closing "Status: " line; from then on a cancel no longer turns
    // the pull into a cancelled one.
    bool final_status = false;
    std::chrono::steady_clock::time_point last;
    std::optional<std::uint64_t> id;
    std::string name;
};

// A negative, fractional or non-numeric value counts as 0.
std::uint64_t count(const nlohmann::json& v) { return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0; }

// Handles the complete lines in `buf` and leaves an unfinished tail for the next call. If a read
// ends in the middle of the second line, the first is parsed now and the second once its newline
// arrives.
void read_lines(LineState& st, std::string& buf) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        // Parsing doesn't throw here: a broken or blank line gives a value that is no object and
        // is skipped.
        auto v = nlohmann::json::parse(std::string_view(buf).substr(start, nl - start), nullptr, false);
        if (!v.is_object()) continue;
        std::string id = v.contains("id") && v["id"].is_string() ? v["id"].get<std::string>() : std::string();
        std::string status = v.contains("status") && v["status"].is_string() ? v["status"].get<std::string>() : std::string();
        if (status == "Pulling fs layer") {
            // A size given at this point counts in the total before the layer's download begins.
            st.layers[id] = {v.contains("size") ? count(v["size"]) : 0, 0};
        } else if (status == "Downloading") {
            nlohmann::json d = v.contains("progressDetail") ? v["progressDetail"] : nlohmann::json();
            st.layers[id] = {d.is_object() && d.contains("total") ? count(d["total"]) : 0,
                             d.is_object() && d.contains("current") ? count(d["current"]) : 0};
        } else if (status == "Pull complete") {
            // Raises the received bytes to the total, as the last "Downloading" line may have been
            // short of it. A layer not seen before is left out.
            if (auto it = st.layers.find(id); it != st.layers.end()) it->second.second = it->second.first;
        }
        // A later error replaces an earlier one, and "error" wins over "message" when a line has
        // both.
        if (v.contains("error") && v["error"].is_string()) st.error = v["error"].get<std::string>();
        else if (v.contains("message") && v["message"].is_string()) st.error = v["message"].get<std::string>();
        if (status.size() >= 8 && status.starts_with("Status: ")) st.final_status = true;
        auto now = std::chrono::steady_clock::now();
        // Sends at most one event per 150 ms and none after a cancel. The cancel check comes last
        // because it takes the list's lock. Layers at 100 of 100 and 50 of 300 bytes are sent as
        // got 150, total 400.
        if (!st.layers.empty() && now - st.last >= std::chrono::milliseconds(150) && !pull_cancelled(st.id)) {
            st.last = now;
            std::uint64_t got = 0, total = 0;
            for (const auto& [_, l] : st.layers) {
                total += l.first;
                got += l.second;
            }
            emit(dump(nlohmann::json{{"got", got}, {"name", st.name}, {"state", "progress"}, {"total", total}, {"type", "pull"}}));
        }
    }
    buf.erase(0, start);
}

// Success, cancel and failure share the state "done"; the extra member tells them apart. An error
// also carries the current operation, if there is one.
std::string done_event(const std::string& name, const char* extra, const nlohmann::json& value) {
    nlohmann::json e{{"name", name}, {"state", "done"}, {"type", "pull"}};
    if (extra) e[extra] = value;
    if (extra && std::string_view(extra) == "error")
        if (auto op = diag::current_op()) e["op"] = *op;
    return dump(e);
}

void remove_entries(std::optional<std::uint64_t> id) {
    if (id) drop_pull(*id);
}

// Stores a duplicate of the pull's connection so a cancel can cut it; a pull cancelled meanwhile is cut now.
void register_connection(std::optional<std::uint64_t> id, int fd) {
    if (!id) return;
    auto& l = PULLING();
    std::lock_guard lk(l.mu);
    for (auto& r : l.records) {
        if (r.id != *id) continue;
        if (r.cancelled) {
            ::shutdown(fd, SHUT_RDWR);
        } else {
            // The record owns one descriptor at a time, so an earlier duplicate is closed before
            // it is replaced.
            if (r.socket != -1) ::close(r.socket);
            // A duplicate stays valid when the connection closes its own descriptor, and
            // close-on-exec keeps it out of programs started meanwhile.
            r.socket = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        }
    }
}

// Returns the HTTP status once the body has been read to its end; errors named in the body are
// left in `st` for the caller. The connection is registered before anything is written, so a
// cancel can already cut the request.
util::Result<std::uint16_t> request(const std::string& path, const std::string& auth, LineState& st) {
    auto conn = ZARV_TRY(client::Conn::open());
    register_connection(st.id, conn.fd());
    ZARV_TRY(conn.write({"POST", path, client::call_lines(auth), ""}));
    auto h = ZARV_TRY(conn.head());
    std::string buf;
    if (h.chunked) {
        for (;;) {
            auto c = ZARV_TRY(conn.chunk());
            if (!c) break;
            buf += *c;
            read_lines(st, buf);
        }
    } else if (h.content_length || h.status != 204) {
        // Without a length the body runs until the connection ends, so the count starts at the
        // largest value and the zero-byte read stops the loop.
        std::uint64_t left = h.content_length.value_or(UINT64_MAX);
        char tmp[8192];
        while (left > 0) {
            std::size_t n = ZARV_TRY(conn.buffered().read_some(std::span<char>(tmp, std::min<std::uint64_t>(left, sizeof tmp))));
            if (n == 0) break;
            buf.append(tmp, n);
            left -= n;
            read_lines(st, buf);
        }
    }
    // Ends a last line that came without a newline so it is parsed too; if there was none, the
    // blank line is skipped.
    buf.push_back('\n');
    read_lines(st, buf);
    return h.status;
}

void pull_thread(std::string text, std::optional<std::string> op) {
    diag::OpScope scope(op);
    auto ref = zarv_image::reference::Reference::parse(util::trim(text));
    if (!ref) {
        emit(notice(ref.error().text()));
        return;
    }
    LineState st;
    st.name = ref->short_name();
    st.id = claim_pull(st.name);
    // Cancelled before the thread got this far: the page gets "done" without a "started".
    if (pull_cancelled(st.id)) {
        remove_entries(st.id);
        emit(done_event(st.name, "cancelled", true));
        return;
    }
    emit(dump(nlohmann::json{{"name", st.name}, {"state", "started"}, {"type", "pull"}}));
    // Taken before ensure_daemon, so the reported time includes starting the engine.
    auto t0 = std::chrono::steady_clock::now();
    std::string repo = st.name, tag = "latest";
    // A colon starts a tag only if no slash follows it. "localhost:5000/app" is all repository
    // with the tag "latest", while "localhost:5000/app:2" splits into "localhost:5000/app" and
    // "2".
    if (auto colon = st.name.rfind(':'); colon != std::string::npos && st.name.find('/', colon) == std::string::npos) {
        repo = st.name.substr(0, colon);
        tag = st.name.substr(colon + 1);
    }
    std::optional<std::string> error;
    bool cancelled = false;
    if (auto up = ensure_daemon(); !up) {
        error = up.error().text();
    } else {
        st.last = std::chrono::steady_clock::now();
        std::string path = fmt::format("/images/create?fromImage={}&tag={}", path_escape(repo), path_escape(tag));
        std::string key(logins::HUB_KEY);
        std::string_view r = util::trim(repo);
        if (auto slash = r.find('/'); slash != std::string_view::npos) {
            std::string_view first = r.substr(0, slash);
            // A first part with a dot or colon, or "localhost", is a registry host and picks that
            // server's login. "team/app" has neither and stays with the hub's key.
            if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") key = logins::server_key(first);
        }
        std::string auth;
        if (auto s = logins::find(key)) {
            // The user name "<token>" marks a secret that is an identity token, which goes under
            // its own key instead of as a password.
            nlohmann::json v = s->user == "<token>"
                                   ? nlohmann::json{{"identitytoken", s->secret}, {"serveraddress", key}}
                                   : nlohmann::json{{"password", s->secret}, {"serveraddress", key}, {"username", s->user}};
            auth = fmt::format("X-Registry-Auth: {}\r\n", url_safe_b64(v.dump()));
        }
        auto status = request(path, auth, st);
        if (!status) {
            // A cancel cuts the connection, which shows up here as a failed request, so the record
            // is asked before the failure is called an error.
            if (!st.final_status && pull_cancelled(st.id)) cancelled = true;
            else error = status.error().text();
        } else if (!st.final_status && pull_cancelled(st.id)) {
            // A cut can also look like a normal end of the body, so a request that succeeded is
            // checked as well.
            cancelled = true;
        } else if (st.error) {
            // The status is sent before the pull's progress, so a pull can fail in the body under
            // a 200; the body's error is therefore looked at first.
            error = *st.error;
        } else if (*status < 200 || *status > 299) {
            error = fmt::format("pull failed (HTTP {})", *status);
        }
    }
    // Has to follow the last pull_cancelled call, and comes before the final event on each path.
    remove_entries(st.id);
    if (cancelled) {
        diag::write(diag::Level::info, "pull cancelled", {{"image", st.name}});
        emit(done_event(st.name, "cancelled", true));
        return;
    }
    if (error) {
        std::string text = reworded(*error, repo, tag);
        diag::write(diag::Level::warn, "error shown", {{"text", text}});
        emit(done_event(st.name, "error", text));
        return;
    }
    emit(done_event(st.name, nullptr, nullptr));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    nlohmann::json icon = nullptr;
    if (auto b = brand(st.name)) icon = nlohmann::json::array({std::string(b->colour), std::string(b->path)});
    emit(dump(nlohmann::json{{"icon", icon}, {"ms", elapsed < 0 ? 0 : elapsed}, {"name", st.name}, {"type", "pulled"}}));
}

}  // namespace

void pull_cmd(std::string image) {
    // The operation is read on the calling thread while the lambda is built, then set again on the
    // new one by OpScope.
    if (auto r = util::spawn_detached("zarv-pull", [image = std::move(image), op = diag::current_op()]() mutable {
            pull_thread(std::move(image), std::move(op));
        });
        !r)
        emit(notice(r.error().text()));
}

// Removes the given containers first, then the image. The first container that can't be removed
// ends the command with a "Kept" notice; those already removed stay removed.
void rmi_cmd(const std::string& image, const std::vector<std::string>& containers, bool& reached) {
    for (const auto& cid : containers) {
        std::string message;
        auto seg = checked_path(cid, true);
        if (!seg) {
            message = fmt::format("Kept {}: {}", image, seg.error().text());
        } else if (auto r = client::app.send("DELETE", fmt::format("/containers/{}", *seg)); !r) {
            message = fmt::format("Kept {}: {}", image, r.error().text());
        } else if (r->status != 404 && (r->status < 200 || r->status > 299)) {
            // Reached for statuses outside 200 to 299 except 404, since a container that is
            // already gone doesn't hold the image.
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
    } else if (auto r = client::app.send("DELETE", fmt::format("/images/{}", *path)); !r) {
        emit(notice(r.error().text()));
    } else if (r->status < 200 || r->status > 299) {
        std::string text = client::Response::error(r->body);
        std::string message = text;
        auto at = text.find("container ");
        if (at != std::string::npos && text.find("is using") != std::string::npos) {
            // Skips the 10 characters of "container " and takes the next word as the id. From
            // "container 4f5e is using" it gets "4f5e", which container_name turns into a name.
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
        auto v = nlohmann::json::parse(r->body, nullptr, false);
        // Stays false when the reply lists only removed tags, or doesn't parse as an array.
        bool deleted = false;
        if (v.is_array())
            for (const auto& e : v)
                if (e.is_object() && e.contains("Deleted")) deleted = true;
        nlohmann::json ev = {{"deleted", deleted}, {"name", image}, {"type", "removed"}};
        emit(dump(ev));
    }
    refresh(reached);
}

void rmvol_cmd(const std::string& name) {
    auto path = checked_path(name, true);
    // Starts as success and is replaced only by a bad name or a failed request, so act gets one
    // result for all outcomes.
    util::Result<void> res;
    if (!path) res = util::fail(path.error());
    else if (auto r = client::app.send_ok("DELETE", fmt::format("/volumes/{}", *path)); !r) res = util::fail(r.error());
    act("rmvol", res);
}

void rmnet_cmd(const std::string& id) {
    auto path = checked_path(id, true);
    util::Result<void> res;
    if (!path) res = util::fail(path.error());
    else if (auto r = client::app.send_ok("DELETE", fmt::format("/networks/{}", *path)); !r) res = util::fail(r.error());
    act("rmnet", res);
}

}  // namespace zarv::ui
