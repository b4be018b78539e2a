// GET /containers/{id}/stats and GET /containers/{id}/top, read from the guest.
#include <thread>

#include "daemon/api/api.hpp"
#include "daemon/ops/ops.hpp"
#include "daemon/http/http.hpp"
#include "daemon/time/time.hpp"

namespace zarv::daemon::ops {

using engine::Error;
using engine::fail;

namespace {

// Answers the statistics and process requests of one container. stats() takes samples through the
// engine and stats_json() shapes each one, with the sample before it, into Docker's form; the
// result goes out as an endless chunked stream or as a single reply. top() asks the guest for its
// process lines over the VM link, and top_row() cuts each line into the columns named in the
// titles.
nlohmann::json cpu_object(const zarv_proto::ContainerStats& s) {
    // Both clocks end in one unit so that a client can divide their differences: 1,500
    // microseconds become 1,500,000, and one system tick counts as 10,000,000.
    return {
        {"cpu_usage",
         {{"total_usage", s.cpu_usage_usec * 1000}, {"usage_in_kernelmode", s.cpu_system_usec * 1000}, {"usage_in_usermode", s.cpu_user_usec * 1000}}},
        {"online_cpus", s.online_cpus},
        {"system_cpu_usage", s.system_ticks * 10'000'000},
        {"throttling_data", {{"periods", 0}, {"throttled_periods", 0}, {"throttled_time", 0}}},
    };
}

// The first pair with the key decides and later duplicates are ignored. A value outside truths
// gives false; nullopt means the key is absent, which lets the caller apply its own default.
std::optional<bool> first_value(const http::Pairs& q, std::string_view key, std::initializer_list<std::string_view> truths) {
    for (const auto& [k, v] : q)
        if (k == key) return std::ranges::find(truths, v) != truths.end();
    return std::nullopt;
}

// The replace handler puts a substitute character for invalid UTF-8, where the default handler
// would throw in the middle of a stream. An indent of -1 keeps each object on one line.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// A null prev marks a first sample: precpu_stats then holds a zero total and preread the zero
// time. A mem_max of 0 is reported as the ceiling.
nlohmann::json stats_json(std::string_view id, std::string_view name, const zarv_proto::ContainerStats& s,
                          const zarv_proto::ContainerStats* prev, std::uint64_t ceiling) {
    std::string read = time::rfc3339(std::chrono::system_clock::now());
    return {
        {"blkio_stats",
         {{"io_service_bytes_recursive",
           nlohmann::json::array({{{"major", 254}, {"minor", 0}, {"op", "read"}, {"value", s.io_read_bytes}},
                                  {{"major", 254}, {"minor", 0}, {"op", "write"}, {"value", s.io_write_bytes}}})}}},
        {"cpu_stats", cpu_object(s)},
        {"id", id},
        {"memory_stats", {{"limit", s.mem_max ? s.mem_max : ceiling}, {"stats", {{"inactive_file", s.mem_inactive_file}}}, {"usage", s.mem_current}}},
        {"name", fmt::format("/{}", name)},
        {"networks",
         {{"eth0",
           {{"rx_bytes", s.rx_bytes}, {"rx_dropped", 0}, {"rx_errors", 0}, {"rx_packets", s.rx_packets},
            {"tx_bytes", s.tx_bytes}, {"tx_dropped", 0}, {"tx_errors", 0}, {"tx_packets", s.tx_packets}}}}},
        {"num_procs", 0},
        {"pids_stats", {{"current", s.pids}}},
        {"precpu_stats", prev ? cpu_object(*prev) : nlohmann::json{{"cpu_usage", {{"total_usage", 0}}}, {"throttling_data", nlohmann::json::object()}}},
        {"preread", prev ? read : std::string("0001-01-01T00:00:00Z")},
        {"read", read},
        {"storage_stats", nlohmann::json::object()},
    };
}

util::Result<api::Outcome> stats(int out, const http::Pairs& query, engine::Engine& e, std::string_view id) {
    bool stream = first_value(query, "stream", {"true", "1"}).value_or(true);
    bool one_shot = first_value(query, "one-shot", {"true", "True", "1"}).value_or(false);
    std::uint64_t ceiling = e.memory_ceiling_bytes.load();
    // The first sample is taken before any head is written, so a failure here can still be
    // answered as an ordinary error.
    auto first = e.stats(id);
    if (!first) return api::error(out, first.error());
    if (stream) {
        ZARV_TRY(http::head(out, 200, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
        auto last = std::move(*first);
        ZARV_TRY(http::chunk(out, dump(stats_json(last.id, last.name, last.stats, nullptr, ceiling)) + "\n"));
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            auto next = e.stats(id);
            // A failed sample ends the loop normally and the body is closed below; a failed write
            // leaves the function at once through ZARV_TRY.
            if (!next) break;
            ZARV_TRY(http::chunk(out, dump(stats_json(next->id, next->name, next->stats, &last.stats, ceiling)) + "\n"));
            last = std::move(*next);
        }
        // The zero-length chunk ends the chunked body, without which the connection could not be
        // kept for another request.
        ZARV_TRY(http::write(out, "0\r\n\r\n"));
        return api::Outcome::keep;
    }
    if (one_shot) return api::reply(out, stats_json(first->id, first->name, first->stats, nullptr, ceiling), 200);
    // Two samples half a second apart give the client a CPU difference to work with, which
    // one_shot gives up for a quick answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto second = e.stats(id);
    // If the second sample fails, the first stands on both sides and the CPU difference is zero.
    if (!second) return api::reply(out, stats_json(first->id, first->name, first->stats, &first->stats, ceiling), 200);
    return api::reply(out, stats_json(second->id, second->name, second->stats, &first->stats, ceiling), 200);
}

std::vector<std::string> top_row(std::string_view line) {
    std::vector<std::string> fields;
    // Stopping at seven fields leaves any further tabs inside the eighth, so a command line
    // containing tabs stays whole. A line without a tab, even an empty one, gives a single field.
    while (fields.size() < 7) {
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        fields.emplace_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    fields.emplace_back(line);
    return fields;
}

JsonResult top(engine::Engine& e, std::string_view id) {
    std::string full = ZARV_TRY(e.resolve(id));
    if (!e.is_running(full)) return fail(Error::conflict(fmt::format("Container {} is not running", full.substr(0, 12))));
    auto link = e.vm();
    if (!link) return fail(Error(link.error()));
    zarv_proto::TopQuery q;
    q.id = full;
    auto rows = (*link)->call<vmlink::Reply::Top>(zarv_proto::Msg{q});
    if (!rows) return fail(Error(rows.error()));
    auto processes = nlohmann::json::array();
    for (const auto& line : rows->lines) processes.push_back(top_row(line));
    return nlohmann::json{{"Processes", processes}, {"Titles", {"UID", "PID", "PPID", "C", "STIME", "TTY", "TIME", "CMD"}}};
}

}  // namespace zarv::daemon::ops
