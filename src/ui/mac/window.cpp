// The app's window: a GTK window whose content is a WebKitGTK view of the page, the window
// buttons drawn inside the page's top strip, the main loop and its queue of work from other threads.
#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>

#include "ui/mac/menus.hpp"
#include "ui/mac/module.hpp"

namespace zarv::ui::mac {
namespace {

// Main-thread slots; other threads reach them only through `post`.
GtkWindow* WINDOW = nullptr;
// Set just before the page is loaded and cleared when the loop ends; `eval` tests it when its work
// runs, not when it is queued.
WebKitWebView* WEBVIEW = nullptr;
// Valid only while `run` is active. The web view's callbacks use it without a check, so they must
// not fire outside that span.
const Host* HOST = nullptr;

constexpr int STRIP = 44;     // the page's top strip, in which the window buttons sit
constexpr int LIGHT = 14;     // a window button's size
constexpr int LIGHT_STEP = 20;

// Work for the main loop, run in the order it was queued whatever thread queued it.
std::mutex QUEUE_MU;
// This and the flag below are guarded by `QUEUE_MU`.
std::deque<std::function<void()>> QUEUE;
// True from the first `post` until `drain` takes the queue, so a burst of posts adds a single idle
// callback.
bool DRAIN_SCHEDULED = false;

// Takes the whole queue under the lock but runs it after unlocking, so a work item may itself call
// `post` without deadlock. The flag is cleared in the same step, so such a post schedules a new
// drain.
gboolean drain(gpointer) {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lk(QUEUE_MU);
        work.swap(QUEUE);
        DRAIN_SCHEDULED = false;
    }
    for (auto& f : work) f();
    return G_SOURCE_REMOVE;
}

// Callable from any thread; the work runs later on the main loop, even when the caller is already
// on the main thread.
void post(std::function<void()> f) {
    std::lock_guard lk(QUEUE_MU);
    QUEUE.push_back(std::move(f));
    if (!DRAIN_SCHEDULED) {
        DRAIN_SCHEDULED = true;
        g_idle_add(drain, nullptr);
    }
}

// The script is moved into the queued work, so the caller's string need not live on. The result of
// the script is not collected.
void eval(std::string script) {
    post([s = std::move(script)] {
        if (WEBVIEW)
            webkit_web_view_evaluate_javascript(WEBVIEW, s.data(), static_cast<gssize>(s.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    });
}

// Goes through the queue, so work posted earlier runs before the loop is told to end, and any
// thread may call it.
void quit() {
    post([] { gtk_main_quit(); });
}

// Also brings back a window that closing has hidden.
void show_window() {
    if (WINDOW) gtk_window_present(WINDOW);
}

void zoom() {
    if (!WINDOW) return;
    if (gtk_window_is_maximized(WINDOW))
        gtk_window_unmaximize(WINDOW);
    else
        gtk_window_maximize(WINDOW);
}

// A window drag for the press the page is handling; a press already released moves nothing.
void drag() {
    if (!WINDOW) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(WINDOW));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return;
    // The position is read against the root window because the move drag below expects root
    // coordinates.
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(WINDOW)));
    gint x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(root, pointer, &x, &y, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;
    gtk_window_begin_move_drag(WINDOW, 1, x, y, GDK_CURRENT_TIME);
}

// Any theme but "light" and "dark" drops the override, returning to the system's setting. GTK must
// be initialised first, which is why `run` calls this after `gtk_init_check`.
void set_appearance(std::string_view theme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    if (theme == "light" || theme == "dark")
        g_object_set(settings, "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE, nullptr);
    else
        gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
}

void copy(std::string text) {
    post([t = std::move(text)] {
        GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clip, t.data(), static_cast<gint>(t.size()));
        // Asks the clipboard manager to keep the text, so that it can still be pasted after the
        // app has quit.
        gtk_clipboard_store(clip);
    });
}

// Lists the first family name of each match; with `mono`, only fonts marked as monospaced. The
// list is not sorted, and is empty when fontconfig returns no set.
std::vector<std::string> font_families(bool mono) {
    std::vector<std::string> out;
    FcPattern* pattern = FcPatternCreate();
    if (mono) FcPatternAddInteger(pattern, FC_SPACING, FC_MONO);
    // Only the family is asked for, so styles of one family, such as regular and bold, fold into
    // one entry.
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    if (FcFontSet* set = FcFontList(nullptr, pattern, objects)) {
        for (int i = 0; i < set->nfont; ++i) {
            FcChar8* family = nullptr;
            // `family` points into the font set, so it is copied before the set is destroyed.
            if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
                out.emplace_back(reinterpret_cast<const char*>(family));
        }
        FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return out;
}

// The three window buttons, round and small, at 20, 40 and 60 points in the strip.
GtkWidget* lights() {
    static constexpr const char* CSS =
        "button.zarv-light { min-width: 14px; min-height: 14px; padding: 0; border: none; border-radius: 7px;"
        " box-shadow: none; background-image: none; }"
        "button.zarv-close { background-color: #ff5f57; }"
        "button.zarv-min { background-color: #febc2e; }"
        "button.zarv-zoom { background-color: #28c840; }"
        "button.zarv-light:hover { filter: brightness(0.85); }";
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, CSS, -1, nullptr);
    // The style applies to the whole screen, hence the "zarv-" class names that keep it to these
    // buttons.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // The gap is 20 - 14 = 6, so with the start margin of 20 the buttons' left edges fall at 20,
    // 40 and 60.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, LIGHT_STEP - LIGHT);
    struct Light {
        const char* css;
        const char* tip;
        void (*act)();
    };
    const Light buttons[] = {
        {"zarv-close", "Close", [] { gtk_widget_hide(GTK_WIDGET(WINDOW)); }},
        {"zarv-min", "Minimise", [] { gtk_window_iconify(WINDOW); }},
        {"zarv-zoom", "Zoom", [] { zoom(); }},
    };
    for (const auto& b : buttons) {
        GtkWidget* w = gtk_button_new();
        gtk_widget_set_size_request(w, LIGHT, LIGHT);
        gtk_widget_set_tooltip_text(w, b.tip);
        // Keeps keyboard focus in the page.
        gtk_widget_set_can_focus(w, FALSE);
        auto* ctx = gtk_widget_get_style_context(w);
        gtk_style_context_add_class(ctx, "zarv-light");
        gtk_style_context_add_class(ctx, b.css);
        // The signal's data is the function pointer itself, not the address of a table row, so the
        // local table may go out of scope.
        g_signal_connect(w, "clicked", G_CALLBACK(+[](GtkButton*, gpointer act) { reinterpret_cast<void (*)()>(act)(); }),
                         reinterpret_cast<gpointer>(b.act));
        gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
    }
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_start(box, LIGHT_STEP);
    // Centres the button in the strip, rounding up: (44 - 14 + 1) / 2 = 15.
    gtk_widget_set_margin_top(box, (STRIP - LIGHT + 1) / 2);
    return box;
}

// 0.9 of the work area, at most 1280x800; 1280x800 when no monitor is known.
void initial_size(int& width, int& height) {
    width = 1280, height = 800;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Some displays name no primary monitor; the first one is used then.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // A work area 1920 by 1080 gives 1728 by 972, cut to 1280 by 800; one of 1366 by 768 gives
    // 1229 by 691. A dimension reported as 0 keeps its default.
    if (area.width > 0) width = std::min(static_cast<int>(0.9 * area.width), 1280);
    if (area.height > 0) height = std::min(static_cast<int>(0.9 * area.height), 800);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The page is expected to send text; any other kind of value is dropped without a word.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    if (text) {
        // `message` takes a `std::string`, so the text is copied before it is freed.
        HOST->message(text);
        g_free(text);
    }
}

// The page from the app's own scheme, so that the web view gives it an origin and storage.
void on_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path != "/" && !path.empty()) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The bytes are not copied: the page text in `Host` must stay unchanged while the view may
    // still read it.
    GBytes* bytes = g_bytes_new_static(HOST->page.data(), HOST->page.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(HOST->page.size()), "text/html");
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Links the page's own target="_blank" opens to the browser instead of a second web view.
gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves other decisions, ordinary navigation among them, to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    // Without this, WebKit would go on with its own handling of the new window; TRUE below marks
    // the decision as made here.
    webkit_policy_decision_ignore(decision);
    if (uri) HOST->open(uri);
    return TRUE;
}

