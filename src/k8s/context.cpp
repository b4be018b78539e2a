// Keeping the running node and the user's kubectl in step with the Mac: the host names CoreDNS answers for
// pods, and the program's context in the user's kubeconfig, also after the daemon restarts.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "diag/log.hpp"
#include "k8s/cluster.hpp"
#include "k8s/command.hpp"
#include "kubeconfig/kubeconfig.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::k8s {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// With the names a and b, the suffix ":53" gives "a:53 b:53" and an empty one gives "a b".
std::string joined(std::string_view suffix) {
    std::string out;
    for (std::string_view name : HOST_NAMES) out += fmt::format("{}{}{}", out.empty() ? "" : " ", name, suffix);
    return out;
}

// k3s's kubeconfig as the node has it, when it is there yet.
std::optional<std::string> k3s_kubeconfig() {
    auto r = client::exec(NODE, std::vector<std::string>{"cat", std::string(node_image::KUBECONFIG)});
    if (!r || !node_image::kubeconfig_written(r->exit_code, r->output)) return std::nullopt;
    return std::move(r->output);
}

// A missing node answers 404 and counts as not running. Parsing without exceptions turns a
// malformed body into a discarded value, which the object check refuses.
bool running_node(const client::Response& r) {
    if (r.status < 200 || r.status > 299) return false;
    auto v = json::parse(r.body, nullptr, false);
    if (!v.is_object()) return false;
    auto state = v.find("State");
    if (state == v.end() || !state->is_object()) return false;
    auto run = state->find("Running");
    return run != state->end() && run->is_boolean() && run->get<bool>();
}

}  // namespace

// The ".server" key makes k3s's CoreDNS load the text as a server block of its own: the first list
// names the zones it serves, the second maps those names to the host's address. Doubled braces are
// literal ones in fmt. The node compares this text byte for byte with its file, so changing even
// the comment line restarts CoreDNS once at the next start.
std::string host_manifest() {
    return fmt::format(
        "# Written by Zarv at each `zarv k8s start`: pods resolve the host's names, as containers do.\n"
        "apiVersion: v1\n"
        "kind: ConfigMap\n"
        "metadata:\n"
        "  name: coredns-custom\n"
        "  namespace: kube-system\n"
        "data:\n"
        "  zarv-host.server: |\n"
        "    {} {{\n"
        "        hosts {{\n"
        "            {} {}\n"
        "        }}\n"
        "    }}\n",
        joined(":53"), HOST_ADDRESS, joined(""));
}

// The manifest arrives as $1, so its quotes and line breaks need no escaping. It is written beside
// the target and moved over it, so k3s does not find half a manifest. "written" is printed only
// when the content differed, which is how host_names() learns that a restart is due; with set -e a
// failed write ends in a non-zero exit code.
std::string host_names_script() {
    return fmt::format(
        "set -e; d={}; f=$d/{}; mkdir -p $d; printf '%s' \"$1\" > $d/.zarv-host-names.tmp; "
        "if cmp -s $d/.zarv-host-names.tmp $f; then rm -f $d/.zarv-host-names.tmp; "
        "else mv $d/.zarv-host-names.tmp $f; echo written; fi",
        node_image::MANIFESTS_DIR, MANIFEST_FILE);
}

util::Result<bool> host_names() {
    // The second "sh" fills $0, so that the manifest lands in $1.
    std::vector<std::string> cmd = {"sh", "-c", host_names_script(), "sh", host_manifest()};
    auto r = ZARV_TRY(client::exec(NODE, cmd));
    if (r.exit_code != 0)
        return util::fail(util::Kind::other,
                          fmt::format("could not write {}/{}: {}", node_image::MANIFESTS_DIR, MANIFEST_FILE, util::trim(r.output)));
    return r.output.find("written") != std::string::npos;
}

// Waits until the ConfigMap has been applied and the deployment exists, since a restart before
// that would bring CoreDNS up without the new names. The 90 one-second pauses leave about 30 s of
// the 120 s limit for the kubectl calls themselves. exec makes the rollout's exit code the
// script's own and ends the loop.
util::Result<void> restart_coredns() {
    auto cmd = node_image::limited(
        120, {"sh", "-c",
        "k='kubectl -n kube-system'; for i in $(seq 90); do if $k get configmap coredns-custom -o name >/dev/null 2>&1 "
        "&& $k get deployment coredns -o name >/dev/null 2>&1; then exec $k rollout restart deployment coredns; fi; "
        "sleep 1; done; echo 'the coredns-custom ConfigMap was not applied in 90 s'; exit 1"});
    auto r = ZARV_TRY(client::exec(NODE, cmd));
    if (r.exit_code != 0) return util::fail(util::Kind::other, std::string(util::trim(r.output)));
    return {};
}

