// Container log settings and the per-container log.
#pragma once

#include <map>
#include <string>

namespace zarv::daemon::logfile {

// A container's log setting: the driver the client named and its options.
struct LogConfig {
    std::string type = "json-file";
    std::map<std::string, std::string> config;
    bool operator==(const LogConfig&) const = default;
};

class Log;       // one container's log, behind its own lock
class Snapshot;  // the log files as they stood when a reader asked
struct Record;   // one log record

}  // namespace zarv::daemon::logfile
