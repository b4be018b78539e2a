/*
 * Reaches the cluster through the engine's HTTP API and runs commands inside the node container
 * through exec. An exec takes three steps: create it to get an id, start it and read its output
 * from the connection, then ask by that id how it ended. kubectl goes through all three, while
 * node_state needs a single inspect request. Trouble with the engine comes back as an error, but a
 * failing command shows up as an exit code.
 */
#include "ui/k8s/link.hpp"

#include <cerrno>
#include <sys/socket.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "client/client.hpp"
#include "k8s/config/config.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"

namespace zarv::ui::k8s {

using nlohmann::json;

namespace {

// A receive that gets no bytes for this long fails, so a silent peer can't block the calling
// thread for good.
util::Result<void> read_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return util::fail_errno(errno);
    return {};
}

std::string node_path(std::string_view rest) { return fmt::format("/containers/{}{}", zarv::k8s::NODE, rest); }

}  // namespace

util::Result<std::pair<std::uint16_t, json>> request(std::string_view method, std::string_view path,
                                                     const std::optional<json>& body) {
    auto r = ZARV_TRY(client::send(method, path, body, client::BACKGROUND, client::APP));
    // With exceptions off, bad text parses to a discarded value; turning that into null lets
    // callers test with is_object alone.
    auto v = json::parse(r.body, nullptr, false);
    if (v.is_discarded()) v = nullptr;
    return std::pair{r.status, std::move(v)};
}

util::Result<ExecStream> exec_start(const std::vector<std::string>& command) {
    json create = {{"AttachStdout", true}, {"AttachStderr", true}, {"Tty", true}, {"Cmd", command}};
    auto [status, made] = ZARV_TRY(request("POST", node_path("/exec"), create));
    if (status < 200 || status > 299) {
        const json* m = made.is_object() && made.contains("message") ? &made["message"] : nullptr;
        return util::fail(util::Kind::other, m && m->is_string() ? m->get<std::string>() : "exec failed");
    }
    std::string id;
    if (made.is_object() && made.contains("Id") && made["Id"].is_string()) id = made["Id"].get<std::string>();
    auto conn = ZARV_TRY(client::start_exec(id, fmt::format("{}{}", client::BACKGROUND, client::UPGRADE),
                                            {.connect = std::chrono::seconds(5), .read = std::chrono::seconds(30)}));
    return ExecStream{std::move(conn), std::move(id)};
}

util::Result<Ran> kubectl(const std::array<std::string, 6>& args) {
    // The limit runs in the node itself, so kubectl is killed there whatever happens to this side.
    std::vector<std::string> cmd{"timeout", "-s", "KILL", "30", "kubectl"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto s = ZARV_TRY(exec_start(cmd));
    // Five seconds more than the node allows, so a hung kubectl normally ends by its kill and exit
    // code, not by a read error here.
    ZARV_TRY(read_timeout(s.conn.fd(), 35));
    std::string raw;
    char buf[8192];
    for (;;) {
        std::size_t n = ZARV_TRY(s.conn.buffered().read_some(buf));
        if (n == 0) break;
        raw.append(buf, n);
        if (raw.size() > KUBECTL_MAX)
            return util::fail(util::Kind::too_large, fmt::format("kubectl's answer is larger than {} MiB", KUBECTL_MAX >> 20));
    }
    s.conn.close();
    // The exit code isn't in the stream, so it is asked for once the output has ended. A missing,
    // null or too large code leaves -1.
    auto [status, info] = ZARV_TRY(request("GET", fmt::format("/exec/{}/json", s.id)));
    (void)status;
    Ran out;
    if (info.is_object() && info.contains("ExitCode")) {
        const json& c = info["ExitCode"];
        if (c.is_number_unsigned() && c.get<std::uint64_t>() <= INT64_MAX) out.exit_code = static_cast<std::int64_t>(c.get<std::uint64_t>());
        else if (c.is_number_integer() && !c.is_number_unsigned()) out.exit_code = c.get<std::int64_t>();
    }
    std::string text = util::lossy_utf8(raw);
    std::string clean;
    clean.reserve(text.size());
    // The terminal ends lines with CR LF. Just a CR directly before an LF is dropped; a lone CR
    // stays.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) clean.push_back(text[i]);
    out.output = std::move(clean);
    return out;
}

util::Result<NodeState> node_state() {
    auto [status, v] = ZARV_TRY(request("GET", node_path("/json")));
    NodeState n;
    if (status == 404) {
        n.state = "absent";
        return n;
    }
    const json* st = nullptr;
    if (v.is_object() && v.contains("State") && v["State"].is_object() && v["State"].contains("Status")) st = &v["State"]["Status"];
    n.state = st && st->is_string() ? st->get<std::string>() : "unknown";
    n.port = zarv::k8s::bound_port(v);
    return n;
}

}  // namespace zarv::ui::k8s
