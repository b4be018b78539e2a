// A real `zarv daemon` in a private HOME for the image endpoint tests, the docker CLI against it,
// and the image tests' registry and busybox fixture.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "image/fixture_support.hpp"
#include "image/registry_support.hpp"
#include "support/process.hpp"

namespace images_e2e {

class Daemon {
public:
    explicit Daemon(testing_support::EnvChanges extra = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path sock() const { return home_.path() / ".zarv/run/docker.sock"; }
    std::filesystem::path log() const { return home_.path() / ".zarv/logs/daemon.log"; }
    // The docker CLI with a configuration folder of its own.
    testing_support::Exit docker(std::vector<std::string> args, const std::string& input = {}) const;
    // A shell line with DOCKER_HOST and DOCKER_CONFIG set, for pipes.
    testing_support::Exit sh(const std::string& line) const;
    // curl over the socket: method, path, and an optional body; the output is the body, -i for the head.
    testing_support::Exit curl(const std::vector<std::string>& args) const;
    // Messages of the daemon's log lines with this "msg".
    std::size_t count_log(const std::string& msg) const;
    int pid() const { return child_->pid(); }
    // Stops the daemon as the user does (SIGTERM) and starts it again on the same home.
    void restart();

private:
    void start();
    void stop();

    testing_support::TempDir home_;
    testing_support::EnvChanges env_;
    std::unique_ptr<testing_support::Child> child_;
};

// The busybox fixture, its `docker save` archive and OCI layout.
const image_test::Busybox& busybox();

}  // namespace images_e2e