// When the app already runs in this session, shows its window instead of opening a second one.
bool show_running(const Host& host) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool shown = false;
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", host.bus_name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean has = FALSE;
    if (owner) {
        g_variant_get(owner, "(b)", &has);
        g_variant_unref(owner);
    }
    if (has) {
        // The null arguments stand for an empty parameter list and empty platform data, as
        // "open-window" takes no parameter.
        GVariant* done = g_dbus_connection_call_sync(
            bus, host.bus_name.c_str(), "/dev/zarv/app", "org.gtk.Actions", "Activate",
            g_variant_new("(sava{sv})", "open-window", nullptr, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        if (done) {
            shown = true;
            g_variant_unref(done);
        }
    }
    g_object_unref(bus);
    return shown;
}

// Sets the slots, builds the view and window, and blocks until `quit` ends the loop. An empty
// result means either a normal end or that a running instance was shown instead. `host` must live
// until it returns, as `HOST` and the menus refer to it.
std::string run(const Host& host) {
    if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display (is DISPLAY set?)";
    if (show_running(host)) return {};
    HOST = &host;
    set_appearance(host.theme);

    auto* manager = webkit_website_data_manager_new("base-data-directory", (host.data_dir + "/webview").c_str(),
                                                    "base-cache-directory", (host.data_dir + "/webview-cache").c_str(),
                                                    nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, "zarv", on_scheme, nullptr, nullptr);
    // Lets the page count as a secure origin, as one loaded over https would.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "zarv");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The signal's detail, "zarv", must equal the handler name registered next. Connecting first
    // means no message can arrive unheard.
    g_signal_connect(content, "script-message-received::zarv", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "zarv");

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide), nullptr);
    // Shows until the page has painted, instead of a white flash.
    GdkRGBA dark{0.09, 0.09, 0.1, 1.0};
    webkit_web_view_set_background_color(view, &dark);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Only the variable's presence counts; an empty value also turns the inspector on.
    webkit_settings_set_enable_developer_extras(settings, g_getenv("ZARV_UI_INSPECT") != nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    WINDOW = GTK_WINDOW(window);
    gtk_window_set_title(WINDOW, host.app_name.c_str());
    // No title bar from the window manager: the buttons from `lights` and `drag` take its place.
    gtk_window_set_decorated(WINDOW, FALSE);
    int width = 0, height = 0;
    initial_size(width, height);
    gtk_window_set_default_size(WINDOW, width, height);
    // The smallest size of the content, which also keeps the window from shrinking below it.
    gtk_widget_set_size_request(GTK_WIDGET(view), 760, 480);
    // Closing only hides the window; the app stays in the status menu.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         gtk_widget_hide(w);
                         return TRUE;
                     }),
                     nullptr);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), lights());
    gtk_container_add(GTK_CONTAINER(window), overlay);

    // A local, so the tray item and the bus exports last as long as this call. It needs `WINDOW`,
    // and is destroyed on return, after the window; its destructor does not touch the window.
    Menus menus(host, WINDOW, {show_window, quit});
    WEBVIEW = view;
    webkit_web_view_load_uri(view, "zarv://app/");
    gtk_window_set_position(WINDOW, GTK_WIN_POS_CENTER);
    gtk_widget_show_all(window);
    gtk_window_present(WINDOW);

    gtk_main();

    // Both slots are cleared before the window is destroyed, so `show_window`, `zoom` and `drag`
    // find no window rather than one being torn down.
    WEBVIEW = nullptr;
    WINDOW = nullptr;
    gtk_widget_destroy(window);
    g_object_unref(content);
    g_object_unref(context);
    // Work queued after the loop ended has no window to reach.
    std::lock_guard lk(QUEUE_MU);
    // Under the lock because other threads may still be posting.
    QUEUE.clear();
    HOST = nullptr;
    return {};
}

// Filled by position, in the order of `Module`'s members. `show_window`, `drag`, `zoom` and `quit`
// have the same type, so swapping two of them would still compile.
constexpr Module MODULE{run, show_window, drag, zoom, set_appearance, copy, font_families, eval, quit};

}  // namespace
}  // namespace zarv::ui::mac

// C linkage gives the symbol an unmangled name that can be looked up at run time, and the
// attribute exports it even when the module is built with hidden symbols. The table is static, so
// the pointer holds for as long as the module stays loaded.
extern "C" __attribute__((visibility("default"))) const zarv::ui::mac::Module* zarv_window_module() {
    return &zarv::ui::mac::MODULE;
}
