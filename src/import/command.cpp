// `zarv import [SOURCE] [--list]` and `zarv import SOURCE KIND NAME`.
#include <algorithm>

#include <fmt/format.h>

#include "diag/crash.hpp"
#include "import/command.hpp"
#include "import/copy.hpp"
#include "import/inventory.hpp"
#include "setup/docker_config.hpp"

namespace zarv::import {

namespace {

using nlohmann::json;

// Only a JSON true counts: a missing key, a null, a number or the string "true" all give false.
// The type test comes first because get<bool>() throws on other types.
bool truthy(const json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Gives the empty string when "name" is missing or is not a string, instead of throwing.
std::string name_of(const json& entry) {
    auto it = entry.find("name");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Arguments that start with "-" are left out of the positional words. Exactly three words copy one
// named item and return its error unchanged; the code after that works on the source's whole
// inventory.
util::Result<void> run(std::span<const std::string> args) {
    std::vector<std::string> words;
    for (const auto& a : args)
        if (!a.starts_with("-")) words.push_back(a);

    if (words.size() == 3) {
        const std::string &source = words[0], &kind = words[1], &name = words[2];
        util::Result<void> done;
        if (kind == "image") done = image(source, name);
        else if (kind == "volume") done = volume(source, name);
        else if (kind == "container") done = container(source, name);
        else return util::fail(util::Kind::invalid_input, "import image, volume or container NAME");
        if (!done) return done;
        diag::out(fmt::format("{} {}: done\n", kind, name));
        return {};
    }

    std::string source = words.empty() ? "orbstack" : words[0];
    json inv = ZARV_TRY(inventory(source));
    struct Kind {
        const char* plural;
        const char* singular;
        util::Result<void> (*copy)(std::string_view, std::string_view);
    };
    // The order matters: with images copied first, container() finds its image already here and
    // need not fetch it, and volumes are filled before the containers that mount them are created.
    const Kind kinds[] = {{"images", "image", image}, {"volumes", "volume", volume}, {"containers", "container", container}};

    // Listing returns before require_context() and before any copy.
    if (std::ranges::find(args, "--list") != args.end()) {
        for (const auto& k : kinds) {
            std::string text = fmt::format("{}:\n", k.plural);
            // A kind absent from the inventory reads as null, which iterates as empty, so only its
            // heading is printed.
            for (const auto& entry : inv[k.plural])
                text += fmt::format("  {}{}\n", name_of(entry), truthy(entry, "have") ? "  (already in Zarv)" : "");
            diag::out(text);
        }
        return {};
    }

    // Every item would fail on its own line for the same reason.
    ZARV_TRY(setup::require_context());
    // One failed item does not stop the rest: each error is printed on its own line and counted,
    // and a count above zero makes the whole command fail at the end.
    std::size_t failed = 0;
    for (const auto& k : kinds) {
        for (const auto& entry : inv[k.plural]) {
            // Items already here and anonymous ones are passed over silently and do not count as
            // failures.
            if (truthy(entry, "have") || truthy(entry, "anonymous")) continue;
            std::string name = name_of(entry);
            auto done = k.copy(source, name);
            if (done) diag::out(fmt::format("{} {}: done\n", k.singular, name));
            else {
                ++failed;
                diag::out(fmt::format("{} {}: {}\n", k.singular, name, done.error().message));
            }
        }
    }
    if (failed > 0) return util::fail(util::Kind::other, fmt::format("{} items could not be imported", failed));
    return {};
}

}  // namespace zarv::import
