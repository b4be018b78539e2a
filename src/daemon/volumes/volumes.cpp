/*
 * Keeps the table of named volumes, turns it into JSON text and back, and checks the options a
 * volume is mounted with. ensure_with checks the name, looks it up, and for a new one appends a
 * record and saves, which encodes the whole list and writes it by way of a temporary file. decode
 * is the way back and gives either every record or an error. local_options and guest_mount_fields
 * work on their arguments alone and do not touch the table. Nothing here takes a lock, so callers
 * sharing one table must take turns.
 */
#include "daemon/volumes/volumes.hpp"

#include <arpa/inet.h>
#include <chrono>

#include <fmt/format.h>

#include "diag/log.hpp"
#include "util/file.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace zarv::daemon::volumes {

namespace jr = util::json_reader;

namespace {

// The last three are left open as to type because decode checks "anonymous" and "options" itself,
// taking null as absent, and keeps "labels" as it comes.
const jr::Field VOLUME_FIELDS[] = {
    jr::text("name", jr::Need::required),
    jr::u64("created_ns", jr::Need::required),
    {"labels", jr::Type::any},
    {"anonymous", jr::Type::any},
    {"options", jr::Type::any},
};
const jr::Record VOLUME{"struct Volume", VOLUME_FIELDS};

// Text that is not UTF-8 gets U+FFFD in place of the bad bytes; the default handler would throw
// and the save would be lost.
std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::uint64_t now_ns() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // number.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

bool name_char(char c, bool first) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || (!first && (c == '_' || c == '.' || c == '-'));
}

bool literal_ip(std::string_view host) {
    std::string h(host);
    // A URL writes an IPv6 address as "[::1]", but inet_pton takes it only without the brackets.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // Sixteen bytes hold an IPv6 address, the larger of the two forms tried below.
    unsigned char buf[16];
    return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

// The first character must be a letter or digit, so ".", ".." and "-x" are refused while "a.b-1"
// passes. A slash is refused anywhere.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!name_char(name[i], i == 0)) return false;
    return true;
}

std::string encode(const std::vector<Volume>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& v = list[i];
        if (i) out += ',';
        out += fmt::format("{{\"name\":{},\"created_ns\":{},\"labels\":{},\"anonymous\":{}", dump(v.name),
                           v.created_ns, dump(v.labels), v.anonymous ? "true" : "false");
        // Empty options are left out altogether; decode then leaves the map empty, so the record
        // still compares equal after a round trip.
        if (!v.options.empty()) {
            nlohmann::json o = nlohmann::json::object();
            for (const auto& [k, val] : v.options) o[k] = val;
            out += ",\"options\":" + dump(o);
        }
        out += '}';
    }
    out += ']';
    return out;
}

