// The docker tool run against another engine's context: its JSON listings, and a pair of runs joined
// by a pipe (one writes a stream that the other reads).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::import {

// This engine's docker context ("zarv", or the development flavour's name).
std::string_view own_context();

// The docker tool's path, or the error that there is none.
util::Result<std::string> docker_tool();

// The docker tool with "--context" `context` and `args`: each output line that is one JSON value, in
// order. A failed run fails with the tool's standard error, trimmed.
util::Result<std::vector<nlohmann::json>> json_lines(std::string_view context, const std::vector<std::string>& args);

// The JSON values of an output text, one per line; lines that are not JSON are skipped.
std::vector<nlohmann::json> parse_lines(std::string_view out);

// True when the docker tool with "--context" `context` and `args` ends successfully; its output is dropped.
bool succeeds(std::string_view context, const std::vector<std::string>& args);

// Standard error as it is reported: decoded as UTF-8 with invalid sequences replaced, trimmed.
std::string error_text(std::string_view raw);

// How one side of a pipe ended.
struct Ended {
    int wait_status = 0;
    std::string err;
    bool ok() const;
};
struct Streamed {
    Ended reader, writer;
    // The writer failed on its own while the reader was still writing, so the reader's failure (if
    // any) is only the broken pipe.
    bool writer_failed_first = false;
};

// Runs `reader` (argv, argv[0] a path) with its standard output piped into `writer`'s standard input;
// both standard errors are read while the data flows. A writer that fails stops the reader.
util::Result<Streamed> stream(const std::vector<std::string>& reader, const std::vector<std::string>& writer);

// The outcome of a copy by `stream`: the writer's own failure as "zarv: …", else the reader's as
// "{source}: …", else the writer's.
util::Result<void> copy_outcome(const Streamed& s, std::string_view source);

}  // namespace zarv::import
