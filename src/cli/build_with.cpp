/*
 * Switches the builder when a word is given, then prints one sentence on where builds now go.
 * `Places` does the switching, and the sentence is chosen from the status it reports afterwards,
 * so a call without arguments only reports.
 */
#include "cli/build_with.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "builds/builds.hpp"
#include "builds/buildwith.hpp"

namespace zarv::buildwith {

using nlohmann::json;

util::Result<void> cli(std::span<const std::string> args) {
    Places p = ZARV_TRY(places());
    auto engine = other_engine();
    if (!args.empty()) {
        // Parsed before anything is saved, so a wrong word changes nothing.
        auto with = parse_with(args.front());
        if (!with) return util::fail(util::Kind::invalid_input, "usage: zarv build-with [docker|zarv]");
        // The choice is saved first; if a later step fails, it stays saved and the error is
        // returned.
        ZARV_TRY(p.save(*with, false));
        ZARV_TRY(p.shadow());
        if (*with == With::zarv) {
            ZARV_TRY(p.take());
            // The builder may still not be ready after this; the status read below decides which
            // sentence is printed.
            if (!p.ready()) builds::ensure_builder();
        } else {
            ZARV_TRY(p.give_back());
        }
    }
    json st = p.status(engine);
    std::string line;
    if (st["with"] == "zarv" && st["ready"] == true) {
        line = engine ? fmt::format("docker build and docker compose build run on Zarv, whatever docker context is "
                                    "in use; the images are in Zarv, not {}. `zarv build-with docker` switches back",
                                    *engine)
                      : fmt::format("docker build and docker compose build run on Zarv (builder `{}`)", p.builder);
    } else if (st["with"] == "zarv") {
        line = fmt::format(
            "docker build builds on Zarv once its builder `{}` is made (the window or `zarv setup` makes it while "
            "Zarv runs)",
            p.builder);
    } else {
        line = fmt::format(
            "docker build follows docker's context{}: on Zarv when docker uses Zarv. `zarv build` always builds on "
            "Zarv; `zarv build-with zarv` sends every build to Zarv",
            engine ? fmt::format(" ({}'s builds stay {}'s)", *engine, *engine) : "");
    }
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace zarv::buildwith
