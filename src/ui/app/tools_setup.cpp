/*
 * Looks for a docker file on PATH and in fixed folders, and runs the tool setup, reporting to the
 * page with "tools" events. setup_tools starts setup_tools_with on a detached thread; there the
 * download, the bundle step and the builder follow in that order, and the first failure ends the
 * run with an "error" event in place of "done".
 */
#include "ui/app/tools_setup.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "builds/builds.hpp"
#include "platform/sysroot.hpp"
#include "setup/command.hpp"
#include "ui/emit.hpp"
#include "util/thread.hpp"

namespace zarv::ui {

namespace fs = std::filesystem;

namespace {

void failed(const std::string& text) { emit(dump(nlohmann::json{{"error", text}, {"state", "error"}, {"type", "tools"}})); }

}  // namespace

bool other_docker_cli() {
    std::error_code ec;
    auto found = [&](const fs::path& dir) { return fs::is_regular_file(dir / "docker", ec); };
    if (const char* p = std::getenv("PATH")) {
        std::string_view rest = p;
        while (true) {
            auto colon = rest.find(':');
            // An empty PATH entry gives the relative path "docker", which is looked up in the
            // current directory.
            if (found(fs::path(std::string(rest.substr(0, colon))))) return true;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    const char* home = std::getenv("HOME");
    // The Mac's own folders, under the system root like every system path of the app.
    return found(platform::system_path("/usr/local/bin")) || found(platform::system_path("/opt/homebrew/bin")) ||
           found(fs::path(home ? home : "") / ".orbstack/bin");
}

void setup_tools_with(const tools::Sources& sources) {
    auto last = std::chrono::steady_clock::now();
    auto progress = [&](std::string_view label, unsigned index, unsigned count, std::uint8_t pct) {
        auto now = std::chrono::steady_clock::now();
        // Progress within 150 ms of the last event sent is dropped, so a fast download does not
        // flood the page; 100 passes regardless, so the end of a download is shown.
        if (pct != 100 && now - last <= std::chrono::milliseconds(150)) return;
        last = now;
        emit(dump(nlohmann::json{{"count", count}, {"file", std::string(label)}, {"index", index}, {"pct", pct},
                                 {"state", "downloading"}, {"type", "tools"}}));
    };
    if (auto r = tools::ensure(progress, sources); !r) return failed(r.error().text());
    if (auto contents = setup::bundle_contents())
        if (auto r = setup::bundled_cli(*contents); !r) return failed(r.error().text());
    if (auto r = builds::builder(); !r) return failed(r.error().text());
    emit(R"({"state":"done","type":"tools"})");
}

void setup_tools() {
    if (auto r = util::spawn_detached("", [] { setup_tools_with(tools::built_in()); }); !r) failed(r.error().text());
}

}  // namespace zarv::ui
