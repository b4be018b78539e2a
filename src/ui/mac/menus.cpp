/*
 * Builds the app's menus on GMenu models and one group of actions that the window, the tray
 * indicator and the session bus share. A menu item names an action such as "app.quit"; activating
 * it reaches `on_action`, which calls the function stored on that action with the shared `State`.
 * Window shortcuts take the same route through `on_key`. The status menu is refilled from
 * `host.menu()` by a one-second timer, but only when that state has changed. Callbacks hold a raw
 * pointer to `State`, so the destructor stops the timer before it releases anything else.
 */
#include "ui/mac/menus.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <vector>

#include "ui/mac/status_menu.hpp"

namespace zarv::ui::mac {

// Lives on the heap behind `state_`, so its address stays fixed while signals and the timer hold
// it. The constructor fills the first three members by position, so their order matters.
struct Menus::State {
    // A reference, not a copy: the host must outlive the menus.
    const Host& host;
    GtkWindow* window;
    WindowActions win;
    GSimpleActionGroup* actions = g_simple_action_group_new();
    GMenu* main = g_menu_new();
    GMenu* status = g_menu_new();
    GtkWidget* status_widget = nullptr;
    AppIndicator* indicator = nullptr;
    GDBusConnection* bus = nullptr;
    // Ids of the exports that succeeded, kept so that the destructor can withdraw them.
    std::vector<guint> menu_exports;
    guint actions_export = 0;
    guint name_id = 0;
    guint timer = 0;
    MenuState shown;
    // Tells the first build from later ones; without it, a first state equal to the default
    // `MenuState` would leave the menu empty.
    bool built = false;
    std::vector<MenuRow> rows;  // the rows of the status menu on screen, by index

