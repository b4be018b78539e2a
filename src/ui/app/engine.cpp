/*
 * Runs the loop that carries out engine commands one at a time, and owns the thread it runs on.
 * engine() takes the next command from the channel, or one it set aside while gathering refreshes,
 * opens a log operation when op_of names one, and passes it to carry_out, whose false ends the
 * loop. The flag `reached` lives in that loop, is handed by reference to the handlers that need
 * it, and decides whether idle rounds refresh the lists. EngineThread keeps a sender, the thread
 * and a future set when the loop has ended, so that quitting can wait with a limit.
 */
#include "ui/app/engine.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "base/version.hpp"
#include "client/client.hpp"
#include "diag/log.hpp"
#include "net/dns.hpp"
#include "setup/system_files.hpp"
#include "ui/app/actions.hpp"
#include "ui/app/lists.hpp"
#include "ui/app/power.hpp"
#include "ui/app/pulls.hpp"
#include "ui/app/vm.hpp"
#include "ui/app/watch.hpp"
#include "ui/emit.hpp"
#include "util/thread.hpp"

namespace zarv::ui {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Merges several lambdas into one callable for std::visit by inheriting from each and exposing
// their call operators. A command type without a matching lambda then fails to compile, so a new
// one has to be added to both visits below.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// A shorter id is returned whole, since substr stops at the end of the text.
std::string first12(std::string_view s) { return std::string(s.substr(0, 12)); }

// The word and target an engine command's operation is opened with; none for the commands that
// open no operation.
std::optional<std::pair<std::string, std::string>> op_of(const Cmd& c) {
    using R = std::optional<std::pair<std::string, std::string>>;
    // std::visit needs the same return type from each lambda, hence the explicit R where some
    // return nullopt and others a pair.
    return std::visit(
        Overload{
            [](const Cmd::Start&) -> R { return {{"start", ""}}; },
            [](const Cmd::Stop&) -> R { return {{"stop", ""}}; },
            [](const Cmd::Ensure&) -> R { return std::nullopt; },
            [](const Cmd::Quit&) -> R { return std::nullopt; },
            [](const Cmd::Refresh&) -> R { return std::nullopt; },
            [](const Cmd::About&) -> R { return std::nullopt; },
            [](const Cmd::Pull& p) -> R { return {{"pull", p.image}}; },
            [](const Cmd::Rmi& p) -> R { return {{"rmi", p.image}}; },
            [](const Cmd::Run& p) -> R { return {{"run", p.image}}; },
            [](const Cmd::Container& p) -> R { return {{p.action, first12(p.id)}}; },
            [](const Cmd::Rmvol& p) -> R { return {{"rmvol", p.name}}; },
            [](const Cmd::Rmnet& p) -> R { return {{"rmnet", first12(p.id)}}; },
            [](const Cmd::Domains& p) -> R { return {{"domains", p.on ? "true" : "false"}}; },
            [](const Cmd::Ports& p) -> R { return {{"ports", first12(p.id)}}; },
            [](const Cmd::Env& p) -> R { return {{"env", first12(p.id)}}; },
        },
        c.v);
}

// Gives null for a failed request as well as for a missing key, so the about event keeps all its
// keys when the engine does not answer.
nlohmann::json member(const util::Result<nlohmann::json>& v, const char* key) {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nlohmann::json() : *it;
}

void about() {
    auto info = client::app.get("/info");
    auto ver = client::app.get("/version");
    // A null body counts as not running, even though the request itself succeeded.
    bool running = info && !info->is_null();
    nlohmann::json ev = {{"type", "about"},
                         {"app", app_version()},
                         {"running", running},
                         {"engine", member(ver, "Version")},
                         {"api", member(ver, "ApiVersion")},
                         {"kernel", member(info, "KernelVersion")},
                         {"cpus", member(info, "NCPU")},
                         {"memory", member(info, "MemTotal")},
                         {"awake", member(info, "ZarvVmAwake")},
                         {"os", member(info, "OperatingSystem")}};
    emit(dump(ev));
}

void domains(bool on, bool& reached) {
    auto r = on ? setup::domains() : setup::remove_domains();
    if (!r) {
        // An error whose text contains "-128" shows no notice; the steps after it still run.
        if (r.error().text().find("-128") == std::string::npos)
            emit(notice(fmt::format("Could not change container names: {}", r.error().text())));
    } else if (net::dns::installed()) {
        // Chosen by what is installed after the change, not by `on`, so turning names on without
        // finding them installed shows no toast.
        emit(toast("ok", fmt::format("Containers now answer at <name>.{}", net::dns::LOCAL_DOMAIN)));
    } else if (!on) {
        emit(toast("ok", fmt::format("Containers answer at <name>.{}", net::dns::LOOPBACK_DOMAIN)));
    }
    if (auto sock = paths::socket_path()) {
        if (setup::docker_sock(*sock).state == setup::SockOwner::Free && !flavor::is_dev()) {
            std::string msg = setup::docker_socket_fallback(*sock);
            if (!msg.empty() && on) emit(toast("ok", msg));
        }
    }
    // Reached after a failure too, so the page hears the state whichever way the change went.
    emit(domains_event());
    refresh(reached);
}

// Carries out one command; false for Quit.
bool carry_out(Cmd& c, bool& reached) {
    // Pull moves its image out of the command, so whatever the log needs must be read from `c`
    // before this call.
    return std::visit(
        Overload{
            [&](Cmd::Start&) { start_cmd(reached); return true; },
            [&](Cmd::Stop&) { stop_cmd(reached); return true; },
            [&](Cmd::Ensure&) { ensure_cmd(reached); return true; },
            [&](Cmd::Quit&) { return false; },
            [&](Cmd::Refresh&) { return true; },  // handled by the loop
            [&](Cmd::About&) { about(); return true; },
            [&](Cmd::Pull& p) { pull_cmd(std::move(p.image)); return true; },
            [&](Cmd::Rmi& p) { rmi_cmd(p.image, p.containers, reached); return true; },
            [&](Cmd::Run& p) { run_cmd(p.image, p.env); return true; },
            [&](Cmd::Container& p) { container_cmd(p.action, p.id); return true; },
            [&](Cmd::Rmvol& p) { rmvol_cmd(p.name); return true; },
            [&](Cmd::Rmnet& p) { rmnet_cmd(p.id); return true; },
            [&](Cmd::Domains& p) { domains(p.on, reached); return true; },
            [&](Cmd::Ports& p) { ports_cmd(p.id, p.ports); return true; },
            [&](Cmd::Env& p) { env_cmd(p.id, p.env); return true; },
        },
        c.v);
}

}  // namespace

