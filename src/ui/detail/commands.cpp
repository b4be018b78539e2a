// The container page's one-shot commands: a console command, the inspect record and the last log
// lines, each on a short-lived thread of its own that answers with one event.
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "client/client.hpp"
#include "diag/log.hpp"
#include "ui/detail/detail.hpp"
#include "ui/emit.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::ui::detail {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The caller returns while `body` may still be running, so the bodies passed in capture their
// strings by value.
void spawn(const char* name, std::function<void()> body) { (void)util::spawn_detached(name, std::move(body)); }

// A code of -1 stands for "not known": the wait was cut short, or the engine gave no usable exit
// code.
struct Ran {
    std::int64_t code = -1;
    std::string output;
};

// Like the engine client's exec, but the output stops at a size and the wait at a deadline: a
// command that never ends or never stops printing cannot hold the page's memory or a thread.
util::Result<Ran> run(const std::string& id, const std::string& command) {
    // With a Tty the engine sends one plain byte stream, stdout and stderr mixed, with no frame
    // headers to take apart. The price is "\r\n" line ends, which are undone below.
    json create = {{"AttachStderr", true}, {"AttachStdout", true}, {"Cmd", {"sh", "-c", command}}, {"Tty", true}};
    auto r = ZARV_TRY(client::send("POST", fmt::format("/containers/{}/exec", id), create));
    if (r.status < 200 || r.status > 299) return util::fail(util::Kind::other, client::Response::error(r.body));
    // Parsing without exceptions gives a discarded value for bad JSON; that is no object, so it
    // ends in the same error as a missing Id.
    auto made = json::parse(r.body, nullptr, false);
    if (!made.is_object() || !made.contains("Id") || !made["Id"].is_string())
        return util::fail(util::Kind::invalid_data, "exec: the engine gave no exec id");
    std::string exec_id = made["Id"].get<std::string>();

    // No read time-out: the output is waited for below, up to the deadline.
    auto conn = ZARV_TRY(client::start_exec(exec_id, fmt::format("{}{}", client::UPGRADE, diag::op_header()),
                                            {.read = std::chrono::seconds(0)}));
    auto deadline = Clock::now() + std::chrono::seconds(EXEC_SECONDS);
    // Output that arrived together with the reply's head already sits in the connection's buffer.
    // The loop reads the descriptor directly and would miss it.
    std::string raw(conn.buffered().buffered());
    const int fd = conn.fd();
    // Stays empty when the stream ends by itself; otherwise it holds the note for the user and
    // marks the exit code as unknown.
    std::string cut;
    char buf[16384];
    while (cut.empty()) {
        // One read can overshoot the limit by up to a buffer less one byte, so the text is trimmed
        // back to exactly 1048576 bytes; the shift by 20 turns that into the "1" of the note.
        if (raw.size() >= EXEC_OUTPUT_MAX) {
            raw.resize(EXEC_OUTPUT_MAX);
            cut = fmt::format("(the output was cut off after {} MB)", EXEC_OUTPUT_MAX >> 20);
            break;
        }
        // The remaining time is worked out anew in each round, so steady output cannot push the
        // deadline back. At zero or below, poll is skipped and the round counts as a time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            cut = fmt::format("(stopped waiting after {} s; the command may still be running)", EXEC_SECONDS);
            break;
        }
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        raw.append(buf, static_cast<std::size_t>(got));
    }
    Ran out;
    // Decoded once at the end: a character split between two reads would otherwise be damaged.
    std::string text = util::lossy_utf8(raw);
    // Drops the '\r' of each pair and searches on from the '\n', so "a\r\nb" becomes "a\nb". A
    // lone '\r' stays.
    for (std::size_t i = 0; (i = text.find("\r\n", i)) != std::string::npos;) text.erase(i, 1);
    if (!cut.empty()) {
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
        out.output = text + cut + "\n";
        return out;  // no exit code: the command has not ended as far as we know
    }
    out.output = std::move(text);
    auto info = ZARV_TRY(client::get(fmt::format("/exec/{}/json", exec_id)));
    // An exit code that is absent, null or above the signed 64-bit range leaves -1 in place.
    if (info.is_object() && info.contains("ExitCode") && info["ExitCode"].is_number_integer() &&
        !(info["ExitCode"].is_number_unsigned() && info["ExitCode"].get<std::uint64_t>() > INT64_MAX))
        out.code = info["ExitCode"].get<std::int64_t>();
    return out;
}

}  // namespace

// A failed run is answered by the same "exec" event, with code -1 and the error text as output, so
// the page needs no second path for it.
void exec(const std::string& id, const std::string& command) {
    spawn("zarv-exec", [id, command] {
        auto r = run(id, command);
        json ev = {{"cmd", command}, {"id", id}, {"type", "exec"}};
        ev["code"] = r ? r->code : -1;
        ev["output"] = r ? r->output : r.error().text();
        emit(dump(ev));
    });
}

// Failure is answered by a notice here, not by an "inspect" event.
void inspect(const std::string& id) {
    spawn("zarv-inspect", [id] {
        auto info = client::get(fmt::format("/containers/{}/json", id));
        if (!info) return emit(notice(info.error().text()));
        emit(dump(json{{"id", id}, {"info", std::move(*info)}, {"type", "inspect"}}));
    });
}

// The container is asked for its Tty setting first, because that decides whether the log comes as
// plain text or in frames. If that question fails, frames are assumed.
void last_logs(const std::string& id) {
    spawn("zarv-lastlogs", [id] {
        bool tty = false;
        if (auto info = client::get(fmt::format("/containers/{}/json", id)); info && info->is_object())
            if (auto c = info->find("Config"); c != info->end() && c->is_object())
                if (auto t = c->find("Tty"); t != c->end() && t->is_boolean()) tty = t->get<bool>();
        std::string text;
        if (auto r = client::send("GET", fmt::format("/containers/{}/logs?stdout=1&stderr=1&tail=60", id))) {
            if (tty) {
                text = std::move(r->body);
            } else {
                std::string_view b = r->body;
                // A frame is an 8-byte header and its payload; fewer than 8 bytes left cannot hold
                // a header and are dropped.
                while (b.size() > 7) {
                    const auto* h = reinterpret_cast<const unsigned char*>(b.data());
                    // The length is big-endian in header bytes 4 to 7: 0, 0, 1, 2 means 258.
                    std::size_t len = (std::size_t(h[4]) << 24) | (std::size_t(h[5]) << 16) | (std::size_t(h[6]) << 8) | h[7];
                    // A last frame that was cut short gives what is there: with 20 bytes left and
                    // a length of 50, `take` is 20 and 12 bytes of text are kept. An empty frame
                    // still moves on by 8.
                    std::size_t take = std::min(b.size(), 8 + len);
                    text.append(b.substr(8, take - 8));
                    b.remove_prefix(take);
                }
            }
        }
        std::string decoded = util::lossy_utf8(text);
        std::vector<std::string> lines;
        for (auto l : util::lines(decoded)) {
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            // Blank lines are left out after the engine has counted its 60, so fewer may be shown.
            if (!util::trim(l).empty()) lines.emplace_back(l);
        }
        if (lines.size() > 60) lines.erase(lines.begin(), lines.end() - 60);
        emit(dump(json{{"id", id}, {"lines", std::move(lines)}, {"type", "lastlogs"}}));
    });
}

}  // namespace zarv::ui::detail
