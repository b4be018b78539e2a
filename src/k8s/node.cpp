// The node container: created (or re-created when its settings or its port changed), started, taught the
// Mac's names, waited for until Ready, and given a kubectl context.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flavor.hpp"
#include "diag/crash.hpp"
#include "k8s/cluster.hpp"
#include "util/text.hpp"

namespace zarv::k8s {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Holds made_with()'s text from the node's creation. start() compares it with the current
// settings, so changing that text's format makes stopped nodes be re-created once.
constexpr std::string_view CONFIG_LABEL = "dev.zarv.k8s.config";
// The timeout message in finish() spells this out as 3 minutes; change both together.
constexpr auto READY_DEADLINE = std::chrono::seconds(180);

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string node_path(std::string_view rest = "/json") { return fmt::format("/containers/{}{}", NODE, rest); }

// Null for a non-object as well as for a missing key, so lookups can be chained on any answer.
const json* member(const json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

bool running(const json& inspect) {
    const json* state = member(inspect, "State");
    const json* r = state ? member(*state, "Running") : nullptr;
    return r && r->is_boolean() && r->get<bool>();
}

std::optional<std::string> config_label(const json& inspect) {
    const json* config = member(inspect, "Config");
    const json* labels = config ? member(*config, "Labels") : nullptr;
    const json* v = labels ? member(*labels, CONFIG_LABEL) : nullptr;
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// Forced removal takes a running container too. The named volume is not deleted with it, which is
// what keeps the cluster's state when the node is re-created.
util::Result<void> remove_node() {
    ZARV_TRY(ok(client::send("DELETE", node_path("?force=1"))));
    return {};
}

// Whether the engine already holds the node's image.
bool image_stored() {
    auto r = client::send("GET", fmt::format("/images/{}/json", node_image::reference()));
    return r && is_2xx(r->status);
}

// The pull every creation makes, so that a node is made from the pinned image as the registry has it. A
// registry that cannot be reached at all does not keep a stored image from being used.
util::Result<void> pull() {
    print(fmt::format("pulling {}…\n", node_image::reference()));
    auto r = client::send("POST", fmt::format("/images/create?fromImage={}&tag={}", node_image::REPOSITORY, node_image::TAG));
    if (!r) return util::fail(r.error());
    // A pull can answer 200 and fail later, with the error inside the streamed body, so a good
    // status alone proves nothing.
    std::optional<std::string> error =
        is_2xx(r->status) ? pull_error(util::lossy_utf8(r->body)) : client::Response::error(r->body);
    if (!error) return {};
    // Only an unreachable registry falls back to the stored image. Other errors, such as an
    // unknown tag, fail even when an image is stored.
    if (unreachable(*error) && image_stored()) {
        print(fmt::format("the registry cannot be reached ({}); using the stored {}\n", *error, node_image::reference()));
        return {};
    }
    return util::fail(util::Kind::other, *error);
}

std::string host_name_line(std::string_view extra, const util::Error& e) {
    return fmt::format("pods may not resolve {}{}: {}\n", HOST_NAMES[0], extra, e.text());
}

// From the node existing (or not) on: created when missing, started, named, waited for, its context written.
util::Result<void> finish(bool use, const Config& cfg, Clock::time_point began, std::optional<Made> made) {
    const std::uint16_t wanted = cfg.effective_port();
    if (!ZARV_TRY(exists())) {
        // Reached without a preparation when start() found no node at all. After a removal, made
        // already holds the settled port, and the image has been pulled.
        if (!made) made = ZARV_TRY(prepare(cfg, std::nullopt, std::nullopt));
        ZARV_TRY(ok(client::send("POST", fmt::format("/containers/create?name={}", NODE), node_spec(cfg, made->port))));
    }
    auto started = ZARV_TRY(client::send("POST", node_path("/start")));
    // 304 means the container was already running, which is as good as started.
    if (started.status != 304 && !is_2xx(started.status))
        return util::fail(util::Kind::other, client::Response::error(started.body));

    bool restart = false;
    // Wrong host names do not stop the cluster from working, so a failure is printed and the start
    // goes on.
    if (auto names = host_names(); !names) print(host_name_line("", names.error()));
    else restart = *names;

    print("waiting for the node…\n");
    const auto deadline = Clock::now() + READY_DEADLINE;
    // The 20 s limit keeps one hanging kubectl from using up the whole wait.
    const auto get_nodes = node_image::limited(20, {"kubectl", "get", "nodes", "--no-headers"});
    for (;;) {
        // A failed exec counts as not ready yet and is tried again, since the API server needs
        // time to come up.
        auto r = client::exec(NODE, get_nodes);
        if (r && r->exit_code == 0 && node_image::node_ready(r->output)) break;
        if (Clock::now() > deadline)
            return util::fail(util::Kind::timed_out,
                              fmt::format("the node was not ready after 3 minutes; see `docker --context {} logs {}`",
                                          flavor::SHORT.get(), NODE));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Done only once the node is Ready, because the restart goes through the API server.
    if (restart)
        if (auto r = restart_coredns(); !r) print(host_name_line(" until CoreDNS restarts", r.error()));

    // The port comes from the node itself, as it may not be the wanted one: with 6443 wanted and
    // 6444 bound, the context gets 6444 and the line below adds "(6443 was in use)".
    json info = ZARV_TRY(client::get(node_path()));
    std::uint16_t bound = bound_port(info).value_or(DEFAULT_PORT);
    ZARV_TRY(kubeconfig(use, bound));
    double secs = std::chrono::duration<double>(Clock::now() - began).count();
    print(fmt::format("Kubernetes is ready in {:.0f} s, API on 127.0.0.1:{}{}: kubectl --context {} get nodes\n", secs,
                      bound, bound != wanted ? fmt::format(" ({} was in use)", wanted) : std::string(),
                      flavor::KUBE_CONTEXT.get()));
    return {};
}

}  // namespace

void print(std::string_view line) { diag::out(line); }

// Turns an HTTP failure status into an error and passes transport errors on unchanged. A 304 would
// fail here, which is why finish() checks the start answer itself.
util::Result<client::Response> ok(util::Result<client::Response> r) {
    if (!r) return r;
    if (!is_2xx(r->status)) return util::fail(util::Kind::other, client::Response::error(r->body));
    return r;
}

util::Result<void> daemon_check() {
    auto ping = client::send("GET", "/_ping", std::nullopt, client::BACKGROUND);
    if (!ping || !is_2xx(ping->status)) return util::fail(util::Kind::connection_refused, std::string(NOT_RUNNING));
    return {};
}

// A 404 gives false, while a request that could not be made is an error, so an unreachable daemon
// is not taken for a missing node.
util::Result<bool> exists() {
    auto r = ZARV_TRY(client::send("GET", node_path()));
    return is_2xx(r.status);
}

// Default settings give [false,[],6443], and so does a port set to 6443 explicitly. It records the
// wanted port, not the bound one, so a node that had to take 6444 still matches its settings. The
// replace handler keeps a name with invalid UTF-8 from throwing.
std::string made_with(const Config& c) {
    return json::array({c.lan, c.tls_san, c.effective_port()}).dump(-1, ' ', false, json::error_handler_t::replace);
}

json node_spec(const Config& c, std::uint16_t port) {
    namespace ni = node_image;
    // Both loopback names go into the certificate whatever the settings say, because the user's
    // kubectl reaches the API server through loopback.
    json cmd = {ni::SERVER, ni::DISABLE, ni::TRAEFIK, ni::TLS_SAN, "127.0.0.1", ni::TLS_SAN, "localhost",
                ni::WRITE_KUBECONFIG_MODE, ni::KUBECONFIG_MODE};
    // parse_config() does not check names, so a hand-edited file can hold bad ones; they are
    // skipped here instead of reaching k3s.
    for (const auto& name : c.tls_san)
        if (valid_san(name)) {
            cmd.push_back(ni::TLS_SAN);
            cmd.push_back(name);
        }
    // The same text goes into the label and the binding, so bound_port() can still find the port
    // when the inspect answer lists no published binding.
    std::string host_port = std::to_string(port);
    // NODE in "Binds" is a volume name, not a path, so the data outlives the container.
    // "unless-stopped" brings the node back with the daemon unless it was stopped on purpose.
    return {
        {"Image", node_image::reference()},
        {"Cmd", std::move(cmd)},
        {"Hostname", "zarv"},
        {"Labels", {{"dev.zarv.k8s", "1"}, {PORT_LABEL, host_port}, {CONFIG_LABEL, made_with(c)}}},
        {"ExposedPorts", {{"6443/tcp", json::object()}}},
        {"HostConfig",
         {{"Privileged", true},
          {"Tmpfs", {{"/run", ""}, {"/var/run", ""}}},
          {"Binds", json::array({fmt::format("{}:{}", NODE, ni::STATE_DIR)})},
          {"PortBindings",
           {{"6443/tcp", json::array({{{"HostIp", c.lan ? "0.0.0.0" : "127.0.0.1"}, {"HostPort", host_port}}})}}},
          {"RestartPolicy", {{"Name", "unless-stopped"}}}}},
    };
}

// Progress lines and lines that are not JSON are passed over, and the first error text wins:
// {"status":"x"} is skipped, {"error":"y"} gives "y".
std::optional<std::string> pull_error(std::string_view stream) {
    for (std::string_view line : util::lines(stream)) {
        auto v = json::parse(line, nullptr, false);
        if (!v.is_object()) continue;
        auto it = v.find("error");
        if (it != v.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

bool unreachable(std::string_view error) {
    // The engine's own texts for a registry it could not connect to or whose name did not resolve.
    if (!error.starts_with("network error: ")) return false;
    // The missing first letter lets "Connection refused" and "connection refused" both match. A
    // network error with none of these signs counts as reached, so the pull fails.
    for (std::string_view sign : {"onnection refused", "failed to look up address of", "no addresses for"})
        if (error.find(sign) != std::string_view::npos) return true;
    return false;
}

// Settles the port and then the image without touching an existing node, so a failure here costs
// nothing. A chosen port is taken as it is; otherwise pick_port() looks for one, starting from the
// wanted port.
util::Result<Made> prepare(const Config& c, std::optional<std::uint16_t> chosen, std::optional<std::uint16_t> freed) {
    const std::uint16_t wanted = c.effective_port();
    Made made{chosen ? *chosen : ZARV_TRY(pick_port(wanted, c.lan, freed))};
    if (made.port != wanted) print(fmt::format("port {} is in use; the API server takes {}\n", wanted, made.port));
    ZARV_TRY(pull());
    return made;
}

// The settings are read again here, so changed ones must be saved before the call. The old node
// must be gone by then: finish() starts a node that still exists as it is and ignores made.
util::Result<void> start_prepared(bool use, Made made) { return finish(use, config(), Clock::now(), made); }

util::Result<void> start(bool use) {
    ZARV_TRY(daemon_check());
    const auto began = Clock::now();
    // One reading serves the whole start, so a file saved meanwhile cannot mix old and new
    // settings.
    const Config cfg = config();
    const std::uint16_t wanted = cfg.effective_port();
    std::optional<Made> made;
    if (ZARV_TRY(exists())) {
        json info = ZARV_TRY(client::get(node_path()));
        // A running node is never re-created here; a stopped one is when its settings or its port no longer fit.
        if (!running(info)) {
            auto label = config_label(info);
            std::optional<std::uint16_t> bound = bound_port(info);
            // A label of [false,[],6443] no longer matches once the port is set to 7000, so the
            // node is made anew. A node without the label is judged by its port alone, and an
            // unknown port does not match.
            bool keep = label ? *label == made_with(cfg) : bound == wanted;
            // The new node's port and image are settled before the old one goes, so that a failed pull or a
            // full port range leaves the cluster as it was.
            if (keep && bound && !port_free(*bound, cfg.lan)) {
                // The search begins at the wanted port, not the old one, so a node that was moved
                // earlier can return to it.
                std::uint16_t to = ZARV_TRY(pick_port(wanted, cfg.lan));
                print(fmt::format("port {} is in use now; moving the API server to {}…\n", *bound, to));
                // Passing the port on as chosen makes the new node take the one just announced,
                // with no second search.
                made = ZARV_TRY(prepare(cfg, to, std::nullopt));
                ZARV_TRY(remove_node());
            } else if (!keep) {
                print("applying the changed settings (the cluster's state is kept)…\n");
                made = ZARV_TRY(prepare(cfg, std::nullopt, std::nullopt));
                ZARV_TRY(remove_node());
            }
        }
    }
    return finish(use, cfg, began, made);
}

}  // namespace zarv::k8s
