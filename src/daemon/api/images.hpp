// The image endpoints of the engine API: list, inspect, history, tag, remove, prune, load, save,
// pull, push, login, search and the image scans.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/http/request.hpp"
#include "daemon/api/router.hpp"
#include "http1/message.hpp"
#include "image/registry.hpp"
#include "util/error.hpp"

namespace zarv::daemon::api {

// The stored image a name or id finds; not found with `missing` as its message.
[[nodiscard]] engine::Result<zarv_image::store::Image> find_image(engine::Engine& engine, std::string_view name, std::string missing);

// The value of the first query pair named `key`; empty when there is none.
std::string query_value(const http::Pairs& query, std::string_view key);

// Whether an image name fits a "reference" filter pattern (globs with one "*" per part).
bool reference_matches(std::string_view pattern, std::string_view name);

// Value handlers: a JSON answer (null for 204) or the engine error to answer.
[[nodiscard]] engine::Result<nlohmann::json> image_inspect(engine::Engine& engine, std::string_view name);
[[nodiscard]] engine::Result<nlohmann::json> images(const http::Pairs& query, engine::Engine& engine);
[[nodiscard]] engine::Result<nlohmann::json> image_history(engine::Engine& engine, std::string_view name);
[[nodiscard]] engine::Result<nlohmann::json> image_remove(engine::Engine& engine, std::string_view name);
[[nodiscard]] engine::Result<nlohmann::json> image_tag(const http::Pairs& query, engine::Engine& engine, std::string_view name);
[[nodiscard]] engine::Result<nlohmann::json> image_prune(const http::Pairs& query, engine::Engine& engine);
[[nodiscard]] engine::Result<nlohmann::json> auth(std::string_view body);
[[nodiscard]] engine::Result<nlohmann::json> search(const http::Pairs& query);
// A stored image's detail by the "name" query value: a name or an id prefix.
[[nodiscard]] engine::Result<nlohmann::json> image_layers(const http::Pairs& query);

// One history row of a configuration "history" entry; takes the next layer unless the entry
// is an empty layer.
nlohmann::json history_row(const nlohmann::json& entry, const std::vector<zarv_image::store::Layer>& layers,
                           std::size_t& next_layer);

// Streaming handlers: they write their whole answer.
[[nodiscard]] util::Result<Outcome> image_load(int out, const http::Request& request, engine::Engine& engine, http1::Reader& reader);
[[nodiscard]] util::Result<Outcome> image_save(engine::Engine& engine, const std::vector<std::string>& names, int out);
[[nodiscard]] util::Result<Outcome> pull(int out, const http::Request& request, engine::Engine& engine);
[[nodiscard]] util::Result<Outcome> push(int out, const http::Request& request, engine::Engine& engine, std::string_view name);
// Scans the image of the query's "name" on this thread: 200 at once, then one JSON line per progress
// report and a last line with the result or the error.
[[nodiscard]] util::Result<Outcome> image_scan(int out, const http::Pairs& query);
// The reads of a stored image's scans by the query's "name" (and "at", a run's time): the summary of a
// run (204 when there is none), the history of its runs, a run's SBOM bytes. Failures are 500.
[[nodiscard]] util::Result<Outcome> scan_read(int out, const http::Pairs& query);
[[nodiscard]] util::Result<Outcome> scan_history(int out, const http::Pairs& query);
[[nodiscard]] util::Result<Outcome> sbom_read(int out, const http::Pairs& query);

// The registry client with the request's X-Registry-Auth credentials, if readable.
zarv_image::registry::Client client_for(const http1::Headers& headers);
// Why an image without a linux/amd64 build cannot run here; none when it has one.
std::optional<std::string> intel_mac_refusal(std::string_view image, const std::vector<std::string>& offered);
// A registry error's text with the credentials' secrets and any URL password blotted out.
std::string scrub(std::string_view text, const std::optional<zarv_image::registry::Credentials>& credentials);

// The save writer: 256 KiB of buffer over chunks of the chunked answer.
class SaveWriter {
public:
    static constexpr std::size_t CAPACITY = 262144;
    explicit SaveWriter(int out) : out_(out) { buf_.reserve(CAPACITY); }
    [[nodiscard]] util::Result<void> write_all(std::string_view data);
    [[nodiscard]] util::Result<void> flush();

private:
    int out_;
    std::string buf_;
};

// A tar header of a regular file (mode 0644, time 0, no owner names); size past 8 GiB in base 256.
std::string tar_header(std::string_view path, std::uint64_t size);

}  // namespace zarv::daemon::api