    void emit(const char* event) const { host.emit(event); }
    void rebuild_status();
};

namespace {

using State = Menus::State;

// One row of the action table. The functions capture nothing, so each fits in a plain pointer that
// can be attached to its action; a null `arg` means the action takes no parameter.
struct ActionDef {
    const char* name;
    void (*act)(State&, GVariant* arg);
    const GVariantType* arg = nullptr;
};

// The one handler behind the whole table: the function to call comes from the action object, the
// state from the signal's data.
void on_action(GSimpleAction* action, GVariant* arg, gpointer data) {
    auto* s = static_cast<State*>(data);
    auto* act = reinterpret_cast<void (*)(State&, GVariant*)>(g_object_get_data(G_OBJECT(action), "zarv-act"));
    if (act) act(*s, arg);
}

// Turns the table into actions in the group. The names must match those used in `build_main`,
// `on_key` and `status_items`, which refer to them by string only.
void add_actions(State& s) {
    static const ActionDef defs[] = {
        {"check-updates", [](State& st, GVariant*) { st.win.show(); st.host.check_updates(); }},
        {"settings", [](State& st, GVariant*) { st.win.show(); st.emit(R"({"type":"view","view":"settings"})"); }},
        {"hide", [](State& st, GVariant*) { gtk_widget_hide(GTK_WIDGET(st.window)); }},
        {"close", [](State& st, GVariant*) { gtk_widget_hide(GTK_WIDGET(st.window)); }},
        {"quit", [](State& st, GVariant*) { st.win.quit(); }},
        {"text-actual", [](State& st, GVariant*) { st.emit(R"({"type":"textsize","step":0})"); }},
        {"text-bigger", [](State& st, GVariant*) { st.emit(R"({"type":"textsize","step":1})"); }},
        {"text-smaller", [](State& st, GVariant*) { st.emit(R"({"type":"textsize","step":-1})"); }},
        {"open-window", [](State& st, GVariant*) { st.win.show(); }},
        {"toggle-vm", [](State& st, GVariant*) { st.host.toggle_vm(); }},
        {"open-container",
         [](State& st, GVariant* arg) {
             // The target is the row's index in the state last shown, so 2 means `rows[2]`. An
             // activation can also arrive over the bus with an arbitrary number, hence the range
             // check.
             auto i = g_variant_get_int32(arg);
             if (i < 0 || static_cast<std::size_t>(i) >= st.rows.size()) return;
             // A copy, so the row stays valid even if a call below leads to `rows` being replaced.
             MenuRow row = st.rows[static_cast<std::size_t>(i)];
             if (row.address) {
                 st.host.open(*row.address);
                 return;
             }
             st.win.show();
             st.host.emit(detail_event(row.id));
         },
         G_VARIANT_TYPE_INT32},
    };
    for (const auto& def : defs) {
        GSimpleAction* a = g_simple_action_new(def.name, def.arg);
        g_object_set_data(G_OBJECT(a), "zarv-act", reinterpret_cast<gpointer>(def.act));
        g_signal_connect(a, "activate", G_CALLBACK(on_action), &s);
        g_action_map_add_action(G_ACTION_MAP(s.actions), G_ACTION(a));
        // The group keeps its own reference, so the local one is dropped.
        g_object_unref(a);
    }
}

// The menu copies the item's attributes, so the item can be released at once. `accel` only labels
// the item; in the window the key itself is handled by `on_key`.
void add_item(GMenu* menu, const std::string& label, const char* action, const char* accel = nullptr) {
    GMenuItem* item = g_menu_item_new(label.c_str(), action);
    if (accel) g_menu_item_set_attribute(item, "accel", "s", accel);
    g_menu_append_item(menu, item);
    g_object_unref(item);
}

// Takes over the caller's reference to `section`: the caller must not use it afterwards, and may
// reuse the variable for a new one.
void add_section(GMenu* menu, GMenu* section) {
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
}

// Each section becomes a group set apart by separators. This model is exported on the bus but not
// attached to the window, so a shortcut added here needs a case in `on_key` too.
void build_main(State& s) {
    const std::string& app = s.host.app_name;
    GMenu* application = g_menu_new();
    GMenu* sec = g_menu_new();
    add_item(sec, "Check for Updates\u2026", "app.check-updates");
    add_section(application, sec);
    sec = g_menu_new();
    add_item(sec, "Settings\u2026", "app.settings", "<Primary>comma");
    add_section(application, sec);
    sec = g_menu_new();
    add_item(sec, "Hide " + app, "app.hide", "<Primary>h");
    add_item(sec, "Close Window", "app.close", "<Primary>w");
    add_section(application, sec);
    sec = g_menu_new();
    add_item(sec, "Quit " + app, "app.quit", "<Primary>q");
    add_section(application, sec);

    GMenu* view = g_menu_new();
    add_item(view, "Actual Size", "app.text-actual", "<Primary>0");
    add_item(view, "Zoom In", "app.text-bigger", "<Primary>plus");
    add_item(view, "Zoom Out", "app.text-smaller", "<Primary>minus");

    g_menu_append_submenu(s.main, app.c_str(), G_MENU_MODEL(application));
    g_menu_append_submenu(s.main, "View", G_MENU_MODEL(view));
    g_object_unref(application);
    g_object_unref(view);
}

// The keys of the menus, taken before the web view sees them.
gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer data) {
    auto* s = static_cast<State*>(data);
    // Only Ctrl or Ctrl+Shift counts, with lock keys masked out. Shift is let through because many
    // layouts need it to type a plus; Ctrl+Alt+Q goes on to the page.
    if ((ev->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK &&
        (ev->state & gtk_accelerator_get_default_mod_mask()) != (GDK_CONTROL_MASK | GDK_SHIFT_MASK))
        return FALSE;
    const char* action = nullptr;
    // With Shift held the key value is the capital letter, so it is lowered first: Ctrl+Shift+Q
    // quits just as Ctrl+Q does. "=" counts as plus, for layouts that have both on one key.
    switch (gdk_keyval_to_lower(ev->keyval)) {
        case GDK_KEY_comma: action = "settings"; break;
        case GDK_KEY_h: action = "hide"; break;
        case GDK_KEY_w: action = "close"; break;
        case GDK_KEY_q: action = "quit"; break;
        case GDK_KEY_o: action = "open-window"; break;
        case GDK_KEY_0: case GDK_KEY_KP_0: action = "text-actual"; break;
        case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: action = "text-bigger"; break;
        case GDK_KEY_minus: case GDK_KEY_KP_Subtract: action = "text-smaller"; break;
        default: return FALSE;
    }
    g_action_group_activate_action(G_ACTION_GROUP(s->actions), action, nullptr);
    // Stops the event here, so the page does not receive the key as well.
    return TRUE;
}

// The status item's template image: a small container outline.
std::string status_icon(const std::string& dir) {
    GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 44, 36);
    gdk_pixbuf_fill(pix, 0x00000000);
    auto* px = gdk_pixbuf_get_pixels(pix);
    int stride = gdk_pixbuf_get_rowstride(pix);
    for (int y = 4; y < 32; ++y)
        for (int x = 6; x < 38; ++x) {
            // Lines three pixels thick: the border of the box from (6,4) to (37,31), and a bar
            // across it at rows 16 to 18. Pixel (20,17) is on the bar and painted; (20,10) stays
            // transparent.
            bool edge = y < 7 || y >= 29 || x < 9 || x >= 35 || (y >= 16 && y < 19);
            if (!edge) continue;
            // Rows are `stride` bytes apart, which may exceed 44 * 4 because of padding; each
            // pixel takes four bytes.
            auto* p = px + y * stride + x * 4;
            p[0] = p[1] = p[2] = 0xe0, p[3] = 0xff;
        }
    std::string path = dir + "/zarv-status.png";
    gdk_pixbuf_save(pix, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pix);
    return dir;
}

// Exports both menus and the actions, and takes the name last, so that a client that sees the name
// finds the objects already there. `show_running` in the window code activates "open-window" at
// this same root path.
void publish(State& s) {
    s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!s.bus) return;  // no session bus: nothing to publish on
    const char* root = "/dev/zarv/app";
    // An id of 0 means the export failed; it is skipped, and the other menu is still tried.
    for (auto [path, model] : {std::pair{"/dev/zarv/app/menus/menubar", s.main}, {"/dev/zarv/app/menus/status", s.status}})
        if (guint id = g_dbus_connection_export_menu_model(s.bus, path, G_MENU_MODEL(model), nullptr))
            s.menu_exports.push_back(id);
    s.actions_export = g_dbus_connection_export_action_group(s.bus, root, G_ACTION_GROUP(s.actions), nullptr);
    s.name_id = g_bus_own_name_on_connection(s.bus, s.host.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                             nullptr, nullptr, nullptr);
}

}  // namespace

