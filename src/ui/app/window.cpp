// `zarv ui`: loads the window module, starts the engine thread and hands the window what it needs
// of the app; while the window runs, the page's window services are the module's.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/flavor.hpp"
#include "diag/log.hpp"
#include "prefs/prefs.hpp"
#include "ui/app/dispatch.hpp"
#include "ui/app/engine.hpp"
#include "ui/app/lists.hpp"
#include "ui/app/mac.hpp"
#include "ui/app/page.hpp"
#include "ui/app/update.hpp"
#include "ui/emit.hpp"
#include "ui/host.hpp"
#include "ui/mac/module.hpp"
#include "update/install.hpp"
#include "util/text.hpp"

namespace zarv::ui::mac {
namespace {

// The module is looked for beside the running executable; if the link cannot be read, the current
// directory is tried instead.
std::filesystem::path module_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path(".") : exe.parent_path()) / "zarv-window.so";
}

util::Result<const Module*> load() {
    auto path = module_path();
    // RTLD_NOW resolves the module's functions here, so an unresolved one fails with a message now
    // and not later in use. The handle is not closed on success, because the module's code is
    // needed for as long as the window runs.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return util::fail(util::Kind::not_found, fmt::format("the app's window could not be loaded: {}", dlerror()));
    auto entry = reinterpret_cast<const Module* (*)()>(dlsym(handle, "zarv_window_module"));
    if (!entry) return util::fail(util::Kind::invalid_data, fmt::format("{} is not the app's window module", path.string()));
    return entry();
}

}  // namespace

// Names starting with a dot are left out and the rest sorted without regard to case; repeats that
// are then side by side are dropped. {"menlo", ".SF", "Arial", "Arial"} becomes {"Arial",
// "menlo"}.
std::vector<std::string> menu_order(std::vector<std::string> families) {
    std::erase_if(families, [](const std::string& f) { return f.starts_with('.'); });
    std::ranges::stable_sort(families, {}, [](const std::string& f) { return util::ascii_lower(f); });
    families.erase(std::unique(families.begin(), families.end()), families.end());
    return families;
}

util::Result<void> run(bool start, std::optional<std::string> view) {
    // On Linux the thread id equals the process id only in the main thread.
    if (::getpid() != static_cast<pid_t>(::syscall(SYS_gettid)))
        return util::fail(util::Kind::other, "zarv ui must run on the main thread");
    // A staged update goes in before the module is loaded, and this run then ends so that the
    // reopened app uses the new files. If the install fails, that is logged and the present
    // version starts.
    if (update::staged()) {
        auto done = update::install_staged();
        if (done) {
            reopen_after_exit();
            return {};
        }
        diag::write(diag::Level::error, "the staged update did not install", {{"error", done.error().message}});
    }
    const Module* module = ZARV_TRY(load());
    auto state = state_dir();
    if (!state) return util::fail(util::Kind::not_found, "HOME is not set");

    auto engine = ZARV_TRY(EngineThread::start());
    Sender tx = engine.sender();
    set_window_services({
        .copy = [module](const std::string& text) { module->copy(text); },
        .drag = [module] { module->drag(); },
        .zoom = [module] { module->zoom(); },
        .set_appearance = [module](const std::string& theme) { module->set_appearance(theme); },
        .font_families = [module](bool mono) { return menu_order(module->font_families(mono)); },
        .open = {},
        .reveal = {},
    });
    set_quit([module] { module->quit(); });
    // An event is JSON text and is pasted into the script as the argument; until the page has
    // defined zarv, the guard drops it.
    set_sink([module](std::string event) {
        module->eval("window.zarv && zarv.on(" + event + ")");
    });

    auto theme = prefs().value("theme", nlohmann::json());
    Host host{
        .app_name = std::string(flavor::DISPLAY.get()),
        .release = !flavor::is_dev(),
        .page = std::string(page_html()),
        .theme = theme.is_string() ? theme.get<std::string>() : "system",
        .data_dir = state->string(),
        .bus_name = std::string(flavor::BUNDLE_ID.get()),
        .message =
            [tx, start, view](std::string text) {
                handle(text, tx, start, view);
            },
        .menu =
            [] {
                Menu m = menu_copy();
                MenuState s{.vm = m.vm};
                for (auto& r : m.rows) s.rows.push_back({r.id, r.name, r.address});
                return s;
            },
        .toggle_vm =
            [tx] {
                // vm_panel writes this word; "Asleep" and "Stopped" both lead to a start.
                if (menu_copy().vm == "Running")
                    tx.send(Cmd::Stop{});
                else
                    tx.send(Cmd::Start{});
            },
        .emit = [](std::string event) { emit(std::move(event)); },
        .check_updates = [] { start_update_check(true); },
        .open = [](std::string address) { open(address); },
        .log = [](std::string_view line) { diag::write(diag::Level::warn, std::string(line), {}); },
    };
    std::string failed = module->run(host);
    // The window has ended by now. The sink, the services and the quit callback all call into the
    // module, so they are taken away before the engine thread is told to quit.
    set_sink(nullptr);
    set_window_services({});
    set_quit(nullptr);
    engine.quit();
    if (!failed.empty()) return util::fail(util::Kind::other, failed);
    // An update staged while the window was open goes in at exit, without reopening the app; a
    // failure is logged and run still succeeds.
    if (update::staged())
        if (auto done = update::install_staged(); !done)
            diag::write(diag::Level::error, "the update did not install", {{"error", done.error().message}});
    return {};
}

}  // namespace zarv::ui::mac
