/*
 * Lists another engine's images, volumes and containers through the docker tool and reports them
 * as one JSON object, flagging each item whose name this engine also has. inventory() resolves the
 * source and runs the same three listings against both engines. present_from() boils this engine's
 * rows down to names, and inventory_from() matches the source's rows against them. Those two work
 * on parsed rows alone and run no process.
 */
#include "import/inventory.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "import/tool.hpp"

namespace zarv::import {

namespace {

using nlohmann::json;

// Both engines are listed with these same arguments, so names come out in one form and can be
// compared as text; each row is one line of JSON, as json_lines() needs.
const std::vector<std::string> LIST_IMAGES{"image", "ls", "--format", "{{json .}}"};
const std::vector<std::string> LIST_VOLUMES{"volume", "ls", "--format", "{{json .}}"};
const std::vector<std::string> LIST_CONTAINERS{"ps", "-a", "--format", "{{json .}}"};

// Gives an empty string both for a missing or non-string member and for an empty one; has_text()
// tells the two apart.
std::string text_member(const json& row, const char* key) {
    if (!row.is_object()) return {};
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_text(const json& row, const char* key) {
    if (!row.is_object()) return false;
    auto it = row.find(key);
    return it != row.end() && it->is_string();
}

json copied(const json& row, const char* key) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(key);
    return it != row.end() ? *it : json(nullptr);
}

// Present names and source names are both built here, so they match exactly: Repository "nginx"
// with Tag "1.27" gives "nginx:1.27".
std::string image_name(const json& row) { return text_member(row, "Repository") + ":" + text_member(row, "Tag"); }

bool holds(const std::vector<std::string>& names, const std::string& name) { return std::ranges::find(names, name) != names.end(); }

std::vector<json> or_empty(util::Result<std::vector<json>> r) { return r ? std::move(*r) : std::vector<json>{}; }

}  // namespace

// The returned views point at the literals in SOURCES, not at `context`, so they outlive the
// caller's string.
util::Result<Source> find_source(std::string_view context) {
    for (const auto& s : SOURCES)
        if (s.context == context) return s;
    return util::fail(util::Kind::invalid_input, fmt::format("unknown source {}", context));
}

bool anonymous(std::string_view name) {
    return name.size() == 64 && std::ranges::all_of(name, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

Present present_from(const std::vector<json>& images, const std::vector<json>& volumes, const std::vector<json>& containers) {
    Present p;
    for (const auto& row : images) p.images.push_back(image_name(row));
    for (const auto& row : volumes)
        if (has_text(row, "Name")) p.volumes.push_back(text_member(row, "Name"));
    for (const auto& row : containers)
        if (has_text(row, "Names")) p.containers.push_back(text_member(row, "Names"));
    return p;
}

json inventory_from(std::string_view source, const Present& here, const std::vector<json>& images,
                    const std::vector<json>& volumes, const std::vector<json>& containers) {
    // The arrays are created up front so that a source with nothing in it yields [] for each kind.
    json out{{"source", source}, {"images", json::array()}, {"volumes", json::array()}, {"containers", json::array()}};
    for (const auto& row : images) {
        // Untagged images have no name to bring over.
        if ((has_text(row, "Repository") && text_member(row, "Repository") == "<none>") ||
            (has_text(row, "Tag") && text_member(row, "Tag") == "<none>"))
            continue;
        std::string name = image_name(row);
        out["images"].push_back({{"name", name}, {"size", copied(row, "Size")}, {"have", holds(here.images, name)}});
    }
    for (const auto& row : volumes) {
        if (!has_text(row, "Name")) continue;
        std::string name = text_member(row, "Name");
        out["volumes"].push_back({{"name", name}, {"anonymous", anonymous(name)}, {"have", holds(here.volumes, name)}});
    }
    for (const auto& row : containers) {
        std::string name = text_member(row, "Names");
        out["containers"].push_back({{"name", name},
                                     {"image", copied(row, "Image")},
                                     {"state", copied(row, "State")},
                                     {"have", holds(here.containers, name)}});
    }
    return out;
}

util::Result<json> inventory(std::string_view source) {
    Source src = ZARV_TRY(find_source(source));
    // This engine's listings only mark what is here: when it cannot answer, nothing is.
    Present here = present_from(or_empty(json_lines(own_context(), LIST_IMAGES)),
                                or_empty(json_lines(own_context(), LIST_VOLUMES)),
                                or_empty(json_lines(own_context(), LIST_CONTAINERS)));
    // Unlike this engine's listings, a failed listing of the source ends the whole inventory with
    // its error, so an unreachable source is not shown as an empty one.
    auto images = ZARV_TRY(json_lines(src.context, LIST_IMAGES));
    auto volumes = ZARV_TRY(json_lines(src.context, LIST_VOLUMES));
    auto containers = ZARV_TRY(json_lines(src.context, LIST_CONTAINERS));
    return inventory_from(src.context, here, images, volumes, containers);
}

}  // namespace zarv::import
