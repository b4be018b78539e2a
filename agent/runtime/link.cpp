#include "runtime/link.hpp"

#include <atomic>

#include "util/fd.hpp"

namespace agent::runtime::link {

namespace {
std::atomic<int> link_fd{-1};
}

std::mutex& writer_mutex() {
    static std::mutex mu;
    return mu;
}

void set_fd(int fd) { link_fd = fd; }
int fd() { return link_fd; }

util::Result<void> send(const zarv_proto::Msg& m) {
    thread_local std::string buf;
    buf.clear();
    ZARV_TRY(m.encode(buf));
    std::lock_guard lk(writer_mutex());
    int f = link_fd;
    if (f < 0) return util::fail(util::Kind::not_connected, "no host link");
    return util::write_all(f, buf);
}

util::Result<void> send_error(std::string_view text) { return send(zarv_proto::Error{.message = text}); }

}  // namespace agent::runtime::link
