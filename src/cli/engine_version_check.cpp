/*
 * Compares the engine's reported version with this executable's and prints a warning when they
 * differ. It is advice only: a failed request or an unusable reply returns silently, so the
 * caller's command goes on.
 */
#include "cli/engine_version_check.hpp"

#include "base/version.hpp"
#include "client/client.hpp"
#include "diag/crash.hpp"
#include "util/text.hpp"

namespace zarv {

void engine_version_check() {
    auto ping = client::send("GET", "/_ping", std::nullopt, client::BACKGROUND);
    if (!ping || ping->status < 200 || ping->status > 299) return;
    auto ver = client::send("GET", "/version");
    if (!ver || ver->status < 200 || ver->status > 299) return;
    auto v = nlohmann::json::parse(ver->body, nullptr, false);
    // A body that is not JSON parses to a discarded value, which is no object and so stops here
    // too.
    if (!v.is_object() || !v.contains("Version") || !v["Version"].is_string()) return;
    std::string engine = v["Version"].get<std::string>();
    // An engine that reports 0.0.0 is not compared.
    if (engine == "0.0.0" || engine == version::text()) return;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string path = ec ? std::string("zarv") : util::lossy_utf8(exe.native());
    diag::err(fmt::format("zarv: this zarv ({}) is {}, but the engine runs {}. Restart the engine to use one version "
                          "(Zarv \u2192 Restart engine), or remove the older zarv.\n",
                          path, version::text(), engine));
}

}  // namespace zarv