// The first value of a wrong type ends the whole decode with invalid_data; records already read
// are dropped with `out`.
util::Result<std::vector<Volume>> decode(std::string_view text) {
    auto doc = jr::read(text, jr::Shape::list_of(VOLUME), jr::STORED_DEPTH);
    if (!doc) return util::fail(util::Kind::invalid_data, doc.error().text());
    std::vector<Volume> out;
    for (const auto& e : *doc) {
        Volume v;
        v.name = jr::text_of(e, "name");
        v.created_ns = jr::u64_of(e, "created_ns");
        if (auto it = e.find("labels"); it != e.end()) v.labels = *it;
        if (auto it = e.find("anonymous"); it != e.end() && !it->is_null()) {
            if (!it->is_boolean())
                return util::fail(util::Kind::invalid_data,
                                  fmt::format("invalid type: {}, expected a boolean", jr::describe(*it)));
            v.anonymous = it->get<bool>();
        }
        if (auto it = e.find("options"); it != e.end() && !it->is_null()) {
            if (!it->is_object())
                return util::fail(util::Kind::invalid_data, fmt::format("invalid type: {}, expected a map", jr::describe(*it)));
            for (const auto& [k, val] : it->items()) {
                if (!val.is_string())
                    return util::fail(util::Kind::invalid_data,
                                      fmt::format("invalid type: {}, expected a string", jr::describe(val)));
                v.options[k] = val.get<std::string>();
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

// The pointer leads into `list`, so a later push_back may leave it dangling. Copy the record, as
// ensure_with does, before the list can grow.
const Volume* Volumes::find(std::string_view name) const {
    for (const auto& v : list)
        if (v.name == name) return &v;
    return nullptr;
}

util::Result<Volume> Volumes::ensure_with(const std::string& name, const nlohmann::json& labels, bool anonymous,
                                          const Options& options) {
    if (!valid_name(name))
        return util::fail(util::Kind::invalid_input,
                          fmt::format("invalid volume name {}: only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed",
                                      util::debug_quote(name)));
    // A volume that exists comes back as stored; the labels, anonymous flag and options of this
    // call are not applied to it.
    if (const auto* v = find(name)) return *v;
    list.push_back(Volume{name, now_ns(), labels, anonymous, options});
    save();
    return list.back();
}

void Volumes::save() const {
    auto tmp = path;
    // += extends the file name itself, giving "volumes.json.tmp" in the same folder; /= would name
    // an entry below it.
    tmp += ".tmp";
    if (auto r = util::write_atomic(path, encode(list), tmp); !r)
        diag::error("saving volumes failed", {{"error", r.error().text()}});
}

// A value that is not an object, null included, means no options and is not an error.
util::Result<Options> local_options(const nlohmann::json& value) {
    Options out;
    if (!value.is_object()) return out;
    for (const auto& [key, v] : value.items()) {
        if (key == "size") return util::fail(util::Kind::invalid_input, "quota size requested but no quota support");
        if (key != "type" && key != "device" && key != "o")
            return util::fail(util::Kind::invalid_input, fmt::format("invalid option: {}", util::debug_quote(key)));
        // A value that is not a string is taken as empty text, yet its key still counts as given
        // in the checks below.
        std::string text = v.is_string() ? v.get<std::string>() : std::string();
        // The explicit length 3 is needed: the set begins with NUL, and a view made from the plain
        // literal would be empty and match nothing.
        if (text.find_first_of(std::string_view("\0\t\n", 3)) != std::string::npos)
            return util::fail(util::Kind::invalid_input, fmt::format("invalid value for option {}", util::debug_quote(key)));
        out[key] = std::move(text);
    }
    auto missing = [](const char* k) {
        return util::fail(util::Kind::invalid_input, fmt::format("missing required option: {}", util::debug_quote(k)));
    };
    // "type" and "device" need each other and "o" needs both. With "o" alone, "device" is the one
    // reported missing.
    bool type = out.contains("type"), device = out.contains("device"), o = out.contains("o");
    if (device && !type) return missing("type");
    if (type && !device) return missing("device");
    if (o && !device) return missing("device");
    if (o && !type) return missing("type");
    // "//nas:445/share" is cut to "nas:445", and the digits after the last colon get it refused;
    // "//nas:/share", with an empty port, is refused too. "//[fe80::1]/share" passes, since "1]"
    // after its last colon is not all digits.
    if (type && out["type"] == "cifs" && out["device"].starts_with("//")) {
        std::string_view host = std::string_view(out["device"]).substr(2);
        host = host.substr(0, host.find('/'));
        if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
            auto port = host.substr(colon + 1);
            bool digits = true;
            for (char c : port)
                if (c < '0' || c > '9') digits = false;
            if (digits)
                return util::fail(util::Kind::invalid_input, "port not allowed in CIFS device URL, include 'port' in 'o='");
        }
    }
    return out;
}

std::string guest_mount_fields(std::string_view o,
                               const std::function<std::optional<std::string>(std::string_view)>& resolve) {
    std::string out;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = o.find(',', i);
        std::string_view field = o.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        // `i` is 0 for the first field alone, as each later one starts after a comma.
        if (i) out += ',';
        if (field.starts_with("addr=") && !literal_ip(field.substr(5))) {
            if (auto addr = resolve(field.substr(5)))
                out += "addr=" + *addr;
            else
                out += field;
        } else {
            out += field;
        }
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return out;
}

}  // namespace zarv::daemon::volumes
