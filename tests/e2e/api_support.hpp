// A real `zarv daemon` in a private HOME for API tests, the docker CLI pointed at it, and raw
// connections for what no well-behaved client sends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace api_support {

class Engine {
public:
    // Starts the daemon and waits until it answers; with `busybox` its image store holds the
    // busybox test image first.
    explicit Engine(bool busybox = false, testing_support::EnvChanges settings = {});
    ~Engine();  // stops it (SIGTERM, then SIGKILL)
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::filesystem::path sock() const { return home_.path() / ".zarv/run/docker.sock"; }
    std::filesystem::path log() const { return home_.path() / ".zarv/logs/daemon.log"; }
    bool alive();
    // Stops the daemon as SIGTERM does and starts it again on the same folders.
    void restart();
    // Kills the daemon outright (SIGKILL) and starts it again on the same folders.
    void kill_and_start();
    // The data folder: the image store, volumes.json and the other state files.
    std::filesystem::path data() const { return data_.path(); }
    int pid() const { return daemon_->pid(); }
    // The docker CLI against this engine, with a configuration folder of its own.
    testing_support::Exit docker(std::vector<std::string> args, const std::string& input = {});
    // One raw connection: writes `request` (then shuts the write side when `close_write`) and
    // reads whatever comes back until the engine closes or `limit` passes.
    std::string raw(const std::string& request, bool close_write = true,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
    // A connected socket to the engine.
    int connect() const;

private:
    void start();
    void stop();

    testing_support::EnvChanges settings_;
    testing_support::TempDir home_;
    testing_support::TempDir data_;
    std::unique_ptr<testing_support::Child> daemon_;
};

}  // namespace api_support
