/*
 * Builds route netlink requests in a fixed buffer, sends them to the kernel and takes its
 * acknowledgement as the result. Each piece of a message goes through `put`, which keeps the
 * header's length current, so a message is ready to send whenever no nest is open. The free
 * `request` opens a socket for one message; `Socket` keeps its own and numbers what it sends, to
 * tell replies apart.
 */
#include "util/netlink.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace util::netlink {

// The header must be the first thing put, since `put` writes the total length at the start of the
// buffer. NLM_F_ACK makes the kernel answer success too; without it, `request` would wait for a
// reply that never comes.
Message::Message(std::uint16_t type, std::uint16_t flags) {
    auto* h = static_cast<nlmsghdr*>(put(sizeof(nlmsghdr)));
    h->nlmsg_type = type;
    h->nlmsg_flags = std::uint16_t(flags | NLM_F_REQUEST | NLM_F_ACK);
    h->nlmsg_seq = 1;
}

void* Message::put(std::size_t n) {
    // No request made here comes near the room; going past it is a fault in the caller.
    if (len_ + NLMSG_ALIGN(n) > sizeof buf_) std::abort();
    void* at = buf_ + len_;
    len_ += NLMSG_ALIGN(n);
    reinterpret_cast<nlmsghdr*>(buf_)->nlmsg_len = std::uint32_t(len_);
    return at;
}

// The length written leaves out the padding that `put` adds: 5 bytes of data give an rta_len of 9,
// while the next attribute starts 12 bytes on.
void Message::attr(std::uint16_t type, const void* data, std::size_t n) {
    auto* a = static_cast<rtattr*>(put(RTA_LENGTH(n)));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
    if (data && n) std::memcpy(RTA_DATA(a), data, n);
}

void Message::attr(std::uint16_t type, std::string_view text) {
    std::size_t at = len_;
    attr(type, nullptr, text.size() + 1);  // the buffer starts zeroed: the NUL is there
    std::memcpy(RTA_DATA(reinterpret_cast<rtattr*>(buf_ + at)), text.data(), text.size());
}

// Puts a bare attribute header and returns its offset, which `close` needs to fill in the length.
std::size_t Message::nest(std::uint16_t type) {
    std::size_t at = len_;
    attr(type, nullptr, 0);
    return at;
}

void Message::close(std::size_t nest) {
    // Everything put since `nest` becomes its payload: opened at 32 and closed at 52, it is 20
    // long, its own header included.
    reinterpret_cast<rtattr*>(buf_ + nest)->rta_len = static_cast<unsigned short>(len_ - nest);
}

Result<void> request(const Message& m) {
    UniqueFd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!s) return fail_errno(errno, "netlink");
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.get(), m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != ssize_t(m.size()))
        return fail_errno(errno, "netlink");
    // A refusal echoes the request after its error code, and a message of at most 512 bytes fits
    // here with that.
    alignas(nlmsghdr) char reply[1024];
    for (;;) {
        ssize_t n = ::recv(s.get(), reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno, "netlink");
        for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, std::size_t(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != 1 || h->nlmsg_type != NLMSG_ERROR) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail_errno(EPROTO, "netlink");
            // The kernel sends errno values negated; 0 is the plain acknowledgement.
            int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            if (err != 0) return fail_errno(err);
            return {};
        }
    }
}

Result<Socket> Socket::open() {
    UniqueFd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!s) return fail_errno(errno, "netlink");
    // Refusals need not carry the whole request back.
    int one = 1;
    (void)::setsockopt(s.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    return Socket(std::move(s));
}

Result<void> Socket::request(Message& m) {
    auto* hdr = reinterpret_cast<nlmsghdr*>(m.data());
    // Numbers the caller's message in place, so one message can be sent again and still get a
    // fresh number.
    hdr->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do sent = ::sendto(fd_.get(), m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    // A short send sets no errno, so EMSGSIZE is reported for it.
    if (sent != ssize_t(m.size())) return fail_errno(sent < 0 ? errno : EMSGSIZE, "netlink");
    alignas(nlmsghdr) char reply[16384];
    for (;;) {
        ssize_t n = ::recv(fd_.get(), reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno, "netlink");
        for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, std::size_t(n)); h = NLMSG_NEXT(h, n)) {
            // What is left of an earlier request that failed half way is not this one's.
            if (h->nlmsg_seq != seq_ || h->nlmsg_type != NLMSG_ERROR) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail_errno(EPROTO, "netlink");
            int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            if (err != 0) return fail_errno(err);
            return {};
        }
    }
}

Result<int> Socket::link_index(std::string_view name) {
    // Asked by ioctl rather than by a request: the kernel answers it without the lock that every
    // change to the network takes, which starts side by side all wait on.
    ifreq ifr{};
    // The name must leave room for a NUL, which the zeroed `ifr` supplies after the copy.
    if (name.empty() || name.size() >= IFNAMSIZ) return fail(Kind::not_found, fmt::format("no interface {}", name));
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd_.get(), SIOCGIFINDEX, &ifr) != 0) {
        if (errno == ENODEV) return fail(Kind::not_found, fmt::format("no interface {}", name));
        return fail_errno(errno, fmt::format("interface {}", name));
    }
    return ifr.ifr_ifindex;
}

}  // namespace util::netlink
