// PLACEHOLDER until the system files module lands.
#pragma once
#include <filesystem>
#include <string>
#include "util/error.hpp"
namespace zarv::setup {
util::Result<void> domains();
util::Result<void> remove_domains();
util::Result<void> docker_socket();
util::Result<void> remove_docker_socket();
std::string docker_socket_fallback(const std::filesystem::path& socket);
}
