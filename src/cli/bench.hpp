// `zarv bench`: the whole life of a trivial container, from its create request until it has exited
// and been removed, timed on this program's guest without a daemon and on each engine that answers
// on this machine, through the Docker API and through the docker tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "util/error.hpp"

namespace zarv::bench {

using Duration = std::chrono::nanoseconds;

util::Result<void> run(std::span<const std::string> args);

// The item at min(n - 1, n * percent / 100) of the sorted durations; zero for none.
Duration pct(std::span<const Duration> durations, unsigned percent);

// A POST of `path` with the benchmark's fixed headers on a fresh connection (30 s receive time-out).
util::Result<client::Conn> http_send(const std::filesystem::path& socket, std::string_view path,
                                       std::optional<std::string_view> body = std::nullopt);

struct Reply {
    std::uint16_t status = 0;
    std::string body;
};
// `http_send`, then one reply read (chunked or sized body), then the connection closed.
util::Result<Reply> http(const std::filesystem::path& socket, std::string_view path,
                         std::optional<std::string_view> body = std::nullopt);

struct Row {
    std::string label;
    std::vector<Duration> runs;
};
// The result table: percentiles and mean per row, and each row's median against its Zarv row's.
std::string table(const std::vector<Row>& rows);

}  // namespace zarv::bench
