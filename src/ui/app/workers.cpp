/*
 * Runs page commands that may take long on worker threads, so the caller is not held up.
 * start_worker matches the command, copies what the job needs into a closure and returns; the job
 * answers later by emitting an event, a toast or a notice. Jobs that change the builds, the trust,
 * the builder choice or the VM finish by sending the present state again, on success and failure
 * alike. A command not listed is handed back for the caller to deal with.
 */
#include "ui/app/workers.hpp"
#include "ui/worker.hpp"

#include <set>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "builds/builds.hpp"
#include "builds/buildwith.hpp"
#include "client/client.hpp"
#include "diag/log.hpp"
#include "net/tls.hpp"
#include "platform/trust.hpp"
#include "ui/app/engine.hpp"
#include "ui/app/usage.hpp"
#include "ui/app/vm.hpp"
#include "ui/emit.hpp"
#include "ui/host.hpp"
#include "update/install.hpp"
#include "util/command.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::ui {

using nlohmann::json;

namespace {

void spawn(std::function<void()> body) { (void)spawn_worker(std::move(body)); }

// fc-list prints a family's names separated by commas; the first is taken, so "Noto Sans,Noto Sans
// Light" counts as "Noto Sans". The set sorts the names and merges the repeats from a family's
// several font files. If the command fails, the list is empty.
std::vector<std::string> fc_families(bool mono) {
    std::vector<std::string> args{"/usr/bin/fc-list", mono ? ":spacing=mono" : ":", "family"};
    auto out = util::run_output(args, std::chrono::seconds(10), 4u << 20);
    std::set<std::string> names;
    if (out)
        for (auto line : util::lines(*out)) {
            auto first = util::trim(line.substr(0, line.find(',')));
            if (!first.empty()) names.emplace(first);
        }
    return {names.begin(), names.end()};
}

void fonts() {
    auto s = window_services();
    // The window's own font list is used while its service is installed; otherwise fc-list
    // answers.
    auto list = [&](bool mono) { return s.font_families ? s.font_families(mono) : fc_families(mono); };
    emit(dump(json{{"families", list(false)}, {"mono", list(true)}, {"type", "fonts"}}));
}

void restartengine() {
    auto t0 = std::chrono::steady_clock::now();
    update::restart_engine();
    emit(R"({"type":"enginestale","version":null})");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    emit(dump(json{{"ms", ms < 0 ? 0 : ms}, {"type", "enginerestarted"}, {"version", app_version()}}));
}

void restartvm() {
    diag::OpScope scope(diag::new_op("restartvm"));
    auto r = client::app.send_ok("POST", "/zarv/sleep");
    // Wake is sent only if sleep succeeded, so r holds the first failure for the toast.
    if (r) r = client::app.send_ok("POST", "/zarv/wake");
    if (r) emit(toast("ok", "The Linux VM restarted with the new resources"));
    else emit(toast("error", fmt::format("Could not restart the VM: {}", r.error().text())));
    resources(std::nullopt);
}

// The local certificate authority trusted (or no longer) for the user; the page then gets the
// domains event with the new trust state.
void trust_worker(bool trust) {
    // The lambda gives ZARV_TRY something to return from: a failed step ends it and not the
    // worker, so the trust state is still reported below.
    auto r = [&]() -> util::Result<void> {
        auto dir = ZARV_TRY(net::tls::dir());
        if (trust) {
            ZARV_TRY(net::tls::authority());
            auto pem = ZARV_TRY(util::read_file((dir / "ca.pem").string(), 1 << 20));
            return platform::trust::add("zarv-local-ca", pem);
        }
        auto pem = util::read_file((dir / "ca.pem").string(), 1 << 20);
        // Without a certificate file there is nothing to remove, which counts as success.
        if (!pem) return {};
        auto der = net::tls::pem_to_der(*pem);
        if (!der) return {};
        return platform::trust::remove(*der);
    }();
    // Has to precede domains_event, which asks net::tls::trusted() again and must see the new
    // state.
    net::tls::forget_trust();
    if (r) {
        emit(toast("ok", trust ? "Zarv's certificate is trusted: containers open over HTTPS"
                               : "Zarv's certificate is no longer trusted"));
    } else if (r.error().text().find("canceled") == std::string::npos &&
               r.error().text().find("cancelled") == std::string::npos) {
        // An error whose text says canceled, in either spelling, does not get here: the user's own
        // choice needs no notice.
        emit(notice(fmt::format("Could not change the certificate's trust: {}", r.error().text())));
    }
    emit(domains_event());
}

// Sent with offer false and no name, unlike the event of offer_listening; without a usable answer
// from the engine nothing is sent.
void listening_worker(const std::string& id) {
    if (auto pairs = listening(id)) emit(listening_event(id, "", *pairs, false));
}

void builds_event() {
    std::string why;
    auto rows = builds::list(&why);
    // An empty list that comes with a reason also names the builder and the context, so the page
    // can explain why there are no builds.
    if (rows && rows->empty() && !why.empty())
        emit(dump(json{{"builder", std::string(flavor::BUILDER.get())}, {"builds", *rows}, {"context", std::string(flavor::SHORT.get())},
                       {"type", "builds"}, {"why", why}}));
    else if (rows) emit(dump(json{{"builds", *rows}, {"type", "builds"}}));
    else emit(dump(json{{"error", rows.error().text()}, {"type", "builds"}}));
}

// The strings become arguments of a command, where a builder with a leading "-" could be read as
// an option.
bool build_ref_ok(const std::string& builder, const std::string& id) {
    return builds::plain_id(id) && !builder.starts_with('-');
}

void build(const std::string& builder, const std::string& id) {
    auto d = build_ref_ok(builder, id) ? builds::detail(builder, id)
                                       : util::Result<json>(util::fail(util::Kind::invalid_input, "not a build"));
    if (d && d->is_object()) {
        (*d)["type"] = "build";
        emit(dump(*d));
    } else {
        std::string err = d ? "not a build" : d.error().text();
        // The failure has the shape of a build, with empty "steps" and the message inside an
        // object, and repeats builder and id so that the page can match it to its request.
        emit(dump(json{{"builder", builder}, {"error", {{"message", err}}}, {"failed", true}, {"id", id},
                       {"steps", json::array()}, {"type", "build"}}));
    }
}

void imagelayers(const std::string& name) {
    auto d = builds::image_layers(name);
    if (d && d->is_object()) {
        (*d)["type"] = "imagelayers";
        emit(dump(*d));
    } else {
        emit(dump(json{{"error", d ? std::string("no detail") : d.error().text()}, {"name", name}, {"type", "imagelayers"}}));
    }
}

void buildlayers(const std::string& builder, const std::string& id) {
    auto d = builds::layers(builder, id);
    if (d && d->is_object()) {
        (*d)["type"] = "buildlayers";
        emit(dump(*d));
    } else {
        emit(dump(json{{"builder", builder}, {"error", d ? std::string("no detail") : d.error().text()}, {"id", id},
                       {"type", "buildlayers"}}));
    }
}

void rmbuild(const std::string& builder, const std::string& id) {
    util::Result<void> r;
    // r starts as success; a refused reference sets the error without running buildx. The list is
    // sent again in either case.
    if (!build_ref_ok(builder, id)) r = util::fail(util::Kind::invalid_input, "not a build");
    else if (auto o = builds::buildx({"history", "rm", "--builder", builder, id}); !o) r = util::fail(o.error());
    if (!r) emit(notice(fmt::format("Couldn't remove the build: {}", r.error().text())));
    builds_event();
}

void buildprune(const Sender& tx) {
    auto r = client::app.send("POST", "/build/prune?all=1");
    if (!r) {
        emit(dump(json{{"error", r.error().text()}, {"type", "buildpruned"}}));
    } else if (r->status < 200 || r->status > 299) {
        emit(dump(json{{"error", client::Response::error(r->body)}, {"type", "buildpruned"}}));
    } else {
        auto v = json::parse(r->body, nullptr, false);
        // The engine reports the freed bytes here; the page gets null when the body is not an
        // object or lacks the field.
        json freed = v.is_object() && v.contains("SpaceReclaimed") ? v["SpaceReclaimed"] : json();
        emit(dump(json{{"freed", freed}, {"type", "buildpruned"}}));
    }
    tx.send(Cmd::Refresh{});
}

void buildwith_worker(std::optional<buildwith::With> with) {
    // Without a choice this is a plain query: the steps are skipped and the present setting is
    // sent.
    if (with) {
        auto r = [&]() -> util::Result<void> {
            auto p = ZARV_TRY(buildwith::places());
            // The choice is saved before anything is changed to match it; the first step to fail
            // skips the rest, and what was done before it stays.
            ZARV_TRY(p.save(*with, false));
            ZARV_TRY(p.shadow());
            if (*with == buildwith::With::zarv) ZARV_TRY(p.take());
            else ZARV_TRY(p.give_back());
            return {};
        }();
        if (!r) emit(notice(fmt::format("Couldn't change which builder docker build uses: {}", r.error().text())));
        else (void)builds::builder();
    }
    emit(buildwith::event());
}

void build_question() {
    auto other = buildwith::other_engine();
    // ask(true) comes last in the condition, so it runs only when places() succeeded and another
    // engine was found.
    if (auto p = buildwith::places(); p && other && p->ask(true))
        emit(dump(json{{"engine", *other}, {"type", "buildask"}}));
    emit(buildwith::event());
}

}  // namespace

