// The lists refresh: the engine's containers, images, volumes and networks to the page as one
// "lists" event, the status menu's rows, and the time of the last refresh.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarv::ui {

struct MenuRow {
    std::string id;
    std::string name;
    std::optional<std::string> address;  // the container's local web address
};

struct Menu {
    std::vector<MenuRow> rows;    // the running containers
    std::string vm = "Not running";  // "Running", "Asleep", "Stopped" or "Not running"
};

// The status menu's state; lock it only to copy in or out.
struct MenuSlot {
    std::mutex mu;
    Menu menu;
};
MenuSlot& MENU();
Menu menu_copy();

// The start of the last refresh (the slot's creation before the first).
std::chrono::steady_clock::time_point listed_at();

// Reads the four lists and sends "lists" (then the VM panel's events); on a failure sends the
// "stopped" state, empties the menu and clears `reached`.
void refresh(bool& reached);

// The local web address of a container summary: "{scheme}://{host}.{suffix}".
std::string local_address(const nlohmann::json& container);

}  // namespace zarv::ui
