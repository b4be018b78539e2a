// The "filters" query parameter of list, prune, search and event endpoints, and the name and
// label matchers every endpoint shares.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/http/request.hpp"
#include "util/error.hpp"

namespace zarv::daemon::filters {

class Filters {
public:
    // Entries in ascending key order, each key once; values in request order.
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;

    // The values of a key; null when the key is absent.
    const std::vector<std::string>* values(std::string_view key) const;
    // "^" and "$" anchor, leading "/" ignored on both sides; no values: true.
    bool name(std::string_view name) const;
    // "label" values must all hold, "label!" values none; `labels` normally an object of texts.
    bool labels(const nlohmann::json& labels) const;
};

}  // namespace zarv::daemon::filters

namespace zarv::daemon::api {

// The request's first "filters" value parsed, keys outside `allowed` refused. Errors are of
// kind invalid_input, answered 400 with their text.
util::Result<filters::Filters> filters(const http::Pairs& query, std::span<const std::string_view> allowed);

}  // namespace zarv::daemon::api
