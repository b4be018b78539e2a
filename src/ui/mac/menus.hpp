// The application and View menus, their keys, and the status menu, as one GTK menu model with
// its actions; published on the session bus so that a menu host (and a test) can show and use them.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "ui/mac/module.hpp"

namespace zarv::ui::mac {

struct WindowActions {
    void (*show)();
    void (*quit)();
};

class Menus {
public:
    Menus(const Host& host, GtkWindow* window, WindowActions window_actions);
    ~Menus();
    Menus(const Menus&) = delete;
    Menus& operator=(const Menus&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace zarv::ui::mac
