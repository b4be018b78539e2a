// The image scan stream and the scan reads. No scanner is installed on this build, so every scan
// ends with its error line and no scan report exists; an image's SBOM is read from its scan
// folder, which is named by the image's id and never by the name a client sent.
#include <filesystem>

#include <fmt/format.h>

#include "daemon/api/images.hpp"
#include "daemon/http/http.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

// The run folder of a stored image's scan at `at` (0: the newest), or none.
std::optional<std::filesystem::path> run_dir(engine::Engine& engine, std::string_view name, std::uint64_t at) {
    auto image = engine.image(name);
    if (!image || !*image) return std::nullopt;
    auto hex = zarv_image::store::digest_hex((*image)->config_digest);
    if (!hex) return std::nullopt;
    std::filesystem::path dir = engine.store().root / "scans" / *hex;
    if (at != 0) return dir / std::to_string(at);
    std::optional<std::uint64_t> newest;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        auto t = util::parse_u64(it->path().filename().string());
        if (t && std::filesystem::is_regular_file(it->path() / "grype.json", ec) && (!newest || *t > *newest)) newest = t;
    }
    if (!newest) return std::nullopt;
    return dir / std::to_string(*newest);
}

}  // namespace

util::Result<Outcome> image_scan(int out, const http::Pairs& query) {
    ZARV_TRY(http::head(out, 200, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
    std::string text = query_value(query, "name").empty() ? "no image named to scan" : "no image scanner is installed";
    ZARV_TRY(http::chunk(
        out, nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"));
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    return Outcome::keep;
}

util::Result<Outcome> sbom_read(int out, const http::Pairs& query, engine::Engine& engine) {
    auto at = util::parse_u64(query_value(query, "at")).value_or(0);
    auto dir = run_dir(engine, query_value(query, "name"), at);
    std::error_code ec;
    if (!dir || !std::filesystem::is_regular_file(*dir / "sbom.cdx.json", ec)) {
        ZARV_TRY(http::error(out, 500, "scan the image first"));
        return Outcome::keep;
    }
    auto bytes = util::read_file((*dir / "sbom.cdx.json").string());
    if (!bytes) {
        ZARV_TRY(http::error(out, 500, bytes.error().text()));
        return Outcome::keep;
    }
    ZARV_TRY(http::respond(out, 200, "application/json", *bytes));
    return Outcome::keep;
}

}  // namespace zarv::daemon::api