util::Result<std::filesystem::path> private_copy() {
    return ZARV_TRY(paths::state_dir()) / "kubeconfig";
}

// Fails when k3s has not written its file yet, so callers wait for the node first. The result is
// true only when the user's own kubeconfig changed.
util::Result<bool> kubeconfig(bool use, std::uint16_t port, const Say& say) {
    auto r = ZARV_TRY(client::exec(NODE, std::vector<std::string>{"cat", std::string(node_image::KUBECONFIG)}));
    if (!node_image::kubeconfig_written(r.exit_code, r.output))
        return util::fail(util::Kind::other, "could not read the cluster's kubeconfig");
    std::string_view context = flavor::KUBE_CONTEXT.get();
    std::string text;
    for (std::string_view line : util::lines(r.output)) {
        text += kubeconfig::from_k3s(line, context, port);
        text += '\n';
    }

    // The private copy is written first, so it is there even when HOME is unset or the user's file
    // cannot be edited.
    std::filesystem::path copy = ZARV_TRY(private_copy());
    ZARV_TRY(util::create_dirs(copy.parent_path()));
    ZARV_TRY(kubeconfig::put_private(copy, text));

    auto path = kubeconfig::path();
    if (!path) {
        say(fmt::format("kubeconfig: {} (HOME is not set, so not in ~/.kube/config)\n", copy.string()));
        return false;
    }
    bool changed = ZARV_TRY(kubeconfig::install(*path, text, context, use));
    if (changed) say(fmt::format("kubectl context `{}` written to {}\n", context, path->string()));
    return changed;
}

// Gives false without touching anything when the node is missing or stopped. Otherwise it writes
// the host names, waits up to about wait_s for k3s, restarts CoreDNS if the names changed, and
// then updates the context.
util::Result<bool> sync(unsigned wait_s, const Say& say) {
    auto node = ZARV_TRY(client::send("GET", fmt::format("/containers/{}/json", NODE)));
    if (!running_node(node)) return false;

    // Failing to write the names is only logged, as kubectl can still be given its context.
    bool restart = false;
    if (auto names = host_names(); !names) diag::warn("host names manifest not written", {{"error", names.error().text()}});
    else restart = *names;

    const auto deadline = Clock::now() + std::chrono::seconds(wait_s);
    for (;;) {
        if (k3s_kubeconfig()) {
            // The kubeconfig's presence shows that k3s has come far enough for kubectl in the node
            // to be worth trying.
            if (restart)
                if (auto r = restart_coredns(); !r)
                    diag::warn("CoreDNS not restarted for the host names", {{"error", r.error().text()}});
            // Inspected afresh, because the first answer dates from before the wait.
            json info = ZARV_TRY(client::get(fmt::format("/containers/{}/json", NODE)));
            return kubeconfig(false, bound_port(info).value_or(DEFAULT_PORT), say);
        }
        // Checked after a try, so even a wait of 0 looks once.
        if (Clock::now() >= deadline)
            return util::fail(util::Kind::timed_out, "the cluster's kubeconfig was not there in time");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

void sync_at_start() {
    // The lambda captures nothing, so the detached thread holds no reference to this function's
    // locals.
    auto started = util::spawn_detached("zarv-k8s-context", [] {
        // The daemon answers only once its accept loop runs, which is after this thread starts.
        for (int i = 0; i < 50; ++i) {
            // At most 50 pings with 200 ms between them, so about 10 s of pauses. If none succeeds
            // the loop still ends, and sync's own first request reports the failure.
            auto ping = client::send("GET", "/_ping", std::nullopt, client::BACKGROUND);
            if (ping && ping->status >= 200 && ping->status <= 299) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // The daemon has no one to print to: its log line says what happened.
        auto r = sync(180, [](std::string_view) {});
        // A result of false is not logged: no node was running, or the kubeconfig was left
        // unchanged.
        if (!r) diag::warn("kubectl context not written", {{"error", r.error().text()}});
        else if (*r) diag::info(fmt::format("kubectl context `{}` written", flavor::KUBE_CONTEXT.get()));
    });
    if (!started) diag::warn("kubectl context not written", {{"error", started.error().text()}});
}

}  // namespace zarv::k8s
