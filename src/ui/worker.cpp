/*
 * Starts a thread for the page's work. When that fails, the reason goes to the log if warnings are
 * enabled, and to the page as a notice.
 */
#include "ui/worker.hpp"

#include <fmt/format.h>

#include "diag/log.hpp"
#include "ui/emit.hpp"
#include "util/thread.hpp"

namespace zarv::ui {

bool spawn_worker(std::function<void()> body) {
    auto r = util::spawn_detached("", std::move(body));
    if (r) return true;
    if (diag::enabled(diag::Level::warn)) diag::write(diag::Level::warn, "cannot start a worker", {{"error", r.error().text()}});
    emit(notice(fmt::format("Couldn't start the work: {}", r.error().text())));
    return false;
}

}  // namespace zarv::ui
