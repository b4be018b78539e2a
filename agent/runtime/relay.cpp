/*
 * Carries byte streams and datagrams between the host and containers, with one blocking thread for
 * each connection. `serve` opens the listeners, and `accept_loop` gives each its own group of
 * threads, which connect the other end and copy until the relay ends. Connections to one fixed
 * address are steered by a BPF socket lookup program to a single listener, whatever their port,
 * and go on to the host's loopback. That last part is set up on its own thread, and
 * `wait_host_bound` waits on a flag that `serve` raises before starting it.
 */
#include "runtime/relay.hpp"

#include <arpa/inet.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <cerrno>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "proto/guest_abi.hpp"
#include "util/fd.hpp"
#include "util/netlink.hpp"
#include "util/relay.hpp"
#include "util/socket.hpp"
#include "util/thread.hpp"

namespace agent::runtime::relay {

using util::UniqueFd;

namespace {

// Loops because a stream socket may take only part of the bytes. MSG_NOSIGNAL turns a closed peer
// into an error return; without it SIGPIPE could end the whole agent.
bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

struct Target {
    sockaddr_in addr{};
};

bool read_header(int fd, Target& t) {
    char h[6];
    if (!util::read_exact(fd, std::span(h, 6))) return false;
    t.addr.sin_family = AF_INET;
    std::memcpy(&t.addr.sin_addr, h, 4);
    std::memcpy(&t.addr.sin_port, h + 4, 2);  // already in network order
    return true;
}

}  // namespace

// For SOCK_DGRAM the connect only fixes the peer, so success does not show that anyone listens
// there; a refusal surfaces later, as an error on the socket.
UniqueFd connect_to(const sockaddr_in& addr, int type) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    int rc;
    do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return {};
    if (type == SOCK_STREAM) {
        int one = 1;
        (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// Blocks the calling thread for the life of the connection. It owns both descriptors while the
// inner relay borrows their numbers, so they close only after both directions are finished.
void both_ways(UniqueFd host, UniqueFd local, bool framed) {
    util::relay::both_ways(host.get(), local.get(), framed ? util::relay::Framing::wrap : util::relay::Framing::none);
}

namespace {

// Each early return closes `host`, which is how the other end learns that the header was short or
// the container refused.
void tcp_relay(UniqueFd host, bool framed) {
    Target t;
    if (!read_header(host.get(), t)) return;
    UniqueFd local = connect_to(t.addr, SOCK_STREAM);
    if (!local) return;
    both_ways(std::move(host), std::move(local), framed);
}

// Records of a 2-byte big-endian length and one datagram, both ways.
void udp_relay(UniqueFd host) {
    Target t;
    if (!read_header(host.get(), t)) return;
    UniqueFd local = connect_to(t.addr, SOCK_DGRAM);
    if (!local) return;
    // The longest record is 65535 + 2 = 65537 bytes, one less than the buffer. After the parsing
    // loop `have` is therefore at most 65536, so the next read has room for at least one byte and
    // a result of 0 can only mean the end of the stream.
    std::vector<char> in(65536 + 2), out(65536 + 2);
    std::size_t have = 0;
    for (;;) {
        pollfd fds[2] = {{host.get(), POLLIN, 0}, {local.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event counts, a hang-up too: the read then returns 0 or an error and ends the
        // session.
        if (fds[0].revents != 0) {
            ssize_t r = ::read(host.get(), in.data() + have, in.size() - have);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            have += std::size_t(r);
            // One read may hold several records or part of one. With 00 03 61 62 63 00 buffered,
            // `len` is 3, three bytes are sent, the last byte moves to the front and `have`
            // becomes 1, which waits for the next read.
            for (;;) {
                if (have < 2) break;
                // The casts to uint8_t keep bytes above 7F from being sign-extended where char is
                // signed: 01 F4 gives 256 + 244 = 500.
                std::size_t len = (std::size_t(std::uint8_t(in[0])) << 8) | std::uint8_t(in[1]);
                if (have < len + 2) break;
                (void)::send(local.get(), in.data() + 2, len, MSG_NOSIGNAL);
                std::memmove(in.data(), in.data() + len + 2, have - len - 2);
                have -= len + 2;
            }
        }
        if (fds[1].revents != 0) {
            // The payload lands behind two reserved bytes, so length and datagram leave in one
            // piece. MSG_DONTWAIT matters because poll can announce a datagram that the kernel
            // then drops, and a blocked recv would stall the other direction. A result of 0 is an
            // empty datagram, sent on as a record of length 0, not an end.
            ssize_t r = ::recv(local.get(), out.data() + 2, 65535, MSG_DONTWAIT);
            if (r < 0) {
                // An ICMP refusal from a container that does not listen yet: keep the session.
                if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
                return;
            }
            out[0] = char((r >> 8) & 0xff);
            out[1] = char(r & 0xff);
            if (!send_all(host.get(), out.data(), std::size_t(r) + 2)) return;
        }
    }
}

// Relays a container's connection on a guest socket to a host service port.
void to_host(UniqueFd local, std::uint32_t port) {
    auto host = util::socket::connect(zarv_proto::guest_abi::host_port_path(port), std::chrono::seconds(5));
    if (!host) return;
    both_ways(std::move(*host), std::move(local), false);
}

// The threads of one listener: each waits in accept and serves the connection it gets itself, so
// that the kernel wakes the thread that serves and no connection is handed between threads.
struct Acceptors {
    UniqueFd listener;
    std::function<void(UniqueFd)> serve_one;
    std::string name;
    // Threads now inside accept, not those serving a connection.
    std::atomic<int> waiting{0};
};

// An accept waiting this long gives up, and its thread ends when another one waits.
constexpr timeval idle_wait{5, 0};

// Keeps a thread in accept while others serve, and lets the surplus go. One thread waits, so the
// count is 1; it gets a connection, fetch_sub returns 1 and a second thread starts. Once the first
// is back the count is 2, and whichever times out first sees 2 and ends, while the remaining one
// sees 1 and goes on. The shared pointer keeps the listener open as long as one thread is left.
void acceptor(const std::shared_ptr<Acceptors>& a) {
    for (;;) {
        a->waiting.fetch_add(1);
        auto conn = util::socket::accept(a->listener.get());
        // fetch_sub returns the count before the subtraction, so 1 means that this thread was the
        // only one waiting. Doing test and decrement in one atomic step keeps two threads from
        // both taking themselves for the last.
        bool last = a->waiting.fetch_sub(1) == 1;
        if (!conn) {
            if (conn.error().kind != util::Kind::would_block) return;
            if (!last) return;  // idle, and another thread waits
            continue;
        }
        // Nobody waits for the next connection while this one is served: a thread more. Without
        // one, this thread accepts again after its connection.
        if (last) (void)util::spawn_detached(a->name, [a] { acceptor(a); });
        a->serve_one(std::move(*conn));
    }
}

// Returns at once; the threads are detached and own the listener through the shared state. The
// receive timeout also applies to accept, which is what makes an idle thread come back with
// would_block. The listener must be a blocking socket, or the threads would not sleep in accept.
void accept_loop(const char* name, UniqueFd listener, std::function<void(UniqueFd)> serve_one) {
    (void)::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &idle_wait, sizeof idle_wait);
    auto a = std::make_shared<Acceptors>();
    a->listener = std::move(listener);
    a->serve_one = std::move(serve_one);
    a->name = name;
    (void)util::spawn_detached(name, [a] { acceptor(a); });
}

void listen_guest_port(std::uint32_t port, const char* name, std::function<void(UniqueFd)> serve_one) {
    auto l = util::socket::listen(zarv_proto::guest_abi::guest_port_path(port), {.backlog = 1024});
    if (l) accept_loop(name, std::move(*l), std::move(serve_one));
}

// The mkdir result is ignored since the folder may exist already. The port is captured by value
// because the handler outlives this call.
void listen_host_service(const char* path, std::uint32_t host_port) {
    (void)::mkdir("/run/host-services", 0755);
    auto l = util::socket::listen(path, {.backlog = 128});
    if (!l) return;
    // Containers of any user reach the host's services through a bind of this socket.
    (void)::chmod(path, 0666);
    accept_loop("zarv-host-svc", std::move(*l), [host_port](UniqueFd c) { to_host(std::move(c), host_port); });
}

// --- Containers' connections to the host -------------------------------------------------------

long bpf(int cmd, bpf_attr& attr) { return ::syscall(SYS_bpf, cmd, &attr, sizeof attr); }

bpf_insn insn(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst;
    i.src_reg = src;
    i.off = off;
    i.imm = imm;
    return i;
}

// Steers every TCP connection to the host's address, whatever its port, to `listener`: a socket
// lookup program attached to the guest's network namespace. Kept for the agent's life.
util::Result<void> steer_to(int listener, const std::array<std::uint8_t, 4>& addr) {
    // Each bpf command gets its own zeroed attribute block, as the kernel rejects a block with
    // non-zero bytes outside the fields of the command.
    bpf_attr m{};
    m.map_type = BPF_MAP_TYPE_SOCKMAP;
    m.key_size = 4;
    m.value_size = 8;
    m.max_entries = 1;
    // May close on return: the loaded program holds its own reference to the map, and the link
    // holds the program.
    UniqueFd map(int(bpf(BPF_MAP_CREATE, m)));
    if (!map) return util::fail_errno(errno, "sockmap");
    std::uint32_t key = 0;
    std::uint64_t value = std::uint64_t(listener);
    bpf_attr u{};
    u.map_fd = std::uint32_t(map.get());
    u.key = reinterpret_cast<std::uint64_t>(&key);
    u.value = reinterpret_cast<std::uint64_t>(&value);
    // The kernel takes a TCP socket into a sockmap only when it is listening or established, so
    // the caller must have called listen before this.
    if (bpf(BPF_MAP_UPDATE_ELEM, u) != 0) return util::fail_errno(errno, "sockmap update");

    std::int32_t ip;
    std::memcpy(&ip, addr.data(), 4);  // the context holds it in network order
    // Registers 6 to 9 survive helper calls while 1 to 5 do not, so the context and the found
    // socket are kept here.
    const std::uint8_t ctx = 6, sock = 7;
    // Lets everything but TCP to `ip` pass, looks up slot 0 of the map with a key built on the
    // stack, assigns that socket and releases the reference the lookup took, which the verifier
    // demands. Jump offsets count from the next instruction, and the map load fills two slots:
    // from indexes 2, 4 and 11 the offsets 16, 14 and 7 all reach index 19, the pass. Adding or
    // removing an instruction in between means changing them.
    bpf_insn prog[] = {
        insn(BPF_ALU64 | BPF_MOV | BPF_X, ctx, 1, 0, 0),
        insn(BPF_LDX | BPF_MEM | BPF_W, 2, ctx, offsetof(bpf_sk_lookup, protocol), 0),
        insn(BPF_JMP32 | BPF_JNE | BPF_K, 2, 0, 16, IPPROTO_TCP),
        insn(BPF_LDX | BPF_MEM | BPF_W, 2, ctx, offsetof(bpf_sk_lookup, local_ip4), 0),
        insn(BPF_JMP32 | BPF_JNE | BPF_K, 2, 0, 14, ip),
        insn(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0),
        insn(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4),
        insn(BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, map.get()),
        insn(0, 0, 0, 0, 0),
        insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
        insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 7, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, sock, 0, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, ctx, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, 2, sock, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0),
        insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_sk_assign),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, sock, 0, 0),
        insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_sk_release),
        insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),  // pass: let the lookup go on
        insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    static const char license[] = "GPL";
    // Receives the verifier's messages. It starts zeroed, so the error text below stays a valid
    // string even when the load fails before anything is logged.
    std::vector<char> log(65536);
    bpf_attr l{};
    l.prog_type = BPF_PROG_TYPE_SK_LOOKUP;
    l.expected_attach_type = BPF_SK_LOOKUP;
    l.insns = reinterpret_cast<std::uint64_t>(prog);
    l.insn_cnt = sizeof prog / sizeof prog[0];
    l.license = reinterpret_cast<std::uint64_t>(license);
    l.log_buf = reinterpret_cast<std::uint64_t>(log.data());
    l.log_size = std::uint32_t(log.size());
    l.log_level = 1;
    UniqueFd p(int(bpf(BPF_PROG_LOAD, l)));
    if (!p) return util::fail_errno(errno, std::string("socket lookup program: ") + log.data());
    UniqueFd ns(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!ns) return util::fail_errno(errno, "/proc/self/ns/net");
    bpf_attr k{};
    k.link_create.prog_fd = std::uint32_t(p.get());
    k.link_create.target_fd = std::uint32_t(ns.get());
    k.link_create.attach_type = BPF_SK_LOOKUP;
    // A plain int on purpose: a UniqueFd would close the link on return, and closing its last
    // descriptor detaches the program.
    int link = int(bpf(BPF_LINK_CREATE, k));
    if (link < 0) return util::fail_errno(errno, "socket lookup link");
    return {};  // the link's descriptor stays open: the steering lasts as long as the agent
}

// A container's connection to the host's address: to the host's loopback, same port.
void to_host_loopback(UniqueFd local) {
    // A steered connection keeps the address and port the container dialled, so its local port is
    // the wanted one and not the listener's own. For port 5432 the header becomes 7F 00 00 01 15
    // 38, the layout that `read_header` takes in the other direction.
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(local.get(), reinterpret_cast<sockaddr*>(&me), &len) != 0) return;
    auto host = util::socket::connect(zarv_proto::guest_abi::host_port_path(1026), std::chrono::seconds(5));
    if (!host) return;
    char h[6] = {127, 0, 0, 1, 0, 0};
    std::memcpy(h + 4, &me.sin_port, 2);
    if (!send_all(host->get(), h, 6)) return;
    both_ways(std::move(*host), std::move(local), false);
}

