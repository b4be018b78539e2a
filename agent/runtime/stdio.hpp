// A container's or exec's standard streams as its starter (crun, or the agent for an exec) gets
// them: the console socket by which it hands over a terminal, or pipes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/procs.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace agent::runtime::stdio {

struct Pipe {
    util::UniqueFd r, w;
};

// A unix socket for crun's --console-socket (or the agent's own exec), and the terminal it hands over.
struct ConsoleSocket {
    util::UniqueFd listener;
    std::string path;
};

// A process's standard streams: the console socket for a terminal, else pipes (stdin only when
// the host will send input).
struct Streams {
    Pipe in{}, out{}, err{};
    std::optional<ConsoleSocket> console;

    // The ends the started process gets; -1 where there is none.
    procs::Stdio child_ends() const;
    // Closes those, once the process has been started.
    void close_child_ends();
};

// The streams of a process, the console socket made in `dir`.
util::Result<Streams> open(bool tty, bool open_stdin, const std::filesystem::path& dir);

// The host's ends of the started process `pid`'s streams: the terminal (received from the starter's
// console socket; `in` and `out` both) or the ends of its pipes. A process whose terminal never
// came is killed.
struct HostEnds {
    util::UniqueFd in, out, err;
};
util::Result<HostEnds> take(Streams& io, int pid);

}  // namespace agent::runtime::stdio
