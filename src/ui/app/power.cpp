/*
 * Turns the engine on and off for the page and reports each step as a state event or a notice.
 * Starting and ensuring both go through ensure_daemon and, on success, end in
 * builder_then_refresh; on failure they emit the error as the state and leave the lists alone.
 * Stopping always ends in a refresh.
 */
#include "ui/app/power.hpp"

#include "builds/builds.hpp"
#include "client/client.hpp"
#include "diag/log.hpp"
#include "ui/app/lists.hpp"
#include "ui/app/vm.hpp"
#include "ui/daemon.hpp"
#include "ui/emit.hpp"
#include "ui/sharing/sharing.hpp"
#include "util/thread.hpp"

namespace zarv::ui {

namespace {

// The builder is prepared on a detached thread, so the refresh doesn't wait for it and its outcome
// isn't checked here.
void builder_then_refresh(bool& reached) {
    (void)util::spawn_detached("", [] { builds::ensure_builder(); });
    refresh(reached);
}

}  // namespace

void start_cmd(bool& reached) {
    emit(R"({"type":"state","state":"booting"})");
    util::Result<void> r = ensure_daemon();
    if (r) {
        // A failed wake is put into `r`, so it takes the same error path as a daemon that didn't
        // come up.
        if (auto w = client::app.send_ok("POST", "/zarv/wake"); !w) r = util::fail(w.error());
    }
    if (!r) {
        if (diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, "action failed", {{"action", "start"}, {"error", r.error().text()}});
        emit(state(r.error().text()));
        return;
    }
    builder_then_refresh(reached);
}

void ensure_cmd(bool& reached) {
    auto r = ensure_daemon();
    if (!r) {
        if (diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, "engine not reached", {{"error", r.error().text()}});
        emit(state(r.error().text()));
        return;
    }
    builder_then_refresh(reached);
}

void stop_cmd(bool& reached) {
    emit(R"({"type":"state","state":"stopping"})");
    sharing::close_all();
    auto r = client::app.send_ok("POST", "/zarv/stop");
    // An engine that answers 404 to the stop request is asked to sleep instead; the status is
    // looked for in the error's text.
    if (!r && r.error().text().find("404") != std::string::npos) r = client::app.send_ok("POST", "/zarv/sleep");
    if (!r) emit(notice(r.error().text()));
    refresh(reached);
}

}  // namespace zarv::ui