std::mutex host_bound_mu;
std::condition_variable host_bound_cv;
// Guarded by `host_bound_mu`. It starts false, so a wait before `serve` returns at once.
bool host_bound_pending = false;

// The order matters: the address must exist before the bind, the socket must listen before
// `steer_to` puts it in the map, and the accept threads start last. Connections steered in between
// wait in the backlog.
void serve_host_bound() {
    const std::array<std::uint8_t, 4> addr = {198, 19, 248, 254};
    util::netlink::Message msg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto& ifa = msg.fixed<ifaddrmsg>();
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = 32;
    ifa.ifa_index = ::if_nametoindex("lo");
    msg.attr(IFA_LOCAL, addr.data(), addr.size());
    msg.attr(IFA_ADDRESS, addr.data(), addr.size());
    // EEXIST counts as success: the address is already on the interface, which is all that is
    // needed.
    if (auto r = util::netlink::request(msg); !r && r.error().code != EEXIST) {
        std::fputs(("zarv-agent: containers cannot reach the host: " + r.error().text() + "\n").c_str(), stderr);
        return;
    }
    UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l) return;
    // The port stays 0, so the kernel picks a free one. No client has to know it, because the
    // lookup program ignores ports.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, addr.data(), 4);
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), 1024) != 0) return;
    if (auto r = steer_to(l.get(), addr); !r) {
        std::fputs(("zarv-agent: containers cannot reach the host: " + r.error().text() + "\n").c_str(), stderr);
        return;
    }
    accept_loop("zarv-host-bound", std::move(l), [](UniqueFd c) { to_host_loopback(std::move(c)); });
}

}  // namespace

