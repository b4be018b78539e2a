// The window module's interface. The window (GTK and WebKitGTK) lives in a module of its own,
// "zarv-window.so" beside the executable, loaded only by `zarv ui`: linked into `zarv`, its
// 170 libraries would cost every command and the daemon ~100 ms and ~50 MB at start. The module
// links none of our libraries; everything it needs of the app comes in through `Host`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::ui::mac {

// One container row of the status menu.
struct MenuRow {
    std::string id;
    std::string name;
    std::optional<std::string> address;
    bool operator==(const MenuRow&) const = default;
};

struct MenuState {
    std::vector<MenuRow> rows;
    std::string vm;  // "Running", "Asleep", "Stopped" or "Not running"
    bool operator==(const MenuState&) const = default;
};

// What the window asks of the app; every member is set by the caller of `Module::run`.
struct Host {
    std::string app_name;        // "Zarv" or "Zarv Dev"
    bool release = true;         // the release flavour sets the app icon
    std::string page;            // the page to show
    std::string theme;           // "light", "dark" or anything else (follow the system)
    std::string data_dir;        // where the web view keeps its storage
    std::string bus_name;        // the session-bus name the menus are published under
    std::function<void(std::string)> message;     // one page message, on the main thread
    std::function<MenuState()> menu;              // the status menu's state now
    std::function<void()> toggle_vm;              // the status menu's start/stop item
    std::function<void(std::string)> emit;        // one event to the page
    std::function<void()> check_updates;          // the manual update check
    std::function<void(std::string)> open;        // opens an address in the browser
    std::function<void(std::string_view)> log;    // one warning line
};

// The module's entry points. All but `font_families`, `copy` and `eval` run on the main thread.
struct Module {
    // Shows the window and runs the main loop until the app quits; an error text, or empty.
    std::string (*run)(const Host& host);
    void (*show_window)();
    void (*drag)();
    void (*zoom)();
    void (*set_appearance)(std::string_view theme);
    void (*copy)(std::string text);
    std::vector<std::string> (*font_families)(bool mono);
    // Queues a script for the web view on the main loop, in order; dropped without a web view.
    void (*eval)(std::string script);
    // Asks the main loop to end the app (the normal quit path).
    void (*quit)();
};

}  // namespace zarv::ui::mac

// The one symbol the module exports.
extern "C" const zarv::ui::mac::Module* zarv_window_module();
