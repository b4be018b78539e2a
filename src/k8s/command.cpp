// `zarv k8s`: the single-node cluster's sub-commands, each a few engine requests on the per-user socket.
// The desktop app's Kubernetes page runs this same command as a child process.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flavor.hpp"
#include "diag/log.hpp"
#include "k8s/cluster.hpp"
#include "k8s/command.hpp"
#include "util/text.hpp"

namespace zarv::k8s {

namespace {

using nlohmann::json;

constexpr std::string_view USAGE =
    "usage: zarv k8s start [--use] | stop | status | delete | set [--lan on|off] [--tls-san NAME,…] [--port N]";
constexpr std::string_view SET_USAGE = "usage: zarv k8s set [--lan on|off] [--tls-san NAME,…] [--port N]";

// NODE names the container here and the volume in remove(). The default suffix asks for the
// container's description; other callers pass one such as "/stop" or "?force=1".
std::string node_path(std::string_view rest = "/json") { return fmt::format("/containers/{}{}", NODE, rest); }

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

util::Result<void> stop() {
    ZARV_TRY(daemon_check());
    ZARV_TRY(ok(client::send("POST", node_path("/stop"))));
    print("Kubernetes stopped (its state is kept; `zarv k8s start` resumes it)\n");
    return {};
}

util::Result<void> status() {
    ZARV_TRY(daemon_check());
    if (!ZARV_TRY(exists())) {
        print("Kubernetes: not created (zarv k8s start)\n");
        return {};
    }
    json info = ZARV_TRY(client::get(node_path()));
    std::string state = "unknown";
    if (info.is_object() && info.contains("State") && info["State"].is_object()) {
        const json& s = info["State"];
        if (auto it = s.find("Status"); it != s.end() && it->is_string()) state = it->get<std::string>();
    }
    std::uint16_t bound = bound_port(info).value_or(DEFAULT_PORT);
    std::uint16_t wanted = config().effective_port();
    print(fmt::format("Kubernetes: {}, API on 127.0.0.1:{}{}\n", state, bound,
                      bound == wanted ? std::string() : fmt::format(" ({} was in use)", wanted)));
    if (state != "running") return {};
    // A failed sync is printed and not returned, so the command still succeeds and the nodes are
    // still listed.
    if (auto s = sync(0); !s)
        print(fmt::format("kubectl context `{}` not written: {}\n", flavor::KUBE_CONTEXT.get(), s.error().text()));
    auto nodes = client::exec(NODE, node_image::limited(20, {"kubectl", "get", "nodes", "-o", "wide"}));
    if (nodes) print(nodes->output);
    return {};
}

// A removal is done when the engine did it or there was nothing to remove; anything else is reported, so
// that "deleted" is never printed over a node or volume that is still there.
util::Result<void> removed(util::Result<client::Response> r) {
    if (!r) return util::fail(r.error());
    if (!is_2xx(r->status) && r->status != 404) return util::fail(util::Kind::other, client::Response::error(r->body));
    return {};
}

// The container goes before the volume because Docker refuses to remove a volume that a container
// uses. Both must be gone before the kubeconfig entries are dropped, so a failed delete leaves the
// context in place and can be run again: what is already removed answers 404, which removed()
// accepts.
util::Result<void> remove() {
    ZARV_TRY(daemon_check());
    ZARV_TRY(removed(client::send("DELETE", node_path("?force=1"))));
    ZARV_TRY(removed(client::send("DELETE", fmt::format("/volumes/{}", NODE))));
    auto copy = ZARV_TRY(private_copy());
    std::error_code ec;
    std::filesystem::remove(copy, ec);
    forget();
    print("Kubernetes deleted, with its state\n");
    return {};
}

// Options are checked first, then the port, and only then are the settings saved, so a rejected
// value changes nothing. Saving comes before the node is touched, so the new settings stay even if
// recreating it fails.
util::Result<void> set(std::span<const std::string> options) {
    const Config old = config();
    const Config c = ZARV_TRY(apply_set(old, options));
    ZARV_TRY(daemon_check());
    const bool there = ZARV_TRY(exists());
    json info;
    if (there) info = ZARV_TRY(client::get(node_path()));
    const std::uint16_t port = c.effective_port();
    const std::optional<std::uint16_t> bound = there ? bound_port(info) : std::nullopt;
    // A port is probed only when it changes and the node does not already hold it; the node's own
    // listener would otherwise make it look taken. With settings at 7000 and the node moved to
    // 7001, `--port 7001` passes without a probe.
    if (port != old.effective_port() && !(there && bound == port) && !port_free(port, c.lan))
        return util::fail(util::Kind::addr_in_use, fmt::format("port {} is in use on this Mac; choose another", port));
    ZARV_TRY(save_config(c));

    std::string names;
    for (const auto& n : c.tls_san) names += (names.empty() ? "" : ", ") + n;
    print(fmt::format("API server on {}:{}; extra certificate names: {}\n", c.lan ? "every interface" : "127.0.0.1",
                      port, names.empty() ? "none" : names));

    bool same = c.tls_san == old.tls_san && c.lan == old.lan && port == old.effective_port();
    // Equal settings end here, after having been saved and printed, so `set` without options
    // simply shows the current ones.
    if (!there || same) return {};
    const json* state = info.is_object() && info.contains("State") ? &info["State"] : nullptr;
    bool running = state && state->is_object() && state->contains("Running") && (*state)["Running"].is_boolean() &&
                   (*state)["Running"].get<bool>();
    if (!running) {
        print("they apply when the cluster next starts\n");
        return {};
    }
    print("recreating the node with them (the cluster's state is kept)…\n");
    // The new node's port and image first: the running node is removed only when the new one can be made.
    Made made = ZARV_TRY(prepare(c, std::nullopt, bound));
    ZARV_TRY(ok(client::send("DELETE", node_path("?force=1"))));
    return start_prepared(false, made);
}

// Accepts digits with at most one leading plus, so "-1", " 80" and "80x" are refused.
std::optional<std::uint16_t> port_number(std::string_view text) {
    if (text.empty() || text == "+") return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '+')) return std::nullopt;
    auto n = util::parse_u64(text);
    // The range is checked before the cast, which would turn 65536 into 0.
    if (!n || *n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

}  // namespace

// `c` is a copy, so an error halfway leaves the caller's settings untouched. Options are read in
// pairs; a last option without a value gets an empty one, which turns --lan off, is refused by
// --port and clears the names of --tls-san. A repeated option overrides the earlier one.
util::Result<Config> apply_set(Config c, std::span<const std::string> options) {
    for (std::size_t i = 0; i < options.size(); i += 2) {
        const std::string& option = options[i];
        std::string_view value = i + 1 < options.size() ? std::string_view(options[i + 1]) : std::string_view();
        if (option == "--lan") {
            c.lan = value == "1" || value == "true" || value == "on";
        } else if (option == "--port") {
            auto n = port_number(value);
            if (!n || *n < 1024)
                return util::fail(util::Kind::invalid_input,
                                  fmt::format("the API server port must be a number from 1024 to 65535, not `{}`", value));
            // The default is stored as no value, so `--port` with the default number removes an
            // earlier choice.
            c.port = *n == DEFAULT_PORT ? std::nullopt : std::optional<std::uint16_t>(*n);
        } else if (option == "--tls-san") {
            // The list replaces the old names rather than adding to them. "a.example, b.example,"
            // gives a.example and b.example: each part is trimmed, and the empty one after the
            // last comma is dropped.
            std::vector<std::string> names;
            while (true) {
                std::size_t comma = value.find(',');
                std::string_view name = util::trim(value.substr(0, comma));
                if (!name.empty()) {
                    if (!valid_san(name))
                        return util::fail(util::Kind::invalid_input,
                                          fmt::format("not an IP address or domain name: {}", name));
                    names.emplace_back(name);
                }
                if (comma == std::string_view::npos) break;
                value.remove_prefix(comma + 1);
            }
            c.tls_san = std::move(names);
        } else {
            return util::fail(util::Kind::invalid_input, std::string(SET_USAGE));
        }
    }
    return c;
}

util::Result<void> run(std::span<const std::string> args) {
    constexpr std::string_view SUBS[] = {"start", "stop", "status", "delete", "set"};
    if (args.empty() || std::ranges::find(SUBS, args[0]) == std::end(SUBS))
        return util::fail(util::Kind::invalid_input, std::string(USAGE));
    const std::string& sub = args[0];
    const bool logged = sub != "status";
    if (logged && diag::enabled(diag::Level::info)) diag::write(diag::Level::info, fmt::format("Kubernetes {}", sub));
    util::Result<void> r;
    // `--use` is looked for anywhere in the arguments, and other words after `start` are ignored.
    if (sub == "start") r = start(std::ranges::find(args, "--use") != args.end());
    else if (sub == "stop") r = stop();
    else if (sub == "status") r = status();
    else if (sub == "delete") r = remove();
    else r = set(args.subspan(1));
    // Only success is logged as done; an error goes back to the caller without a log line here.
    if (r && logged && diag::enabled(diag::Level::info)) diag::write(diag::Level::info, fmt::format("Kubernetes {} done", sub));
    return r;
}

}  // namespace zarv::k8s
