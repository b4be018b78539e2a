// POST /commit: a container's own layer and its run settings as a new stored image.
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <vector>

#include "daemon/api/api.hpp"
#include "daemon/ops/ops.hpp"
#include "daemon/time/time.hpp"
#include "image/archive.hpp"
#include "image/reference.hpp"
#include "proto/proto.hpp"
#include "util/json_reader.hpp"

namespace zarv::daemon::ops {

using engine::Error;
using engine::fail;
using nlohmann::json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Strips every double quote at either end, matched or not, so `"a b"` and `a b""` both give `a b`.
// Quotes inside the text stay.
std::string unquote(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

// The argument as a JSON array of texts, when it is one.
std::optional<std::vector<std::string>> text_array(std::string_view arg) {
    // Text that does not parse becomes a null value, which the array test then turns into nothing,
    // so callers fall back to reading it as plain text.
    auto j = util::json_reader::parse(arg).value_or(json());
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : j) {
        // One element that is not a text rejects the whole array: `["a", 1]` is not taken as a
        // list.
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::vector<std::string> words(std::string_view arg) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < arg.size()) {
        while (i < arg.size() && is_space(arg[i])) ++i;
        std::size_t j = i;
        while (j < arg.size() && !is_space(arg[j])) ++j;
        if (j > i) out.emplace_back(arg.substr(i, j - i));
        i = j;
    }
    return out;
}

// Indexing creates a missing member as null, so a missing member and one of another type both end
// up as an empty object. The returned reference points into `config`, so the caller's writes land
// there directly.
json& object_member(json& config, const char* key) {
    if (!config[key].is_object()) config[key] = json::object();
    return config[key];
}

// Applies one Dockerfile-style instruction to the run settings. The keyword ends at the first
// white space and is upper-cased before comparison, so `cmd` works like `CMD`. An unknown keyword
// is a bad request and changes nothing.
engine::Result<void> apply_line(json& config, std::string_view line) {
    std::size_t cut = 0;
    while (cut < line.size() && !is_space(line[cut])) ++cut;
    std::string keyword(line.substr(0, cut));
    std::string_view arg = cut < line.size() ? trim(line.substr(cut + 1)) : std::string_view();
    for (auto& c : keyword)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // A JSON array of texts is stored as the argument list itself; anything else is run by a
    // shell. `["ls","-l"]` stays two arguments, while `ls -l` becomes `/bin/sh`, `-c`, `ls -l`.
    auto command = [&](std::string_view a) {
        if (auto list = text_array(a)) return json(*list);
        return json::array({"/bin/sh", "-c", std::string(a)});
    };
    if (keyword == "CMD") {
        config["Cmd"] = command(arg);
    } else if (keyword == "ENTRYPOINT") {
        config["Entrypoint"] = command(arg);
    } else if (keyword == "ENV") {
        // The first `=` separates name and value, and the first space does so only when there is
        // no `=`: `A=b c` and `A b c` both set A to `b c`. With neither, the whole argument is the
        // name and the value is empty.
        auto sep = arg.find('=');
        if (sep == std::string_view::npos) sep = arg.find(' ');
        std::string name(arg.substr(0, sep));
        std::string value = sep == std::string_view::npos ? std::string() : unquote(arg.substr(sep + 1));
        if (!config["Env"].is_array()) config["Env"] = json::array();
        // Rebuilds the list without earlier entries of the same name, then appends the new one, so
        // a name set here occurs once and at the end.
        json kept = json::array();
        for (const auto& entry : config["Env"]) {
            std::string text = entry.is_string() ? entry.get<std::string>() : std::string();
            if (text.substr(0, text.find('=')) != name) kept.push_back(entry);
        }
        kept.push_back(fmt::format("{}={}", name, value));
        config["Env"] = std::move(kept);
    } else if (keyword == "LABEL") {
        auto sep = arg.find('=');
        std::string key = unquote(arg.substr(0, sep));
        std::string value = sep == std::string_view::npos ? std::string() : unquote(arg.substr(sep + 1));
        object_member(config, "Labels")[key] = value;
    } else if (keyword == "EXPOSE") {
        auto& ports = object_member(config, "ExposedPorts");
        // A port without a protocol gets tcp: `80` becomes `80/tcp`, while `53/udp` stays as
        // written.
        for (const auto& item : words(arg))
            ports[item.find('/') != std::string::npos ? item : fmt::format("{}/tcp", item)] = json::object();
    } else if (keyword == "VOLUME") {
        auto& volumes = object_member(config, "Volumes");
        for (const auto& path : text_array(arg).value_or(words(arg))) volumes[path] = json::object();
    } else if (keyword == "WORKDIR") {
        config["WorkingDir"] = std::string(arg);
    } else if (keyword == "USER") {
        config["User"] = std::string(arg);
    } else {
        return fail(Error::bad_request(fmt::format("{} is not a valid change command", keyword)));
    }
    return {};
}

std::string first_query(const http::Request& r, std::string_view key) { return r.query(key).value_or(std::string()); }

// Streams the commit layer from the guest into a new blob of the store.
engine::Result<zarv_image::store::Written> take_layer(engine::Engine& e, std::string_view id) {
    auto job = ZARV_TRY(layer_job(e, id, zarv_proto::copy_op::commit));
    auto ingest = e.store().ingest();
    if (!ingest) return fail(Error(ingest.error()));
    std::vector<char> buf(8192);
    // The blob is finished only after a read of zero, the end of the guest's stream. A read or
    // write error returns before that, so a partial layer is never handed on as a complete one.
    for (;;) {
        ssize_t n = ::read(job.fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error(util::sys_error(errno)));  // the ingest removes its file when dropped
        if (n == 0) break;
        if (auto w = ingest->write_all(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return fail(Error(w.error()));
    }
    auto done = ingest->finish();
    if (!done) return fail(Error(done.error()));
    return *done;
}

}  // namespace

// Applies the instructions line by line, skipping blank ones, and stops at the first that fails.
// Lines before it have already changed `config` by then, so a caller must discard the object on
// error, as commit does by returning.
engine::Result<void> apply_changes(json& config, std::string_view commands) {
    while (!commands.empty()) {
        auto nl = commands.find('\n');
        std::string_view line = commands.substr(0, nl);
        commands.remove_prefix(nl == std::string_view::npos ? commands.size() : nl + 1);
        line = trim(line);
        if (line.empty()) continue;
        if (auto r = apply_line(config, line); !r) return r;
    }
    return {};
}

// Merges the run settings in a fixed order in which the later source wins: the image's
// configuration, the container's spec, the request body, then the `changes` instructions. Only
// when all of that has succeeded is the layer taken from the guest. The new configuration needs
// the layer's digest, and the image record needs both, so they are stored in that order.
JsonResult commit(const http::Request& r, engine::Engine& e) {
    std::string who = first_query(r, "container");
    std::string id;
    engine::Spec spec;
    bool running = false;
    {
        auto c = ZARV_TRY(e.container(who));
        id = std::move(c.id);
        spec = std::move(c.spec);
        running = c.status == engine::Status::Running;
    }
    // The name is checked before anything is stored.
    std::string repo = first_query(r, "repo"), tag = first_query(r, "tag");
    std::optional<std::string> name;
    if (!repo.empty()) {
        auto ref = zarv_image::reference::Reference::parse(fmt::format("{}:{}", repo, tag.empty() ? "latest" : tag));
        if (!ref) return fail(Error::bad_request(fmt::format("invalid reference format: {}", ref.error().text())));
        name = ref->short_name();
    }
    auto images = e.store().images();
    if (!images) return fail(Error(images.error()));
    // The base image is found by the configuration digest the container holds, not by a name, so
    // it does not matter which names the image carries now.
    auto base = std::ranges::find_if(*images, [&](const auto& img) { return img.config_digest == spec.image_id; });
    if (base == images->end()) return fail(Error::not_found(fmt::format("the image of container {} is gone", id.substr(0, 12))));
    auto text = e.store().read_config(base->config_digest);
    if (!text) return fail(Error(text.error()));
    json config = json::parse(*text, nullptr, false);
    // Parsing without exceptions yields a discarded value for bad text. The is_object test must
    // come first, because indexing such a value would throw. A null or absent inner `config` is
    // accepted and replaced by an empty object below.
    if (!config.is_object() || !(config["config"].is_object() || config["config"].is_null()))
        return fail(Error(util::Error{util::Kind::invalid_data, 0, "the image configuration is not an object"}));
    json& run = config["config"];
    if (!run.is_object()) run = json::object();
    run["Cmd"] = spec.cmd;
    // An empty entrypoint is written as null, which still overrides whatever entrypoint the image
    // configuration had.
    run["Entrypoint"] = spec.entrypoint.empty() ? json(nullptr) : json(spec.entrypoint);
    run["Env"] = spec.env;
    run["WorkingDir"] = spec.cwd;
    run["User"] = spec.user;
    if (spec.healthcheck) run["Healthcheck"] = spec.healthcheck->to_json();
    // Members of the body replace the settings above one by one and whole: a given `Env` replaces
    // the entire list instead of being merged into it. A null member leaves the setting as it is.
    json doc = ZARV_TRY(api::json_body(r.body));
    if (doc.is_object())
        for (const auto& [k, v] : doc.items())
            if (!v.is_null()) run[k] = v;
    // Walks all the pairs instead of asking for one value, because `changes` may be repeated; the
    // instructions apply in the order of the query.
    for (const auto& [k, v] : r.pairs)
        if (k == "changes")
            if (auto c = apply_changes(run, v); !c) return fail(c.error());

    auto pause = r.query("pause");
    // Pausing is the default; only `false` or `0` turns it off.
    bool want_pause = !(pause && (*pause == "false" || *pause == "0"));
    engine::Result<zarv_image::store::Written> layer;
    // A container that is already paused is copied as it stands and not resumed afterwards, so the
    // commit leaves it paused as it was found.
    if (running && want_pause && !e.is_paused(id)) {
        if (auto p = e.pause(id, true); !p) return fail(p.error());
        // The result is kept and tested only after the resume below; returning here on a failed
        // copy would leave the container paused.
        layer = take_layer(e, id);
        (void)e.pause(id, false);
    } else {
        layer = take_layer(e, id);
    }
    if (!layer) return fail(layer.error());

    if (!config["rootfs"].is_object() || !config["rootfs"]["diff_ids"].is_array())
        config["rootfs"] = {{"type", "layers"}, {"diff_ids", json::array()}};
    // The layer is stored as a plain tar, so its one digest serves both as the diff ID here and as
    // the layer's digest in the image record. It goes last because diff IDs are listed from the
    // lowest layer up.
    config["rootfs"]["diff_ids"].push_back(layer->digest);
    std::string now = time::rfc3339(std::chrono::system_clock::now());
    json entry{{"comment", first_query(r, "comment")}, {"created", now}, {"created_by", fmt::format("docker commit {}", id.substr(0, 12))}};
    if (config["history"].is_array()) config["history"].push_back(entry);
    else config["history"] = json::array({entry});
    config["created"] = now;
    if (auto author = first_query(r, "author"); !author.empty()) config["author"] = author;

    auto ingest = e.store().ingest();
    if (!ingest) return fail(Error(ingest.error()));
    // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
    if (auto w = ingest->write_all(config.dump(-1, ' ', false, json::error_handler_t::replace)); !w) return fail(Error(w.error()));
    auto stored = ingest->finish();
    if (!stored) return fail(Error(stored.error()));

    auto layers = base->layers;
    layers.push_back({layer->digest, layer->size, "application/vnd.oci.image.layer.v1.tar"});
    // Without a `repo` the image goes by its configuration digest, the same value returned as
    // `Id`.
    auto image = zarv_image::archive::from_config(name.value_or(stored->digest), stored->digest, config, std::move(layers));
    if (auto p = e.store().put_image(image); !p) return fail(Error(p.error()));
    e.emit_container("commit", id);
    return json{{"Id", stored->digest}};
}

}  // namespace zarv::daemon::ops