std::string_view app_version() { return version::text(); }

void act(std::string_view action, const util::Result<void>& result) {
    if (result) return;
    // Only the log line depends on the level; the toast is shown regardless.
    if (diag::enabled(diag::Level::warn))
        diag::write(diag::Level::warn, "action failed",
                    {{"action", std::string(action)}, {"error", result.error().text()}});
    emit(toast("error", result.error().text()));
}

void engine(Receiver rx, Sender tx) {
    // The watcher holds the thread's one sender; without it the thread just serves the others.
    (void)util::spawn_detached("zarv-ui-events", [tx = std::move(tx)]() mutable { watch(std::move(tx)); });
    bool reached = false;
    std::optional<Cmd> pending;
    for (;;) {
        std::optional<Cmd> c = std::move(pending);
        // Moving from an optional leaves it engaged, so without this reset the next round would
        // run a moved-from command again.
        pending.reset();
        if (!c) {
            auto st = rx.recv_for(2000ms, c);
            if (st == Receiver::Status::closed) return;
            if (st == Receiver::Status::timeout) {
                vm_panel(reached);
                if (reached) {
                    auto since = listed_at();
                    auto now = Clock::now();
                    // Looked at only after 2 s without a command, so on a quiet channel the lists
                    // are renewed when they are between 30 and roughly 32 s old.
                    if (now >= since && now - since >= 30s) refresh(reached);
                }
                continue;
            }
        }
        if (std::holds_alternative<Cmd::Refresh>(c->v)) {
            // Each further refresh within 60 ms restarts the wait: requests at 0, 50 and 100 ms
            // lead to one refresh at about 160 ms. Any other command ends the wait and is kept in
            // `pending`, so it runs after the refresh and the order holds.
            for (;;) {
                std::optional<Cmd> next;
                auto st = rx.recv_for(60ms, next);
                if (st == Receiver::Status::got && std::holds_alternative<Cmd::Refresh>(next->v)) continue;
                if (st == Receiver::Status::got) pending = std::move(next);
                break;
            }
            refresh(reached);
            continue;
        }
        auto op = op_of(*c);
        // Declared outside the `if` so that the operation stays open until carry_out has finished.
        std::optional<diag::OpScope> scope;
        if (op) {
            scope.emplace(diag::new_op(op->first));
            if (diag::enabled(diag::Level::info))
                diag::write(diag::Level::info, "action started", {{"action", op->first}, {"target", op->second}});
        }
        if (!carry_out(*c, reached)) return;
    }
}

util::Result<EngineThread> EngineThread::start() {
    auto [tx, rx] = channel();
    EngineThread t;
    t.tx_ = tx;
    // std::thread has no join with a time limit, so the end of the loop is signalled through a
    // promise. It is shared because the thread may outlive this object.
    auto done = std::make_shared<std::promise<void>>();
    t.done_ = done->get_future().share();
    auto th = util::spawn("zarv-engine", [rx = std::make_shared<Receiver>(std::move(rx)), tx, done]() mutable {
        engine(std::move(*rx), std::move(tx));
        // Let go before the promise is set, so the receiver is gone by the time a waiter wakes.
        rx.reset();
        done->set_value();
    });
    if (!th) return util::fail(th.error());
    t.thread_ = std::move(*th);
    return t;
}

bool EngineThread::quit(std::chrono::milliseconds limit) {
    // Nothing is left to stop after an earlier quit or when the object has been moved from.
    if (!thread_.joinable()) return true;
    tx_.send(Cmd::Quit{});
    tx_ = Sender();
    if (done_.wait_for(limit) == std::future_status::ready) {
        // Short, because the promise is the last thing the thread's function sets.
        thread_.join();
        return true;
    }
    // Destroying a std::thread that is still joinable ends the program, so a busy one has to be
    // detached.
    thread_.detach();
    return false;
}

EngineThread::~EngineThread() {
    // May block for quit's default limit of 10 s when the engine is busy and quit was not called
    // before.
    if (thread_.joinable()) quit();
}

}  // namespace zarv::ui
