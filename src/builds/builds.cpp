// The docker tool's context and buildx builder for this engine.
#include "builds/builds.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "builds/buildwith.hpp"
#include "client/client.hpp"
#include "util/command.hpp"
#include "util/text.hpp"

namespace zarv::builds {

namespace {

// Callers pass only what follows `docker`; the tool's path goes in front here. A command that ran
// but failed still comes back as a value, so callers check ok() after the Result.
util::Result<util::Captured> docker(const std::filesystem::path& cli, std::vector<std::string> args, bool out,
                                    bool err) {
    args.insert(args.begin(), cli.string());
    return util::run_capture(args, out, err, false);
}

// Exit status 0 only for a clean exit with code 0.
bool ok(const util::Captured& c) { return c.wait_status == 0; }

void say(const std::string& line) {
    // Flushed at once, since stdout is buffered when it goes to a pipe or file.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

// Searches from the end, cutting off blank lines. For "docker context create failed" and "step
// 1\nERROR: no space\n\n" it passes two empty tails, stops at the third line from the end and
// returns "docker context create failed: no space".
std::string failure(std::string_view message, std::string_view stderr_bytes) {
    std::string text = util::lossy_utf8(stderr_bytes);
    std::string_view rest = text, last;
    while (!rest.empty()) {
        std::size_t nl = rest.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        if (!util::trim(line).empty()) {
            last = util::trim(line);
            break;
        }
        if (nl == std::string_view::npos) break;
        rest = rest.substr(0, nl);
    }
    if (last.empty()) return std::string(message);
    while (last.starts_with("ERROR: ")) last.remove_prefix(7);
    return fmt::format("{}: {}", message, last);
}

util::Result<bool> builder() {
    auto cli = client::docker_cli();
    if (!cli) return false;

    // The deadline is tested after a ping fails, so at least one ping is sent even if the first
    // one takes longer than five seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto r = client::send("GET", "/_ping", std::nullopt, client::BACKGROUND);
        if (r && r->status >= 200 && r->status <= 299) break;
        if (std::chrono::steady_clock::now() >= deadline)
            return util::fail(util::Kind::other, "the Zarv daemon isn't answering yet");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    std::string name(flavor::BUILDER.get()), context(flavor::SHORT.get());
    auto version = ZARV_TRY(docker(*cli, {"buildx", "version"}, true, true));
    if (!ok(version)) {
        say("docker build: no buildx plugin here, so docker builds with Zarv's classic builder API (the same "
            "BuildKit, run by the daemon)");
        return false;
    }
    bool make = true;
    auto inspect = ZARV_TRY(docker(*cli, {"buildx", "inspect", name}, true, true));
    if (ok(inspect)) {
        // The builder is kept only if its description mentions default-load, the option given on
        // creation below. One without it is removed and made again, with its BuildKit state kept
        // for the new one.
        if (util::lossy_utf8(inspect.out).find("default-load") != std::string::npos) {
            make = false;
        } else {
            auto rm = ZARV_TRY(docker(*cli, {"buildx", "rm", "--keep-state", name}, true, true));
            // If the removal fails, the old builder stays in use and nothing is created over it.
            make = ok(rm);
        }
    }
    if (make) {
        // The context comes first because the builder is created on it, by name. One that exists
        // already is used as it is.
        auto ctx = ZARV_TRY(docker(*cli, {"context", "inspect", context}, true, true));
        if (!ok(ctx)) {
            auto sock = ZARV_TRY(paths::socket_path());
            auto made = ZARV_TRY(docker(*cli,
                                        {"context", "create", context, "--description", "Zarv", "--docker",
                                         fmt::format("host=unix://{}", sock.string())},
                                        true, true));
            if (!ok(made)) return util::fail(util::Kind::other, failure("docker context create failed", made.err));
        }
        // Builds in a docker-container builder otherwise stay in its cache; default-load puts the
        // finished image into the engine, as plain `docker build` users expect.
        auto made = ZARV_TRY(docker(*cli,
                                    {"buildx", "create", "--name", name, "--driver", "docker-container",
                                     "--driver-opt", "default-load=true", context},
                                    true, true));
        if (!ok(made)) return util::fail(util::Kind::other, failure("docker buildx create failed", made.err));
    }
    // The builder works by now, so a routing failure is only reported and the result is still
    // true.
    if (auto r = buildwith::apply(); !r)
        say(fmt::format("docker build: could not set which builder it uses ({})", r.error().message));
    return true;
}

void ensure_builder() { (void)builder(); }

}  // namespace zarv::builds
