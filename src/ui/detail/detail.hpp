// The container page's native side: its live log and figures streams, its one-shot commands
// (a console command, the inspect record, the last log lines) and its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zarv::ui::detail {

// The log stream of one container: starting one ends the one before; events "logs" and "logs-end".
void logs(const std::string& id);
void stop_logs();
// The figures stream of one container, one "stats" event a sample; "stats-end" at its own end.
void stats(const std::string& id);
void stop_stats();

// How many stream threads are alive (both kinds), for the streams' tests.
int stream_threads();

// One command line through `sh -c`, answered by an "exec" event.
void exec(const std::string& id, const std::string& command);
// The inspect record, answered by "inspect" (or an error notice).
void inspect(const std::string& id);
// The last log lines, answered by "lastlogs".
void last_logs(const std::string& id);

// The most a console command may print before it is cut off, and how long it may run.
inline constexpr std::size_t EXEC_OUTPUT_MAX = 1u << 20;
inline constexpr int EXEC_SECONDS = 60;

// Log pieces: the frames of a multiplexed stream, kept across chunks. Exposed for tests.
struct Piece {
    bool err = false;
    std::string bytes;
};
class Demux {
public:
    void feed(std::string_view chunk, std::vector<Piece>& out);

private:
    std::string buf_;
};
// The "stats" event of one engine sample. Exposed for tests.
std::string stats_event(std::string_view id, std::string_view line);

// The path of a container's file as the files server names it: the container's name, then the
// path's components, refused when they could leave the container ("not a container name",
// "not a path in the container").
util::Result<std::vector<std::string>> container_path(std::string_view name, std::string_view path);

// "files": the folder's entries, folders first then by name; "preview": a small text file.
void files(const std::string& name, const std::string& path);
void preview(const std::string& name, const std::string& path);
// A copy of the file in ~/Downloads under a free name ("passwd", "passwd 2", ...).
util::Result<std::filesystem::path> download(const std::string& name, const std::string& path);
// The name a download takes when `taken` says which names exist. Exposed for tests.
std::string free_name(std::string_view file, const std::function<bool(const std::string&)>& taken);
util::Result<void> reveal(const std::string& name, const std::string& path);
util::Result<void> terminal(const std::string& name);

}  // namespace zarv::ui::detail
