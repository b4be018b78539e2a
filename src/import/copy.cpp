#include "import/copy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/client.hpp"
#include "http1/url.hpp"
#include "import/inventory.hpp"
#include "import/tool.hpp"
#include "setup/docker_config.hpp"
#include "util/command.hpp"

namespace zarv::import {

namespace {

using nlohmann::json;

// Networks every engine has, or modes that are not networks: never created here.
bool builtin_network(std::string_view name) {
    return name == "bridge" || name == "default" || name == "host" || name == "none";
}

const json& member(const json& obj, const char* key) {
    static const json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it != obj.end() ? *it : null_value;
}

std::vector<std::string> tool_args(const std::string& tool, std::string_view context,
                                   std::initializer_list<std::string_view> args) {
    std::vector<std::string> argv{tool, "--context", std::string(context)};
    for (auto a : args) argv.emplace_back(a);
    return argv;
}

// Whether this engine's volume `name` holds anything, seen through a helper container.
util::Result<bool> volume_holds_files(const std::string& tool, std::string_view name, std::string_view helper) {
    std::string mount = fmt::format("{}:/to", name);
    auto c = ZARV_TRY(util::run_capture(
        tool_args(tool, own_context(), {"run", "--rm", "--network", "none", "-v", mount, helper, "ls", "-A", "/to"}),
        true, true, true));
    if (c.wait_status != 0) return util::fail(util::Kind::other, fmt::format("zarv: {}", error_text(c.err)));
    return !error_text(c.out).empty();
}

util::Error not_found(std::string_view name, std::string_view source) {
    return {util::Kind::not_found, 0, fmt::format("{}: not found in {}", name, source)};
}

// Whether the source lists `name` among the `key` members of the rows of `listing`.
util::Result<bool> source_lists(std::string_view source, const std::vector<std::string>& listing, const char* key,
                                std::string_view name) {
    auto rows = json_lines(source, listing);
    if (!rows) return util::fail(util::with_context(rows.error(), source));
    return std::ranges::any_of(*rows, [&](const json& row) {
        const json& v = member(row, key);
        return v.is_string() && v.get_ref<const std::string&>() == name;
    });
}

}  // namespace

util::Result<void> check_volume_name(std::string_view name) {
    auto first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    auto rest = [&](char c) { return first(c) || c == '_' || c == '.' || c == '-'; };
    if (name.size() >= 2 && first(name[0]) && std::all_of(name.begin() + 1, name.end(), rest)) return {};
    return util::fail(util::Kind::invalid_input,
                      fmt::format("\"{}\" includes invalid characters for a local volume name, only "
                                  "\"[a-zA-Z0-9][a-zA-Z0-9_.-]\" are allowed",
                                  name));
}

util::Result<void> image(std::string_view source, std::string_view name) {
    Source src = ZARV_TRY(find_source(source));
    std::string tool = ZARV_TRY(docker_tool());
    ZARV_TRY(setup::require_context());
    // The archive goes straight from one engine to the other, never through a file.
    auto s = ZARV_TRY(stream(tool_args(tool, src.context, {"save", name}), tool_args(tool, own_context(), {"load", "-q"})));
    return copy_outcome(s, src.context);
}

util::Result<std::string> helper_image(std::string_view source) {
    Source src = ZARV_TRY(find_source(source));
    for (auto candidate : HELPER_IMAGES) {
        if (!succeeds(src.context, {"image", "inspect", std::string(candidate)})) continue;
        if (!succeeds(own_context(), {"image", "inspect", std::string(candidate)})) ZARV_TRY(image(src.context, candidate));
        return std::string(candidate);
    }
    return util::fail(util::Kind::not_found,
                      fmt::format("{} has no alpine or busybox image to read volumes with; pull alpine there, or import "
                                  "the volume by hand",
                                  src.context));
}

util::Result<void> volume(std::string_view source, std::string_view name) {
    Source src = ZARV_TRY(find_source(source));
    std::string tool = ZARV_TRY(docker_tool());
    // A name that reads as a path would make the helpers bind host folders instead of the volume.
    ZARV_TRY(check_volume_name(name));
    // Mounting a volume the source lacks would make it there (and an empty one here).
    if (!ZARV_TRY(source_lists(src.context, {"volume", "ls", "--format", "{{json .}}"}, "Name", name)))
        return util::fail(not_found(name, src.context));
    ZARV_TRY(setup::require_context());
    std::string helper = ZARV_TRY(helper_image(src.context));
    bool made = false;
    if (succeeds(own_context(), {"volume", "inspect", std::string(name)})) {
        // Extracting over what a volume already holds would mix two volumes' files.
        if (ZARV_TRY(volume_holds_files(tool, name, helper)))
            return util::fail(util::Kind::already_exists,
                              fmt::format("volume {} already holds files here; remove it or empty it first", name));
    } else {
        (void)succeeds(own_context(), {"volume", "create", std::string(name)});
        made = true;
    }
    std::string from = fmt::format("{}:/from:ro", name), to = fmt::format("{}:/to", name);
    auto s = stream(tool_args(tool, src.context,
                              {"run", "--rm", "--network", "none", "--label", "dev.zarv.import-helper=1", "-v", from, helper,
                               "tar", "-C", "/from", "-cf", "-", "."}),
                    tool_args(tool, own_context(),
                              {"run", "--rm", "-i", "--network", "none", "-v", to, helper, "tar", "-C", "/to", "-xpf", "-"}));
    auto done = s ? copy_outcome(*s, src.context) : util::Result<void>(std::unexpected(s.error()));
    // A volume this copy made and could not fill would pass for imported the next time; one that was
    // here before stays as it was.
    if (!done && made) (void)succeeds(own_context(), {"volume", "rm", std::string(name)});
    return done;
}

json create_body(const json& desc) {
    const json& config = member(desc, "Config");
    const json& host = member(desc, "HostConfig");
    json body = json::object();
    const json& image = member(config, "Image");
    body["Image"] = image.is_string() ? image : json("");
    for (const char* key : {"Cmd", "Entrypoint", "Env", "Labels", "WorkingDir", "User", "ExposedPorts", "Tty",
                            "OpenStdin", "StopSignal", "Hostname"})
        body[key] = member(config, key);

    json hc = json::object();
    for (const char* key : {"Binds", "PortBindings", "RestartPolicy", "Mounts", "NetworkMode", "Privileged", "CapAdd",
                            "CapDrop", "ExtraHosts", "Tmpfs", "ReadonlyRootfs", "SecurityOpt", "Memory", "NanoCpus",
                            "ShmSize", "PublishAllPorts"})
        if (const json& v = member(host, key); !v.is_null()) hc[key] = v;
    const json& mode = member(host, "NetworkMode");
    hc["NetworkMode"] = mode.is_string() ? mode : json("default");
    body["HostConfig"] = std::move(hc);

    // The engine gives every endpoint the short id as an alias; the new container gets its own.
    const json& id = member(desc, "Id");
    std::string short_id = id.is_string() && id.get<std::string>().size() >= 12 ? id.get<std::string>().substr(0, 12) : "";
    json endpoints = json::object();
    const json& networks = member(member(desc, "NetworkSettings"), "Networks");
    if (networks.is_object()) {
        for (const auto& [net, endpoint] : networks.items()) {
            json aliases = json::array();
            if (const json& a = member(endpoint, "Aliases"); a.is_array())
                for (const auto& alias : a)
                    if (!(alias.is_string() && alias.get<std::string>() == short_id)) aliases.push_back(alias);
            endpoints[net] = {{"Aliases", std::move(aliases)}};
        }
    }
    body["NetworkingConfig"] = {{"EndpointsConfig", std::move(endpoints)}};
    return body;
}

util::Result<void> container(std::string_view source, std::string_view name) {
    Source src = ZARV_TRY(find_source(source));
    auto found = json_lines(src.context, {"inspect", "--type", "container", "--format", "{{json .}}", std::string(name)});
    // The inspection fails for a container that is not there as for an engine that is not: the listing tells.
    if (!found) {
        auto listed = source_lists(src.context, {"ps", "-a", "--format", "{{json .}}"}, "Names", name);
        if (listed && !*listed) return util::fail(not_found(name, src.context));
        return std::unexpected(found.error());
    }
    if (found->empty()) return util::fail(not_found(name, src.context));
    const json& desc = found->front();
    ZARV_TRY(setup::require_context());

    const json& img = member(member(desc, "Config"), "Image");
    std::string image_ref = img.is_string() ? img.get<std::string>() : "";
    auto here = json_lines(own_context(), {"image", "inspect", "--format", "{{json .Id}}", image_ref});
    if (!here || here->empty()) ZARV_TRY(image(src.context, image_ref));

    const json& networks = member(member(desc, "NetworkSettings"), "Networks");
    if (networks.is_object())
        for (const auto& [net, endpoint] : networks.items())
            // Only the name comes over; an existing network of that name is used as it is.
            if (!builtin_network(net)) (void)succeeds(own_context(), {"network", "create", net});

    auto reply = ZARV_TRY(client::send("POST", "/containers/create?name=" + http1::percent_encode(name), create_body(desc)));
    if (reply.status < 200 || reply.status > 299) return util::fail(util::Kind::other, client::Response::error(reply.body));
    return {};
}

}  // namespace zarv::import
