// Registry sign-ins where the docker tool keeps them: its config.json, its credential helpers and
// the internet-password store, and the page's login, logout and list commands over them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::ui::logins {

// The key the docker tool files the public hub's sign-in under.
inline constexpr std::string_view HUB_KEY = "https://index.docker.io/v1/";
inline constexpr std::string_view HUB_INDEX_HOST = "index.docker.io";

struct SignIn {
    std::string user, secret;
};

// A registry's key: "https://", path and case dropped, the hub's names made HUB_KEY.
std::string server_key(std::string_view name);
bool valid_key(std::string_view key);
bool valid_helper(std::string_view name);

std::optional<std::filesystem::path> config_dir();
// The docker tool's configuration; an empty object when there is none or it does not parse.
nlohmann::json read_config();
std::optional<std::string> helper_name(const nlohmann::json& config, std::string_view key);
std::optional<std::filesystem::path> helper_path(std::string_view name);
std::string store_label(const nlohmann::json& config, std::string_view key);
std::optional<SignIn> inline_signin(const nlohmann::json& entry);

enum class Edit { placeholder, remove };
util::Result<void> edit_auths(Edit change, std::string_view key);

// Runs a credential helper with one verb: its output, or (on a non-zero exit) its output as the error.
util::Result<std::string> run(const std::filesystem::path& helper, std::string_view verb, std::string_view input);
std::vector<std::pair<std::string, std::string>> parse_list(const nlohmann::json& output);

// The internet-password items: a private file in a private folder of the state folder.
namespace os {
struct Item {
    std::string server, account, secret;
};
std::vector<Item> items(std::optional<std::string_view> key);
void remove(std::string_view key);
util::Result<void> add(std::string_view key, std::string_view user, std::string_view secret);
}  // namespace os

// The sign-in a pull of that registry sends: helper, then the item store, then config.json.
std::optional<SignIn> find(std::string_view key);

std::string failed(std::string_view key, std::string_view error);
std::string list();
std::string login(std::string_view name, std::string_view user, std::string_view secret);
void logout(std::string_view name);

// The page's "login", "logins" and "logout": the work runs on a thread of its own.
util::Result<void> handle(std::string_view cmd, std::string_view name, const nlohmann::json& value);

}  // namespace zarv::ui::logins
