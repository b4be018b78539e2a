// What the status menu shows for the app's state: pure, shared by the window module and its tests.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ui/mac/module.hpp"

namespace zarv::ui::mac {

struct StatusItem {
    std::string label;
    std::string action;          // an action of the app's group; empty: shown disabled
    std::optional<int> target;   // the row index of "open-container"
    std::string accel;
    bool separator = false;
};

inline constexpr std::size_t STATUS_ROWS = 12;

inline std::vector<StatusItem> status_items(const MenuState& s) {
    std::vector<StatusItem> out;
    auto sep = [&] { out.push_back({.separator = true}); };
    out.push_back({.label = "Linux VM: " + s.vm});
    sep();
    if (s.rows.empty()) out.push_back({.label = "No containers running"});
    for (std::size_t i = 0; i < s.rows.size() && i < STATUS_ROWS; ++i) {
        const MenuRow& r = s.rows[i];
        std::string label = r.name;
        if (r.address) {
            std::string_view a = *r.address;
            while (a.starts_with("http://")) a.remove_prefix(7);
            label += "  \u00b7  ";
            label += a;
        }
        out.push_back({.label = label, .action = "open-container", .target = static_cast<int>(i)});
    }
    if (s.rows.size() > STATUS_ROWS)
        out.push_back({.label = "and " + std::to_string(s.rows.size() - STATUS_ROWS) + " more\u2026",
                       .action = "open-window"});
    sep();
    out.push_back({.label = "Open Zarv", .action = "open-window", .accel = "<Primary>o"});
    out.push_back({.label = "Settings\u2026", .action = "settings", .accel = "<Primary>comma"});
    out.push_back({.label = s.vm == "Running" ? "Stop Linux VM" : "Start Linux VM", .action = "toggle-vm"});
    sep();
    out.push_back({.label = "Quit Zarv", .action = "quit", .accel = "<Primary>q"});
    return out;
}

// {"type":"detail","id":…}: the container page of a status-menu row without an address.
inline std::string detail_event(const std::string& id) {
    std::string out = R"({"type":"detail","id":")";
    for (unsigned char c : id) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"}";
}

}  // namespace zarv::ui::mac
