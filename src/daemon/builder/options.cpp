// The query of a classic build, the registry credentials a client sends with it, and the writer
// of its answer lines.
#include <algorithm>

#include <fmt/format.h>

#include "daemon/builder/builder.hpp"
#include "daemon/http/http.hpp"
#include "image/b64.hpp"
#include "image/reference.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace zarv::daemon::builder {

namespace {

using engine::Error;

// Turns a classic build request into Options, extracts the registry credentials sent in its
// header, and writes the answer as JSON lines. Options::parse reads plain values through first and
// JSON values through json_query, stopping at the first value it refuses. registry_auths is
// lenient instead: what it cannot read is left out. Out remembers a failed write, so later lines
// are dropped. When a key is repeated, first returns the earliest value, as a pointer into the
// pairs that must outlive it.
const std::string* first(const http::Pairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return &v;
    return nullptr;
}

// A JSON object's string members, sorted by name (then value).
NamedTexts string_members(const nlohmann::json& v) {
    NamedTexts out;
    // Also covers the null that json_query gives for an absent key, which becomes an empty list.
    if (!v.is_object()) return out;
    for (const auto& [k, val] : v.items())
        if (val.is_string()) out.emplace_back(k, val.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// An absent or empty value gives JSON null, not an error, and callers then fall through their type
// checks. Text that does not parse is a bad request naming the key.
engine::Result<nlohmann::json> json_query(const http::Pairs& pairs, std::string_view key) {
    const std::string* v = first(pairs, key);
    if (!v || v->empty()) return nlohmann::json();
    auto doc = util::json_reader::parse(*v);
    if (!doc) return engine::fail(Error::bad_request(fmt::format("invalid {}: {}", key, doc.error().text())));
    return std::move(*doc);
}

// Refuses a path with any ".." part, without working out whether it would still end inside the
// context. The remaining parts are joined by single slashes, and the result may be empty.
engine::Result<std::string> clean_path(std::string_view path) {
    auto parts = util::path_parts(path);
    for (auto part : parts)
        if (part == "..")
            return engine::fail(
                Error::bad_request(fmt::format("the Dockerfile ({}) must be within the build context", path)));
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

engine::Result<Options> Options::parse(const http::Request& r) {
    Options o;
    for (const auto& [k, v] : r.pairs) {
        // The key "t" may be repeated; each non-empty value adds one tag, stored in its short
        // form.
        if (k != "t" || v.empty()) continue;
        auto ref = zarv_image::reference::Reference::parse(v);
        if (!ref) return engine::fail(Error::bad_request(fmt::format("invalid reference format: {}", v)));
        if (ref->is_digest())
            return engine::fail(
                Error::bad_request(fmt::format("invalid reference format: {}: a tag, not a digest", v)));
        o.tags.push_back(ref->short_name());
    }

    // An empty mode, "bridge" and "default" leave network_mode untouched; other names besides
    // "host" and "none" are refused.
    if (const std::string* mode = first(r.pairs, "networkmode")) {
        if (*mode == "host" || *mode == "none")
            o.network_mode = *mode;
        else if (!mode->empty() && *mode != "bridge" && *mode != "default")
            return engine::fail(
                Error::bad_request(fmt::format("network mode \"{}\" not supported by buildkit", *mode)));
    }

    for (const auto& [k, v] : r.pairs) {
        if (k != "extrahosts") continue;
        std::size_t pos = 0;
        // The key may repeat, and each value may hold a comma-separated list. With "a:1,b:2" (7
        // characters) pos goes 0, 4, 8, and 8 ends the loop. Empty pieces are skipped.
        while (pos <= v.size()) {
            std::size_t comma = v.find(',', pos);
            if (comma == std::string::npos) comma = v.size();
            std::string_view piece = util::trim(std::string_view(v).substr(pos, comma - pos));
            pos = comma + 1;
            if (piece.empty()) continue;
            // Splitting at the first colon keeps those inside an IPv6 address: "db:::1" becomes
            // "db=::1".
            std::size_t sep = piece.find(':');
            if (sep == std::string_view::npos) sep = piece.find('=');
            if (sep == std::string_view::npos)
                return engine::fail(Error::bad_request(fmt::format("invalid extra host {}: name:ip", piece)));
            std::string_view address = piece.substr(sep + 1);
            // The client's symbolic name is replaced here by the engine's address for the Mac, so
            // the entry written below holds a real address.
            if (address == "host-gateway") address = engine::MAC_ADDRESS;
            o.extra_hosts.push_back(fmt::format("{}={}", piece.substr(0, sep), address));
        }
    }

    auto ulimits = ZARV_TRY(json_query(r.pairs, "ulimits"));
    if (ulimits.is_array())
        for (const auto& u : ulimits) {
            // Entries with a wrong shape or unusable limits are skipped, not refused.
            if (!u.is_object()) continue;
            auto name = u.find("Name"), soft = u.find("Soft"), hard = u.find("Hard");
            if (name == u.end() || soft == u.end() || hard == u.end() || !name->is_string()) continue;
            // The JSON library counts unsigned numbers as integers too, and one above INT64_MAX
            // would turn negative when read as int64. So 9223372036854775808 is rejected, while -1
            // passes.
            auto fits = [](const nlohmann::json& n) {
                return n.is_number_integer() &&
                       (!n.is_number_unsigned() ||
                        n.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
            };
            if (!fits(*soft) || !fits(*hard)) continue;
            // Gives name=soft:hard, for example "nofile=1024:2048".
            o.ulimits.push_back(fmt::format("{}={}:{}", name->get<std::string>(), soft->get<std::int64_t>(),
                                            hard->get<std::int64_t>()));
        }

    auto cache_from = ZARV_TRY(json_query(r.pairs, "cachefrom"));
    if (cache_from.is_array())
        for (const auto& c : cache_from)
            if (c.is_string() && !c.get<std::string>().empty()) o.cache_from.push_back(c.get<std::string>());

    const std::string* dockerfile = first(r.pairs, "dockerfile");
    o.dockerfile = ZARV_TRY(clean_path(dockerfile && !dockerfile->empty() ? *dockerfile : "Dockerfile"));
    // clean_path can return an empty string for a path with no usable parts, so the default name
    // is applied again.
    if (o.dockerfile.empty()) o.dockerfile = "Dockerfile";

    if (const std::string* remote = first(r.pairs, "remote"); remote && !remote->empty()) o.remote = *remote;
    if (const std::string* target = first(r.pairs, "target")) o.target = *target;

    o.build_args = string_members(ZARV_TRY(json_query(r.pairs, "buildargs")));
    o.labels = string_members(ZARV_TRY(json_query(r.pairs, "labels")));

    o.no_cache = r.flag("nocache");
    o.pull = r.flag("pull");
    if (const std::string* platform = first(r.pairs, "platform")) o.platform = util::ascii_lower(*platform);
    // An unreadable size becomes 0, not an error.
    if (const std::string* shm = first(r.pairs, "shmsize")) o.shm_size = util::parse_u64(*shm).value_or(0);
    o.quiet = r.flag("q");
    if (const std::string* id = first(r.pairs, "buildid")) o.build_id = *id;
    return o;
}

// A missing header, bad base64 or a document that is not an object gives an empty map, so the
// build can go on without credentials.
std::map<std::string, RegistryAuth> registry_auths(const http1::Headers& headers) {
    std::map<std::string, RegistryAuth> out;
    const std::string* header = http1::find_header(headers, "X-Registry-Config");
    if (!header) return out;
    auto bytes = zarv_image::b64::decode(*header);
    if (!bytes) return out;
    nlohmann::json doc = util::json_reader::parse(*bytes).value_or(nlohmann::json());
    if (!doc.is_object()) return out;
    for (const auto& [key, v] : doc.items()) {
        if (!v.is_object()) continue;
        auto text = [&](const char* name) -> const nlohmann::json* {
            auto it = v.find(name);
            return it != v.end() && it->is_string() ? &*it : nullptr;
        };
        RegistryAuth a;
        // A username with a password takes precedence over a ready-made "auth" value. Both must be
        // strings; "user" and "pass" are encoded as base64 of "user:pass", the form used for HTTP
        // basic authentication.
        const auto *user = text("username"), *pass = text("password");
        if (user && pass)
            a.auth = zarv_image::b64::encode(user->get<std::string>() + ":" + pass->get<std::string>());
        else if (const auto* auth = text("auth"); auth && !auth->get<std::string>().empty())
            a.auth = auth->get<std::string>();
        if (const auto* token = text("identitytoken"); token && !token->get<std::string>().empty())
            a.identitytoken = token->get<std::string>();
        // The identity token is read independently of the pair above, so an entry may carry either
        // or both. One with neither is dropped.
        if (a.auth || a.identitytoken) out.emplace(key, std::move(a));
    }
    return out;
}

// After the first failed write each further call returns at once, so callers need not check every
// line. Bytes that are not valid UTF-8 are replaced, since the JSON library would otherwise throw
// on them.
void Out::line(const nlohmann::json& value) {
    if (gone) return;
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n";
    if (!http::chunk(conn, text)) gone = true;
}

void Out::stream(std::string_view text) { line({{"stream", text}}); }

}  // namespace zarv::daemon::builder
