// The volume file: one compact JSON array of volume records.
#include "daemon/volumes.hpp"

#include "util/json_reader.hpp"

namespace zarv::daemon::volumes {

namespace jr = util::json_reader;

namespace {
constexpr jr::Field VOLUME_FIELDS[] = {jr::text("name", jr::Need::required), jr::u64("created_ns", jr::Need::required),
                                       jr::any("labels"), jr::boolean("anonymous"), jr::any("options")};
constexpr jr::Record VOLUME{"struct Volume", VOLUME_FIELDS, true};
}  // namespace

// Each record is built as text and held in `a` as a JSON string; the second loop takes the strings
// out again and joins them raw, so they are not quoted twice. An empty list gives "[]". Bytes that
// are not UTF-8 come out as U+FFFD, where the library's default handler would throw.
std::string encode(const std::vector<Volume>& list) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& v : list) {
        // Members in their stored order, which an ordered object would not keep.
        std::string s = "{\"name\":" + nlohmann::json(v.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        s += ",\"created_ns\":" + std::to_string(v.created_ns);
        s += ",\"labels\":" + v.labels.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        s += std::string(",\"anonymous\":") + (v.anonymous ? "true" : "false");
        nlohmann::json opts = nlohmann::json::object();
        for (const auto& [k, val] : v.options) opts[k] = val;
        s += ",\"options\":" + opts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
        a.push_back(s);
    }
    std::string out = "[";
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        out += a[i].get<std::string>();
    }
    return out + "]";
}

std::expected<std::vector<Volume>, std::string> decode(std::string_view text) {
    auto doc = jr::read(text, jr::Shape::list_of(VOLUME));
    if (!doc) return std::unexpected(doc.error().text());
    std::vector<Volume> out;
    for (const auto& r : *doc) {
        Volume v;
        v.name = r.at("name").get<std::string>();
        v.created_ns = r.at("created_ns").get<std::uint64_t>();
        // A record without labels keeps the null a Volume starts with, which encode writes as
        // "labels":null.
        if (auto it = r.find("labels"); it != r.end()) v.labels = *it;
        // A value of another type is passed over and leaves false; it does not fail the whole
        // list.
        if (auto it = r.find("anonymous"); it != r.end() && it->is_boolean()) v.anonymous = it->get<bool>();
        // Options that are not an object are passed over. Inside an object the key is kept even
        // when its value is not a string: {"o":5} gives "o" with empty text.
        if (auto it = r.find("options"); it != r.end() && it->is_object())
            for (const auto& [k, val] : it->items()) v.options[k] = val.is_string() ? val.get<std::string>() : std::string();
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace zarv::daemon::volumes
