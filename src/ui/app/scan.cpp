/*
 * Runs the page's scan commands and sends their outcomes back as events. scan_cmd picks the
 * command by name and hands scans, histories and stored results to workers, while saving an SBOM
 * and opening an advisory happen on the calling thread. Workers get their own copies of the values
 * they need and share no state here. Each answer carries the image's name, so the page can match
 * answers that arrive out of order.
 */
#include "ui/app/scan.hpp"

#include <fmt/format.h>

#include "scan/reports.hpp"
#include "scan/scanner.hpp"
#include "ui/app/workers.hpp"
#include "ui/emit.hpp"
#include "ui/host.hpp"
#include "ui/worker.hpp"
#include "util/text.hpp"

namespace zarv::ui {

using nlohmann::json;

namespace {

void scan_worker(const std::string& name) {
    // One scan's progress: a repeated pair is not sent again.
    std::string last_phase;
    unsigned last_pct = 255;
    // Needed because 255 is itself a possible `pct`; the flag makes sure the first report is sent
    // whatever its values.
    bool first = true;
    // Reports of 10, 10 and 11 percent in one phase send two events; a new phase at the same
    // percentage is sent too.
    auto progress = [&](std::string_view phase, std::uint8_t pct) {
        if (!first && phase == last_phase && pct == last_pct) return;
        first = false;
        last_phase = std::string(phase);
        last_pct = pct;
        emit(dump(json{{"name", name}, {"pct", pct}, {"phase", last_phase}, {"type", "scanprogress"}}));
    };
    auto r = scan::scan(name, progress);
    if (r) emit(dump(json{{"name", name}, {"result", *r}, {"type", "scanresult"}}));
    else emit(dump(json{{"error", r.error().text()}, {"name", name}, {"type", "scanresult"}}));
}

void history_worker(const std::string& name) {
    auto h = scan::history(name);
    if (!h) {
        emit(dump(json{{"error", h.error().text()}, {"name", name}, {"type", "scanhistory"}}));
        return;
    }
    // A history without "scans" is sent as null, not as an error.
    json scans = h->is_object() && h->contains("scans") ? (*h)["scans"] : json();
    emit(dump(json{{"name", name}, {"scans", scans}, {"type", "scanhistory"}}));
}

// Answers with the same event type as a fresh scan. When nothing is stored the result is null,
// which differs from a failure, where "error" takes its place.
void open_worker(const std::string& name, std::optional<std::uint64_t> at) {
    auto r = scan::open(name, at);
    if (!r) emit(dump(json{{"error", r.error().text()}, {"name", name}, {"type", "scanresult"}}));
    else emit(dump(json{{"name", name}, {"result", r->value_or(json())}, {"type", "scanresult"}}));
}

void save_sbom(const PageCmd& m) {
    // An id that is no number becomes 0 here, whereas "scanopen" passes on no time at all.
    std::uint64_t at = util::parse_u64(m.id).value_or(0);
    // The wanted name is cut to letters, digits, "-", "_" and "." by the scanner's own rule, so page
    // text never reaches the file system as a path.
    auto r = scan::save_sbom(m.name, at, m.path);
    if (!r) {
        emit(notice(fmt::format("Could not save the SBOM: {}", r.error().text())));
        return;
    }
    emit(toast("ok", fmt::format("Saved the SBOM to Downloads as {}", r->filename().string())));
    reveal(r->string());
}

}  // namespace

// Moves the name out of `m` for the worker commands, so `m.name` must not be relied on after a
// true result. On false `m` is unchanged and can be offered to another handler.
bool scan_cmd(PageCmd& m) {
    const std::string& c = m.cmd;
    if (c == "scan") {
        spawn_worker([name = std::move(m.name)] { scan_worker(name); });
    } else if (c == "scanhistory") {
        spawn_worker([name = std::move(m.name)] { history_worker(name); });
    } else if (c == "scanopen") {
        std::optional<std::uint64_t> at;
        if (auto v = util::parse_u64(m.id)) at = *v;
        spawn_worker([name = std::move(m.name), at] { open_worker(name, at); });
    } else if (c == "savesbom") {
        save_sbom(m);
    } else if (c == "advisory") {
        // Only an address a scan of this process listed is opened.
        if (scan::advisory_listed(m.name)) open(m.name);
    } else {
        return false;
    }
    return true;
}

}  // namespace zarv::ui
