// The engine thread "zarv-engine": the one thread that changes the engine for the app. It carries
// out `Cmd`s in arrival order, collapses bursts of refreshes, and polls the VM panel while idle.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ui/cmd.hpp"
#include "util/error.hpp"

namespace zarv::ui {

// The thread body: returns on `Cmd::Quit` or when every sender has gone. Starts the event
// watcher first (with `tx`, the thread keeping no sender of its own).
void engine(Receiver rx, Sender tx);

// The failure report of an engine action: the warn line "action failed" and an error toast.
void act(std::string_view action, const util::Result<void>& result);

// The app's version as the page shows it.
std::string_view app_version();

// The running engine thread, as the window (or the test bridge) holds it.
class EngineThread {
public:
    // Makes the channel and starts "zarv-engine"; a thread that cannot start is an error.
    static util::Result<EngineThread> start();
    EngineThread(EngineThread&&) = default;
    EngineThread& operator=(EngineThread&&) = default;
    ~EngineThread();

    // A sender for the page's dispatcher, the menus and the status item.
    const Sender& sender() const { return tx_; }
    // Sends `Cmd::Quit`, lets go of this sender and waits for the thread at most `limit`;
    // false when it was still busy then (it is left to end with the process).
    bool quit(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    EngineThread() = default;
    Sender tx_;
    std::thread thread_;
    std::shared_future<void> done_;
};

}  // namespace zarv::ui