// Refills the same `status` model in place, so the tray menu and the bus export follow it without
// being made again. `rows` is replaced together with the items because their targets index into
// it.
void State::rebuild_status() {
    MenuState now = host.menu();
    if (built && now == shown) return;
    built = true;
    shown = now;
    rows = now.rows;
    g_menu_remove_all(status);
    GMenu* section = g_menu_new();
    for (const StatusItem& item : status_items(now)) {
        // A separator closes the current section and starts the next; the last section is appended
        // after the loop.
        if (item.separator) {
            g_menu_append_section(status, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
            continue;
        }
        // An item left without an action shows as disabled, as the "Linux VM: ..." line does.
        GMenuItem* mi = g_menu_item_new(item.label.c_str(), nullptr);
        if (!item.action.empty()) {
            std::string action = "app." + item.action;
            if (item.target)
                g_menu_item_set_action_and_target_value(mi, action.c_str(), g_variant_new_int32(*item.target));
            else
                g_menu_item_set_detailed_action(mi, action.c_str());
        }
        if (!item.accel.empty()) g_menu_item_set_attribute(mi, "accel", "s", item.accel.c_str());
        g_menu_append_item(section, mi);
        g_object_unref(mi);
    }
    g_menu_append_section(status, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
}

Menus::Menus(const Host& host, GtkWindow* window, WindowActions win)
    : state_(std::make_unique<State>(State{host, window, win})) {
    State& s = *state_;
    add_actions(s);
    build_main(s);
    // Gives the group the "app" prefix that the menu items use. The status menu is not a child of
    // the window, so it gets the same group separately below.
    gtk_widget_insert_action_group(GTK_WIDGET(window), "app", G_ACTION_GROUP(s.actions));
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), &s);

    s.rebuild_status();
    // The status menu follows the app's state while it is closed too, so that it never opens stale.
    s.timer = g_timeout_add(1000, +[](gpointer d) -> gboolean {
        static_cast<State*>(d)->rebuild_status();
        return G_SOURCE_CONTINUE;
    }, &s);
    s.status_widget = gtk_menu_new_from_model(G_MENU_MODEL(s.status));
    gtk_widget_insert_action_group(s.status_widget, "app", G_ACTION_GROUP(s.actions));
    // A reference of our own, which the destructor drops.
    g_object_ref_sink(s.status_widget);
    s.indicator = app_indicator_new_with_path("zarv", "zarv-status", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                              status_icon(host.data_dir).c_str());
    app_indicator_set_title(s.indicator, host.app_name.c_str());
    app_indicator_set_menu(s.indicator, GTK_MENU(s.status_widget));
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);

    publish(s);
}

Menus::~Menus() {
    State& s = *state_;
    // First, since the timer's callback uses the state released below.
    if (s.timer) g_source_remove(s.timer);
    if (s.bus) {
        for (guint id : s.menu_exports) g_dbus_connection_unexport_menu_model(s.bus, id);
        if (s.actions_export) g_dbus_connection_unexport_action_group(s.bus, s.actions_export);
        if (s.name_id) g_bus_unown_name(s.name_id);
        g_object_unref(s.bus);
    }
    if (s.indicator) g_object_unref(s.indicator);
    if (s.status_widget) g_object_unref(s.status_widget);
    g_object_unref(s.status);
    g_object_unref(s.main);
    g_object_unref(s.actions);
}

}  // namespace zarv::ui::mac
