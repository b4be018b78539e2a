// Containers and exec processes run through crun: start, output, input, terminal, signals,
// exits, removal. Each process has a thread that carries its output to the host and then its
// exit, and one that feeds its input, so that the host's link is never held up by a container.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/proto.hpp"
#include "util/error.hpp"

namespace agent::runtime::containers {

// Owned copies of what a Run or an Exec asks for.
struct RunRequest {
    std::string id;
    std::vector<std::string> layers;
    std::vector<std::string> argv, env;
    std::string cwd, user, hostname;
    std::uint32_t flags = 0;
    std::string bridge;
    zarv_proto::Ip4 ip{}, gateway{};
    std::uint8_t prefix = 0;
    std::vector<std::string> extra_hosts, dns_names, net_opts;
    std::vector<std::string> mounts;
    zarv_proto::Limits limits;
    std::uint64_t caps = 0;
    std::vector<std::string> opts;
};
RunRequest from(const zarv_proto::RunSpec& spec);

struct ExecRequest {
    std::string container_id, exec_id;
    std::vector<std::string> argv, env;
    std::string cwd, user;
    std::uint32_t flags = 0;
    std::uint64_t caps = 0;
    std::vector<std::string> opts;
};
ExecRequest from(const zarv_proto::ExecSpec& spec);

struct Started {
    std::string id;
    std::uint32_t pid = 0;
};

util::Result<Started> run(const RunRequest& req);
util::Result<Started> exec(const ExecRequest& req);

// Input for a container or exec; InputConsumed follows once it has been written.
void input(const std::string& id, std::string data);
void close_stdin(const std::string& id);
void resize(const std::string& id, std::uint16_t rows, std::uint16_t cols);
void kill(const std::string& id, std::uint32_t signal);
// Removes a container's state, in the background; a running one is killed and removed once it
// has ended.
void remove(const std::string& id);
// Waits until the removal of `id` (of every container when empty) that `remove` began is done.
void settle(const std::string& id = {});
// Removes the state of every container not named that is not running.
void retain(const std::vector<std::string>& ids);
// Layer digests (hex) the containers' mounted roots use.
std::vector<std::string> layers_in_use();

util::Result<void> freeze(const std::string& id, bool frozen);
util::Result<void> update(const std::string& id, const zarv_proto::Limits& limits);
util::Result<zarv_proto::ContainerStats> stats(const std::string& id);
util::Result<std::vector<std::string>> top(const std::string& id);
util::Result<std::vector<std::string>> listening(const std::string& id);

// The pid of a running container's first process.
std::optional<int> pid_of(const std::string& id);
// The layers a container was last run with, top first; empty when unknown.
std::vector<std::string> layers_of(const std::string& id);

// Kills everything and unmounts the roots: the guest is about to power off.
void shutdown();

}  // namespace agent::runtime::containers
