// The public hub's search and tag listing.
#include <fmt/format.h>

#include "image/registry.hpp"
#include "util/json_reader.hpp"

namespace zarv_image::registry {

namespace {

// Asks the hub's web endpoints for search results and tag names and turns the JSON into plain
// lists. Both methods take their base URL from the settings and use one helper, which adds the
// query, sends the request without credentials and reads a bounded body. Transport, status and
// parse failures come back as errors, while a reply without a "results" array gives an empty list.
constexpr std::size_t HUB_LIMIT = 4 * 1024 * 1024;

Result<nlohmann::json> hub_get(http1::Agent& agent, const std::string& base,
                               const std::vector<std::pair<std::string, std::string>>& query) {
    http1::Request req;
    req.url = http1::add_query(base, query);
    auto r = agent.send(req);
    if (!r) return std::unexpected(Error::from_http(r.error()));
    if (r->status != 200) {
        // The error names base, which lacks the parameters added above; a query inside the
        // configured URL is removed as well.
        std::string url = base;
        if (auto u = http1::Url::parse(base)) url = u->without_query();
        return std::unexpected(Error::status_error(url, r->status, ""));
    }
    auto body = r->read_to_string(HUB_LIMIT);
    if (!body) return std::unexpected(Error::from_http(body.error()));
    auto doc = util::json_reader::read(*body, util::json_reader::Shape::anything());
    // A 200 reply that does not parse takes the http kind, so it is displayed as a network error.
    if (!doc) return std::unexpected(Error::http(doc.error().text()));
    return std::move(*doc);
}

}  // namespace

Result<std::vector<nlohmann::json>> Client::search(std::string_view term, std::uint32_t limit) const {
    auto doc = ZARV_TRY_REG(hub_get(*agent, settings().hub_search_url,
                                {{"q", std::string(term)}, {"n", std::to_string(limit)}}));
    std::vector<nlohmann::json> out;
    if (doc.is_object())
        if (auto it = doc.find("results"); it != doc.end() && it->is_array())
            for (const auto& e : *it) out.push_back(e);
    return out;
}

Result<std::vector<std::string>> Client::hub_tags(std::string_view repository) const {
    std::string repo(repository);
    // The hub keeps its official images under "library", so "nginx" is looked up as
    // "library/nginx".
    if (repo.find('/') == std::string::npos) repo = "library/" + repo;
    // Each path segment is encoded on its own so that the "/" between them stays.
    std::string path;
    std::string_view rest = repo;
    while (true) {
        std::size_t slash = rest.find('/');
        if (!path.empty()) path += '/';
        // On the last segment slash is npos, and substr() then takes all that is left.
        path += http1::percent_encode(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string url = fmt::format("{}/{}/tags", settings().hub_repositories_url, path);
    // Asks for one page of 100; further pages are not followed, so a larger repository gives a
    // partial list.
    auto doc = ZARV_TRY_REG(hub_get(*agent, url, {{"page_size", "100"}, {"ordering", "last_updated"}}));
    std::vector<std::string> out;
    if (doc.is_object())
        if (auto it = doc.find("results"); it != doc.end() && it->is_array())
            for (const auto& e : *it)
                if (e.is_object())
                    if (auto n = e.find("name"); n != e.end() && n->is_string()) out.push_back(n->get<std::string>());
    return out;
}

}  // namespace zarv_image::registry
