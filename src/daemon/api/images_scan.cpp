// The image scan stream and the scan reads. A scan runs on its connection's thread and streams its
// progress as JSON lines while other connections are served by their own threads; the reads find the
// image by name and its runs only in the scan folder of its id.
#include <cstdint>
#include <optional>

#include "daemon/api/api.hpp"
#include "daemon/api/images.hpp"
#include "daemon/http/http.hpp"
#include "scan/reports.hpp"
#include "scan/scanner.hpp"
#include "util/hangup.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

using nlohmann::json;

// One scan line: compact JSON with its keys in order and a line feed, as one chunk.
util::Result<void> scan_line(int out, const json& value) {
    return http::chunk(out, value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

util::Result<Outcome> failed(int out, const util::Error& e) {
    ZARV_TRY(http::error(out, 500, e.text()));
    return Outcome::keep;
}

}  // namespace

util::Result<Outcome> image_scan(int out, const http::Pairs& query) {
    ZARV_TRY(http::head(out, 200, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
    auto result = scan::scan(
        query_value(query, "name"),
        [out](std::string_view phase, std::uint8_t pct) {
            // A client that went away does not stop the scan: its reports are kept for a later read.
            (void)scan_line(out, json{{"pct", pct}, {"phase", phase}});
        },
        scan::built_in(),
        // The scanner's download does stop: nobody waits for it, and it could run on without end.
        [out] { return util::peer_gone(out); });
    ZARV_TRY(scan_line(out, result ? json{{"result", std::move(*result)}} : json{{"error", result.error().text()}}));
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    return Outcome::keep;
}

util::Result<Outcome> scan_read(int out, const http::Pairs& query) {
    std::optional<std::uint64_t> at;
    if (auto t = util::parse_u64(query_value(query, "at"))) at = *t;
    auto summary = scan::open(query_value(query, "name"), at);
    if (!summary) return failed(out, summary.error());
    // Nothing to show: the image was never scanned, or that run left no report.
    if (!*summary) return reply(out, json(nullptr), 204);
    return reply(out, **summary, 200);
}

util::Result<Outcome> scan_history(int out, const http::Pairs& query) {
    auto history = scan::history(query_value(query, "name"));
    if (!history) return failed(out, history.error());
    return reply(out, *history, 200);
}

util::Result<Outcome> sbom_read(int out, const http::Pairs& query) {
    auto bytes = scan::read_sbom(query_value(query, "name"), util::parse_u64(query_value(query, "at")).value_or(0));
    if (!bytes) return failed(out, bytes.error());
    ZARV_TRY(http::respond(out, 200, "application/json", *bytes));
    return Outcome::keep;
}

}  // namespace zarv::daemon::api