void start_build_question() { spawn(build_question); }

bool start_worker(PageCmd& m, const Sender& tx) {
    const std::string& c = m.cmd;
    // Moved out of the message here and put back in the last branch; after a true return the
    // caller must not rely on these fields. cmd stays in place, since c refers to it.
    std::string name = std::move(m.name), id = std::move(m.id);
    json value = std::move(m.value);
    // The closures hold copies because a job can outlive this call. For the build commands, name
    // carries the builder.
    if (c == "listening") spawn([id] { listening_worker(id); });
    else if (c == "fonts") spawn(fonts);
    else if (c == "restartengine") spawn(restartengine);
    else if (c == "restartvm") spawn(restartvm);
    else if (c == "https") spawn([on = value.is_boolean() && value.get<bool>()] { trust_worker(on); });
    else if (c == "proxy") spawn([] { proxy(std::nullopt); });
    else if (c == "setproxy") spawn([value] { proxy(value); });
    else if (c == "resources") spawn([] { resources(std::nullopt); });
    else if (c == "setresources") spawn([value] { resources(value); });
    else if (c == "usage") spawn([] { emit(usage::measure()); });
    else if (c == "builds") spawn(builds_event);
    else if (c == "build") spawn([name, id] { build(name, id); });
    else if (c == "buildlayers") spawn([name, id] { buildlayers(name, id); });
    else if (c == "imagelayers") spawn([name] { imagelayers(name); });
    else if (c == "rmbuild") spawn([name, id] { rmbuild(name, id); });
    else if (c == "buildprune") spawn([tx] { buildprune(tx); });
    else if (c == "buildwith") {
        std::optional<buildwith::With> with;
        if (value.is_string()) with = buildwith::parse_with(value.get<std::string>());
        spawn([with] { buildwith_worker(with); });
    } else {
        m.name = std::move(name), m.id = std::move(id), m.value = std::move(value);
        return false;
    }
    return true;
}

}  // namespace zarv::ui
