/*
 * Boots a guest, times pings to its agent one after another, shuts it down and prints the timings.
 * The boot figures come from the `Guest` itself; only the round trips are measured here. Printing
 * waits until after the shutdown, so that its duration can be in the same report, and an error in
 * the boot or a ping returns before any of it is printed.
 */
#include "cli/boot.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "diag/crash.hpp"
#include "guest/guest.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace zarv::boot {

namespace proto = zarv_proto;
using Clock = std::chrono::steady_clock;

namespace {

double ms(guest::Duration d) { return double(d.count()) / 1e6; }
double us(guest::Duration d) { return double(d.count()) / 1e3; }

}  // namespace

util::Result<void> run(std::span<const std::string> args) {
    bool console = false;
    std::uint64_t pings = 1000;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--console") {
            console = true;
        } else if (args[i] == "--pings") {
            // A missing value and one that is no number end in the same error. 0 is accepted and
            // skips the pings.
            auto n = i + 1 < args.size() ? util::parse_u64(args[i + 1]) : std::nullopt;
            if (!n) return util::fail(util::Kind::invalid_input, "--pings needs a number");
            pings = *n;
            ++i;
        } else {
            return util::fail(util::Kind::invalid_input, fmt::format("unknown option {}", args[i]));
        }
    }

    auto g = ZARV_TRY(guest::Guest::boot({.console = console, .devices = false}));

    std::vector<guest::Duration> trips;
    // The cap keeps a huge `--pings` from claiming all its memory at once; beyond it the vector
    // grows as needed.
    trips.reserve(std::size_t(std::min<std::uint64_t>(pings, 1u << 24)));
    for (std::uint64_t i = 0; i < pings; ++i) {
        // A new number for each ping ties the pong to it: a late or repeated answer fails the
        // check below and is not timed.
        g.seq += 1;
        auto t0 = Clock::now();
        ZARV_TRY(g.send(proto::Ping{.value = g.seq}));
        auto reply = ZARV_TRY(g.read());
        auto* pong = reply.get<proto::Pong>();
        if (!pong || pong->value != g.seq)
            return util::fail(util::Kind::other, fmt::format("expected Pong({}), got {}", g.seq, proto::to_text(reply)));
        trips.push_back(std::chrono::duration_cast<guest::Duration>(Clock::now() - t0));
    }
    std::sort(trips.begin(), trips.end());
    std::size_t n = trips.size();
    guest::Duration p50{}, p99{};
    if (n > 0) {
        // 1000 pings give the indexes 500 and 990, a single ping gives 0 for both.
        p50 = trips[std::min(n * 50 / 100, n - 1)];
        p99 = trips[std::min(n * 99 / 100, n - 1)];
    }

    // Copied out first, because the shutdown uses up `g`.
    auto started = g.started, ready = g.ready, guest_init = g.guest_init, guest_ready = g.guest_ready;
    auto hello = g.hello;
    auto stopped = std::move(g).shutdown();

    std::string out = "zarv boot\n";
    out += fmt::format("  VM configured + started     {:8.1f} ms\n", ms(started));
    out += fmt::format("  agent ready                 {:8.1f} ms\n", ms(ready));
    out += fmt::format("  guest: kernel -> PID 1      {:8.1f} ms\n", ms(guest_init));
    out += fmt::format("  guest: PID 1 -> ready       {:8.1f} ms\n", ms(guest_ready));
    // From KiB to MiB: 524288 prints as 512.
    out += fmt::format("  guest memory                {:8} MiB total, {} MiB available\n", hello.mem_total_kib >> 10,
                       hello.mem_available_kib >> 10);
    if (pings > 0)
        out += fmt::format("  vsock round trip ({:>5})    p50 {:6.1f} µs   p99 {:6.1f} µs\n", pings, us(p50), us(p99));
    // A failed shutdown only changes this line; the command still succeeds.
    if (stopped) out += fmt::format("  shutdown -> stopped         {:8.1f} ms\n", ms(*stopped));
    else out += fmt::format("  shutdown                    {}\n", stopped.error().text());
    diag::out(out);
    return {};
}

}  // namespace zarv::boot
