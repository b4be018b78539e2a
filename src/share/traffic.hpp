// The traffic file of a command-line share: its public address and running totals as one small JSON
// object ("{pid}.json" in the traffic folder), so that other processes can show what it serves. It
// appears at the first Live, is rewritten at most every 2 seconds while requests come in, and goes
// away with the share's end, never to come back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "share/tunnel.hpp"

namespace zarv::share {

class TrafficFile {
public:
    // Starts the writer thread; nothing is written before the first Live.
    static std::shared_ptr<TrafficFile> start(std::filesystem::path path);
    explicit TrafficFile(std::filesystem::path path) : path_(std::move(path)) {}

    // What the command line's callback does for each event: Live sets the address and writes at
    // once, Request counts, Ended stops and deletes.
    void on_event(const Event& event);
    // Writes the current values (failures leave the previous file as it was); nothing once stopped.
    void write();
    // Stops for good and deletes the file.
    void stop();

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t requests() const { return requests_.load(); }

private:
    void run();

    const std::filesystem::path path_;
    std::mutex mu_;  // the url, and a write against the deletion
    std::condition_variable cv_;
    std::string url_;
    bool stopped_ = false;
    std::atomic<std::uint64_t> requests_{0}, in_{0}, out_{0};
    std::atomic<bool> dirty_{false};
};

// The traffic file of this process in a folder: "{pid}.json".
std::filesystem::path traffic_path(const std::filesystem::path& dir);

// Deletes the traffic files in `dir` (and their temporary files) whose process is gone: no process
// with that id, or one started after the file was last written. Errors are ignored.
void prune_traffic(const std::filesystem::path& dir);

}  // namespace zarv::share