void serve() {
    listen_guest_port(1025, "zarv-relay-1025", [](UniqueFd c) { tcp_relay(std::move(c), false); });
    listen_guest_port(1030, "zarv-relay-1030", [](UniqueFd c) { tcp_relay(std::move(c), true); });
    listen_guest_port(1029, "zarv-relay-1029", [](UniqueFd c) { udp_relay(std::move(c)); });
    listen_host_service(engine_socket, 1036);
    listen_host_service(ssh_agent_socket, 1027);
    {
        std::lock_guard lk(host_bound_mu);
        // Raised before the thread exists; set inside the thread, it could come too late for a
        // caller that waits right after `serve`.
        host_bound_pending = true;
    }
    // Runs after failure as well as success, so waiters are always released. The flag changes
    // under the mutex, so a waiter cannot miss the wake-up between its check and its sleep.
    auto done = [] {
        {
            std::lock_guard lk(host_bound_mu);
            host_bound_pending = false;
        }
        host_bound_cv.notify_all();
    };
    if (!util::spawn_detached("zarv-host-bound", [done] {
            serve_host_bound();
            done();
        })) {
        // Without a thread the setup runs here, and `serve` returns only after it.
        serve_host_bound();
        done();
    }
}

void wait_host_bound() {
    std::unique_lock lk(host_bound_mu);
    host_bound_cv.wait(lk, [] { return !host_bound_pending; });
}

}  // namespace agent::runtime::relay
