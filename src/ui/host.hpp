// What the dispatcher needs of the window it runs in. The window installs its own; without one
// (the test bridge) each service does nothing but the opener, which starts xdg-open.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zarv::ui {

struct WindowServices {
    std::function<void(const std::string& text)> copy;  // the clipboard
    std::function<void()> drag;                        // move the window with the mouse
    std::function<void()> zoom;
    std::function<void(const std::string& theme)> set_appearance;  // "system", "dark" or "light"
    // Font families installed here; monospaced ones only when `mono`. Unset: read from fontconfig.
    std::function<std::vector<std::string>(bool mono)> font_families;
    // Opens an address in the browser or a folder in the file manager; shows a file in its folder.
    std::function<void(const std::string& address)> open;
    std::function<void(const std::string& path)> reveal;
};

void set_window_services(WindowServices services);
WindowServices window_services();

// Through the services: `open` and `reveal` (xdg-open by default), never waited for.
void open(const std::string& address);
void reveal(const std::string& path);

}  // namespace zarv::ui
