// `zarv machine`: long-running Linux machines as containers of the engine.
#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/client.hpp"
#include "diag/crash.hpp"
#include "machine/command.hpp"
#include "machine/machine.hpp"
#include "util/text.hpp"

namespace zarv::machine {

namespace {

using nlohmann::json;

// The label marks a container as a machine and holds its name. `list` filters by it; start, stop,
// restart and delete go by the container's name, "machine-{name}".
constexpr std::string_view LABEL = "dev.zarv.machine";
constexpr std::string_view USAGE =
    "usage: zarv machine create NAME [--distro ubuntu|debian|alpine|fedora|arch|rocky|opensuse | --image IMAGE] "
    "[--systemd]\n"
    "       zarv machine list | shell NAME [-- CMD...] | start | stop | restart | delete NAME";

// A choice not in this table is taken as an image name itself, so `--distro` and `--image` accept
// the same values.
constexpr std::pair<std::string_view, std::string_view> DISTROS[] = {
    {"ubuntu", "ubuntu:24.04"},  {"debian", "debian:trixie"},  {"alpine", "alpine:3.22"},
    {"fedora", "fedora:42"},     {"arch", "archlinux:latest"}, {"rocky", "rockylinux:9"},
    {"opensuse", "opensuse/tumbleweed:latest"},
};

util::Result<void> bad_name() {
    return util::fail(util::Kind::invalid_input, "a machine name is letters, digits and dashes");
}

// The reply as success, or its error text.
util::Result<client::Response> checked(util::Result<client::Response> r) {
    if (!r) return std::unexpected(r.error());
    // A reply that arrived with a status outside 200 to 299 becomes an error too, so callers can
    // leave with ZARV_TRY at once.
    if (r->status < 200 || r->status > 299) return util::fail(util::Kind::other, client::Response::error(r->body));
    return r;
}

std::string padded(std::string_view text, std::size_t width) {
    std::string s(text);
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

util::Result<void> list() {
    // The filter is JSON, {"label":["dev.zarv.machine"]}, and must be percent-encoded to stand in
    // a query; `all=1` brings in stopped machines too.
    std::string filters = percent_encode(json{{"label", json::array({LABEL})}}.dump());
    json all = ZARV_TRY(client::get(fmt::format("/containers/json?all=1&filters={}", filters)));
    std::string out = fmt::format("{} {} STATE\n", padded("NAME", 16), padded("IMAGE", 28));
    auto text = [](const json& j, std::string_view key) -> std::string {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (all.is_array())
        for (const json& c : all) {
            if (!c.is_object()) continue;
            std::string name = "?";
            if (auto labels = c.find("Labels"); labels != c.end() && labels->is_object())
                if (auto v = labels->find(LABEL); v != labels->end() && v->is_string()) name = v->get<std::string>();
            out += fmt::format("{} {} {}\n", padded(name, 16), padded(text(c, "Image"), 28), text(c, "Status"));
        }
    diag::out(out);
    return {};
}

// The start script makes the user and then the sudoers file in the container's first moments; a
// shell opened before that finds no such user. Wait for the file (a while at most) before saying it is
// ready: whether the user could be made, the script is past it then.
void wait_for_set_up(const std::string& container) {
    // `-s` asks for a file that is not empty, so one just created but not yet written does not
    // count.
    const std::vector<std::string> argv{"/bin/sh", "-c", "test -s /etc/sudoers.d/zarv"};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        auto r = client::exec(container, argv);
        // An exec that fails outright ends the wait at once, as does the end of the 30 seconds;
        // neither is reported, and `create` goes on to say that the machine is running.
        if (!r || r->exit_code == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

util::Result<void> create(std::string_view name, std::span<const std::string> args) {
    std::string choice = "ubuntu";
    // The first of the two flags wins, and a flag without a value after it leaves "ubuntu".
    auto opt = std::ranges::find_if(args, [](const std::string& a) { return a == "--image" || a == "--distro"; });
    if (opt != args.end() && opt + 1 != args.end()) choice = *(opt + 1);
    bool systemd = std::ranges::find(args, "--systemd") != args.end();
    // The name is checked before the pull, since it later goes unencoded into the request for the
    // container.
    if (!valid_name(name)) return bad_name();

    std::string image = choice;
    for (auto [distro, img] : DISTROS)
        if (choice == distro) image = img;
    auto [repo, tag] = split_image(image);

    diag::out(fmt::format("pulling {}:{}\u2026\n", repo, tag));
    auto pulled = ZARV_TRY(checked(client::send(
        "POST", fmt::format("/images/create?fromImage={}&tag={}", percent_encode(repo), percent_encode(tag)))));
    // The engine can answer a pull with status 200 before it is done and report later trouble as a
    // line of its progress stream, {"error": "..."}. So the lines are read one by one; one that is
    // not JSON is skipped.
    for (auto line : util::lines(util::lossy_utf8(pulled.body))) {
        json j = json::parse(line, nullptr, false);
        if (j.is_object())
            if (auto e = j.find("error"); e != j.end() && e->is_string())
                return util::fail(util::Kind::other, e->get<std::string>());
    }

    User u = user();
    Share share = users_share(u);
    // "unless-stopped" brings the machine back when the engine restarts, except where it had been
    // stopped on purpose.
    json host{{"Binds", json::array({share.host + ":" + share.inside})},
              {"RestartPolicy", {{"Name", "unless-stopped"}}},
              {"CapAdd", json::array({"NET_ADMIN", "SYS_PTRACE"})}};
    json spec{{"Image", fmt::format("{}:{}", repo, tag)},
              {"Cmd", json::array({"/bin/sh", "-c", start_script(u, systemd)})},
              {"Hostname", name},
              {"Labels", {{LABEL, name}}}};
    // systemd shuts down in order on SIGRTMIN+3 rather than SIGTERM, reads `container` to learn
    // that it runs in one, and expects /run to be a tmpfs.
    if (systemd) {
        spec["StopSignal"] = "SIGRTMIN+3";
        spec["Env"] = json::array({"container=docker"});
        host["Privileged"] = true;
        host["Tmpfs"] = {{"/run", ""}, {"/run/lock", ""}, {"/tmp", ""}};
    }
    spec["HostConfig"] = std::move(host);
    std::string container = fmt::format("machine-{}", name);
    ZARV_TRY(checked(client::send("POST", fmt::format("/containers/create?name={}", container), spec)));
    ZARV_TRY(checked(client::send("POST", fmt::format("/containers/{}/start", container))));
    wait_for_set_up(container);
    diag::out(fmt::format("machine {0} ({1}) is running: zarv machine shell {0}\n", name, image));
    return {};
}

}  // namespace

util::Result<void> run(std::span<const std::string> args) {
    // The ping comes first, so with no daemon every command, even a mistyped one, gives this
    // message instead of a failed request.
    auto ping = client::send("GET", "/_ping", std::nullopt, client::BACKGROUND);
    if (!ping || ping->status < 200 || ping->status > 299)
        return util::fail(util::Kind::connection_refused, "zarv daemon is not running: open Zarv.app or run `zarv daemon`");

    std::string_view sub = args.empty() ? std::string_view() : std::string_view(args[0]);
    // Besides rejecting typos, this matters for the last request, which puts `sub` straight into
    // its path.
    constexpr std::string_view KNOWN[] = {"create", "list", "ls", "shell", "start", "stop", "restart", "delete", "rm"};
    if (std::ranges::find(KNOWN, sub) == std::end(KNOWN)) return util::fail(util::Kind::invalid_input, std::string(USAGE));
    if (sub == "list" || sub == "ls") return list();

    std::string_view name = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
    if (name.empty()) return util::fail(util::Kind::invalid_input, "name a machine");
    if (sub == "create") return create(name, args);
    // The name becomes part of a request path: only a valid one may get there.
    if (!valid_name(name)) return bad_name();
    std::string container = fmt::format("machine-{}", name);

    if (sub == "shell") {
        auto dashes = std::ranges::find(args, "--");
        std::span<const std::string> command;
        // Everything after the first "--" is the command, flags included; without "--" it stays
        // empty.
        if (dashes != args.end()) command = args.subspan(static_cast<std::size_t>(dashes - args.begin()) + 1);
        return shell(name, command);
    }
    if (sub == "delete" || sub == "rm") {
        // `force=1` removes a machine that is still running, and `v=1` its anonymous volumes with
        // it.
        ZARV_TRY(checked(client::send("DELETE", fmt::format("/containers/{}?force=1&v=1", container))));
        diag::out(fmt::format("deleted machine {}\n", name));
        return {};
    }
    // Only start, stop and restart get this far, and the engine's endpoints have the same names.
    ZARV_TRY(checked(client::send("POST", fmt::format("/containers/{}/{}", container, sub))));
    return {};
}

}  // namespace zarv::machine
