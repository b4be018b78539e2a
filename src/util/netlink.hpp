// Route netlink requests: what the `ip` tool would do, without a process for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/fd.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "util/error.hpp"

namespace util::netlink {

// One request: the header, then the message's fixed part and its attributes as they are put.
// Nested attributes are opened with `nest` and closed with `close`. Room for 512 bytes, far more
// than any request made here needs.
class Message {
public:
    Message(std::uint16_t type, std::uint16_t flags);

    // The message's fixed part (ifinfomsg, ifaddrmsg, …), zeroed, to fill in.
    template <class T>
    T& fixed() {
        return *static_cast<T*>(put(sizeof(T)));
    }
    void attr(std::uint16_t type, const void* data, std::size_t n);
    void attr(std::uint16_t type, std::string_view text);  // with its terminating NUL
    template <class T>
    void attr_value(std::uint16_t type, const T& value) {
        attr(type, &value, sizeof value);
    }
    std::size_t nest(std::uint16_t type);
    void close(std::size_t nest);

    const char* data() const { return buf_; }
    char* data() { return buf_; }
    std::size_t size() const { return len_; }

private:
    void* put(std::size_t n);

    alignas(nlmsghdr) char buf_[512] = {};
    std::size_t len_ = 0;
};

// Sends `m` and waits for the kernel's answer; a refusal is a system error with its errno.
Result<void> request(const Message& m);

// One route netlink socket for many requests, each answered before the next is sent. It acts in
// the network namespace of the thread that opened it, wherever it is used from.
class Socket {
public:
    static Result<Socket> open();

    Result<void> request(Message& m);
    // The index of interface `name`; not_found when there is none.
    Result<int> link_index(std::string_view name);

private:
    explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
    std::uint32_t seq_ = 0;
};

}  // namespace util::netlink
