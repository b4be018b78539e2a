// Relaying a stream connection both ways on one thread: each direction's end is passed on as a
// shutdown of the other side's writing, and a stalled direction never holds up the other one.
#pragma once

#include <chrono>

namespace util::relay {

// What happens to the bytes going from `b` to `a`: carried as they are, wrapped into frames of a
// 4-byte big-endian length ended by an empty frame, or unwrapped from such frames (the end mark
// ends that direction; anything after it is ignored).
enum class Framing { none, wrap, unwrap };

// Carries `a`'s input to `b` and `b`'s input to `a` until both directions have ended (or nothing
// moved for `idle`, when it is not zero), then returns; the caller closes the descriptors. Both
// must be stream sockets; they are switched to non-blocking.
void both_ways(int a, int b, Framing back = Framing::none, std::chrono::milliseconds idle = {});

}  // namespace util::relay
