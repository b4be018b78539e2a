// `zarv ui`: loads the window module, starts the engine thread and hands the window what it needs
// of the app; the window's services for the page forward to the module once it is loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "diag/log.hpp"
#include "diag/redact.hpp"
#include "flavor.hpp"
#include "ui/dispatch.hpp"
#include "ui/emit.hpp"
#include "ui/engine.hpp"
#include "ui/lists.hpp"
#include "ui/mac.hpp"
#include "ui/mac/module.hpp"
#include "ui/host.hpp"
#include "ui/page.hpp"
#include "ui/prefs.hpp"
#include "update/install.hpp"
#include "util/fd.hpp"

namespace zarv::ui::mac {
namespace {

// Null until load() succeeds. The library is never closed, because the services, the sink and the
// host callbacks keep using this pointer.
std::atomic<const Module*> MODULE{nullptr};

// The module is looked for beside the executable: /opt/zarv/zarv gives /opt/zarv/zarv-window.so.
// If the link can't be read, the current directory is used.
std::filesystem::path module_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path(".") : exe.parent_path()) / "zarv-window.so";
}

util::Result<const Module*> load() {
    if (const Module* m = MODULE.load()) return m;
    auto path = module_path();
    // RTLD_NOW resolves the module's functions here, so an unresolved one becomes an error from
    // load() instead of a crash when it is first called.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return util::fail(util::Kind::not_found, fmt::format("the app's window could not be loaded: {}", dlerror()));
    auto entry = reinterpret_cast<const Module* (*)()>(dlsym(handle, "zarv_window_module"));
    if (!entry) return util::fail(util::Kind::invalid_data, fmt::format("{} is not the app's window module", path.string()));
    const Module* m = entry();
    MODULE.store(m);
    return m;
}

// Adds sign-in codes to the log's own list of secret names: "code", "user_code" and "userCode"
// match, "codec" doesn't.
bool sensitive(std::string_view key) {
    return diag::redact::sensitive(key) || key == "code" || key.ends_with("_code") || key.ends_with("Code");
}

void redact_json(nlohmann::json& j) {
    if (j.is_object()) {
        for (auto& [k, v] : j.items()) {
            if (v.is_string() && sensitive(k))
                v = std::string(diag::redact::REDACTED);
            else
                redact_json(v);
        }
    } else if (j.is_array()) {
        for (auto& v : j) redact_json(v);
    }
}

// The mutex covers both the single attempt to open the file and the writes, so lines from
// different threads don't mix.
struct Trace {
    std::mutex mu;
    util::UniqueFd fd;
    bool tried = false;
};
Trace& trace_file() {
    static Trace t;
    return t;
}

}  // namespace

// Secrets are removed twice: by member name in the parsed value, then by pattern in the serialized
// text. Unparseable input yields a quoted JSON string, which keeps the trace line valid. Invalid
// UTF-8 is replaced because dump() would otherwise throw.
std::string redact_message(std::string_view message) {
    auto j = nlohmann::json::parse(message, nullptr, false);
    if (j.is_discarded()) return "\"[not JSON]\"";
    redact_json(j);
    return diag::redact::patterns(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void trace(std::string_view direction, std::string_view message) {
    const char* path = std::getenv("ZARV_UI_TRACE");
    if (!path || !*path) return;
    auto& t = trace_file();
    // The message is inserted without quotes because it is already JSON. This is done before
    // locking, so other threads wait only for the write.
    std::string line = fmt::format("{{\"dir\":\"{}\",\"msg\":{}}}\n", direction, redact_message(message));
    std::lock_guard lk(t.mu);
    if (!t.tried) {
        // Set before the open, so a path that fails is not tried again for each message.
        t.tried = true;
        t.fd = util::UniqueFd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    }
    if (t.fd) (void)util::write_all(t.fd.get(), line);
}

// Drops families whose names start with a dot, sorts without regard to case and removes exact
// repeats: "b", "A", ".x", "b" becomes "A", "b".
std::vector<std::string> menu_order(std::vector<std::string> families) {
    std::erase_if(families, [](const std::string& f) { return f.starts_with('.'); });
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::ranges::stable_sort(families, {}, lower);
    families.erase(std::unique(families.begin(), families.end()), families.end());
    return families;
}

util::Result<void> run(bool start, std::optional<std::string> view) {
    // On Linux the main thread's id equals the process id.
    if (::getpid() != static_cast<pid_t>(::syscall(SYS_gettid)))
        return util::fail(util::Kind::other, "zarv ui must run on the main thread");
    // An update staged earlier goes in before the window module is loaded, and a successful
    // install ends the run here. If it fails, the present version opens as usual.
    if (update::staged()) {
        if (auto done = update::install_staged(); done) return {};
        else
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
    set_sink([module](std::string event) {
        trace("out", event);
        // The event is JSON, so it can stand directly as the argument of the script call. The
        // guard makes the call do nothing while the page has not yet defined window.zarv.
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
                trace("in", text);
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
                // Only "Running" asks for a stop; any other state, including one in transition,
                // asks for a start.
                if (menu_copy().vm == "Running")
                    tx.send(Cmd::Stop{});
                else
                    tx.send(Cmd::Start{});
            },
        .emit = [](std::string event) { emit(std::move(event)); },
        .check_updates = [] { emit(not_built("the update check")); },
        .open = [](std::string address) { open(address); },
        .log = [](std::string_view line) { diag::write(diag::Level::warn, std::string(line), {}); },
    };
    // Holds the main thread until the window is done; an empty string means it ended normally.
    std::string failed = module->run(host);
    // The sink and services are taken away before the engine is told to quit, so events sent while
    // it shuts down don't reach a window that has ended.
    set_sink(nullptr);
    set_window_services({});
    engine.quit();
    if (!failed.empty()) return util::fail(util::Kind::other, failed);
    // Picks up an update staged while the window was open. A failed install is only logged, and
    // the run still counts as a success.
    if (update::staged())
        if (auto done = update::install_staged(); !done)
            diag::write(diag::Level::error, "the update did not install", {{"error", done.error().message}});
    return {};
}

}  // namespace zarv::ui::mac
