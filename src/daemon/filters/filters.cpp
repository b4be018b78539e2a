/*
 * Turns the JSON "filters" parameter into lists of values by key, and tests names and labels
 * against them. api::filters builds the entries and refuses unknown keys; the matchers then only
 * read them, so one parsed object serves for a whole list of items. A key that is absent or has no
 * values sets no limit. Several "name" values are alternatives, while label conditions must all be
 * met.
 */
#include "daemon/filters/filters.hpp"

#include "util/json_reader.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace zarv::daemon::filters {

const std::vector<std::string>* Filters::values(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

namespace {

std::string_view drop_slashes(std::string_view s) {
    while (s.starts_with('/')) s.remove_prefix(1);
    return s;
}

// Compares plain text, not a regular expression. The anchors come off before the slashes, so
// "^/web$" becomes "web" and equals the name "/web", while "^we" also accepts "/web2". An empty
// value without anchors is found in every name.
bool name_matches(std::string_view value, std::string_view name) {
    bool start = value.starts_with('^');
    if (start) value.remove_prefix(1);
    bool end = value.ends_with('$');
    if (end) value.remove_suffix(1);
    value = drop_slashes(value);
    name = drop_slashes(name);
    if (start && end) return name == value;
    if (start) return name.starts_with(value);
    if (end) return name.ends_with(value);
    return name.find(value) != std::string_view::npos;
}

// "key" asks for the label, "key=text" for the label with that text.
bool label_holds(const nlohmann::json& labels, std::string_view value) {
    if (!labels.is_object() || labels.empty()) return false;
    // Only the first "=" splits: "a=b=c" asks for label "a" with text "b=c". Without one, eq is
    // npos and substr(0, eq) is the whole value.
    std::size_t eq = value.find('=');
    auto it = labels.find(std::string(value.substr(0, eq)));
    if (it == labels.end()) return false;
    if (eq == std::string_view::npos) return true;
    // A label whose value is not a string can be matched by its key alone.
    return it->is_string() && it->get_ref<const std::string&>() == value.substr(eq + 1);
}

}  // namespace

bool Filters::name(std::string_view name) const {
    const auto* v = values("name");
    if (!v || v->empty()) return true;
    return std::ranges::any_of(*v, [&](const std::string& f) { return name_matches(f, name); });
}

bool Filters::labels(const nlohmann::json& labels) const {
    if (const auto* want = values("label"))
        for (const auto& v : *want)
            if (!label_holds(labels, v)) return false;
    if (const auto* refuse = values("label!"))
        for (const auto& v : *refuse)
            if (label_holds(labels, v)) return false;
    return true;
}

}  // namespace zarv::daemon::filters

namespace zarv::daemon::api {

util::Result<filters::Filters> filters(const http::Pairs& query, std::span<const std::string_view> allowed) {
    filters::Filters out;
    auto it = std::ranges::find_if(query, [](const auto& p) { return p.first == "filters"; });
    // A missing or empty parameter is no error: the result has no entries and lets everything
    // through.
    if (it == query.end() || it->second.empty()) return out;
    auto parsed = util::json_reader::parse(it->second);
    if (!parsed) return util::fail(util::Kind::invalid_input, fmt::format("invalid filters: {}", parsed.error().text()));
    nlohmann::json doc = std::move(*parsed);
    if (!doc.is_object()) return util::fail(util::Kind::invalid_input, "invalid filters: not an object");
    // The JSON object keeps its keys sorted, so the entries come in ascending key order.
    for (const auto& [key, value] : doc.items()) {
        // Stays empty for other kinds of value, such as a number. The key is still added, so the
        // check against `allowed` sees it.
        std::vector<std::string> values;
        if (value.is_string()) {
            values.push_back(value.get<std::string>());
        } else if (value.is_array()) {
            for (const auto& e : value)
                if (e.is_string()) values.push_back(e.get<std::string>());
        } else if (value.is_object()) {
            // The older form: {"label": {"a=b": true}}.
            for (const auto& [k, v] : value.items())
                if (v.is_boolean() && v.get<bool>()) values.push_back(k);
        }
        out.entries.emplace_back(key, std::move(values));
    }
    // Runs over the keys whatever their values, so an unknown key is refused even with an empty
    // list.
    for (const auto& [key, _] : out.entries)
        if (std::ranges::find(allowed, std::string_view(key)) == allowed.end())
            return util::fail(util::Kind::invalid_input, fmt::format("invalid filter '{}'", key));
    return out;
}

}  // namespace zarv::daemon::api
