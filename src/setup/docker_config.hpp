// The docker tool's configuration folder: the engine's docker context, docker's current context and the
// plug-in folder it searches, and their removal at uninstall.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace zarv::setup {

// DOCKER_CONFIG when set and not empty, else ".docker" in the home folder.
util::Result<std::filesystem::path> docker_dir();
// "contexts/meta/{hex SHA-256 of the name}" in docker's folder: the docker tool's own layout.
util::Result<std::filesystem::path> context_dir(std::string_view name);
// The engine's context, which the commands that run the docker tool against this engine need: an error
// saying that `zarv setup` makes it while it is not there.
util::Result<void> require_context();

// Writes the engine's context, pointing at the engine socket `socket`.
util::Result<void> context(const std::filesystem::path& socket);
// Makes `name` docker's current context ("default" removes the setting); the engine's own context is
// rewritten from the current socket path first, any other one must already exist.
util::Result<void> use_context(std::string_view name);
// Makes the engine's context the current one when no other Docker engine is present and docker has no
// current context of its own choosing; says so on standard output. Release flavour only.
util::Result<void> default_context();
// Adds `plugins` to docker's extra plug-in folders unless it is there already.
util::Result<void> register_plugins(const std::filesystem::path& plugins);
// Uninstall: removes the engine's context when it points at this engine's socket (saying so), and takes
// this engine out of config.json: the current context when it is ours, and the bundle's plug-in folders.
util::Result<void> remove_docker_config();

}  // namespace zarv::setup
