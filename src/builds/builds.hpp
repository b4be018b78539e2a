// The docker tool's side of builds on Zarv: its context and buildx builder for this engine.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::builds {

// Makes sure the docker tool has Zarv's context and builder, then applies the build routing.
// True when set up, false when skipped (no docker tool, no buildx).
util::Result<bool> builder();
// builder(), its result dropped.
void ensure_builder();
// The message, then ": " and the last non-blank line of `stderr_bytes` without "ERROR: ".
std::string failure(std::string_view message, std::string_view stderr_bytes);

}  // namespace zarv::builds

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "builds/image.hpp"

namespace zarv::builds {

struct Output {
    std::string out;
    std::string err;
};
// The docker tool's buildx on this engine's context, run once to its end.
util::Result<Output> buildx(const std::vector<std::string>& args);
// The JSON values one after another in `text`, up to the first that is not one.
std::vector<nlohmann::json> values(std::string_view text);
// The build history of every buildx builder on this engine, newest first, at most 300 rows.
// With nothing to list, `why` (when given) says what keeps a history from being read: "nocli" (no docker
// CLI), "nobuildx" (no buildx plug-in), "nocontext" (no docker context of this engine), "nobuilder" (no
// buildx builder runs on it); else it is empty.
util::Result<std::vector<nlohmann::json>> list(std::string* why = nullptr);
// The history rows of `ls` and `history ls` outputs (exposed for tests).
std::vector<std::string> builders(std::string_view ls_output, const std::vector<std::string>& containers,
                                  std::string_view context);
void sort_rows(std::vector<nlohmann::json>& rows);
// One build's record, steps, logs and warnings.
util::Result<nlohmann::json> detail(const std::string& builder, const std::string& id);
// The detail object of an inspect record and a rawjson log stream (exposed for tests).
nlohmann::json fold(const std::string& builder, const std::string& id, const nlohmann::json& record,
                    std::string_view stream);
std::string unbase64(std::string_view text);

util::Result<nlohmann::json> layers(const std::string& builder, const std::string& id);

}  // namespace zarv::builds
