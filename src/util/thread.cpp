#include "util/thread.hpp"

#include <pthread.h>
#include <system_error>

namespace util {

Result<std::thread> spawn(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)] {
            if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
        });
    } catch (const std::system_error& e) {
        return fail(Error{kind_of_errno(e.code().value()), e.code().value(), e.what()});
    }
}

Result<void> spawn_detached(std::string name, std::function<void()> body) {
    auto t = ZARV_TRY(spawn(std::move(name), std::move(body)));
    t.detach();
    return {};
}

std::string thread_name() {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace util
