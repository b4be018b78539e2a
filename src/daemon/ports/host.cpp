// Guest-to-host services: the guest's connections to the host's loopback, to the user's SSH
// agent and to the engine's own API socket.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "daemon/ports/ports.hpp"
#include "diag/log.hpp"
#include "util/command.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::ports {

using util::UniqueFd;
using zarv_vmm::apple::VsockStream;

namespace {

using detail::dup_fd;

// Carries guest connections to services on the host. Each serve function hands its stream to a
// detached thread through serve_on(), where the host end is opened: a TCP port on the loopback,
// read from a six-byte header, or a unix socket for the SSH agent and the engine's API.
// relay_both() then copies in both directions until each has ended. If the host end cannot be
// opened, the thread just returns and drops the stream.
void host_bound(VsockStream stream) {
    UniqueFd first = dup_fd(stream.fd());
    if (!first) return;
    char head[6];
    if (!util::read_exact(first.get(), std::span(head, 6))) return;
    Ip4 ip{std::uint8_t(head[0]), std::uint8_t(head[1]), std::uint8_t(head[2]), std::uint8_t(head[3])};
    // The port comes high byte first: 0x1F 0x90 gives 8080. The casts to an unsigned byte matter
    // where char is signed, as 0x90 would otherwise turn negative and spoil the upper bits.
    std::uint16_t port = std::uint16_t((std::uint8_t(head[4]) << 8) | std::uint8_t(head[5]));
    if (ip != Ip4{127, 0, 0, 1}) {
        diag::warn("refused a host-bound connection; only 127.0.0.1 is relayed",
                   {{"to", fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port)}});
        return;
    }
    UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!tcp) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do rc = ::connect(tcp.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return;
    // Small writes, common in interactive traffic, go out at once and do not wait to be merged
    // with later ones.
    int one = 1;
    (void)::setsockopt(tcp.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    detail::relay_both(std::move(tcp), std::move(first));
}

// Relays a guest connection to a unix socket.
void to_unix(VsockStream stream, const std::string& path) {
    auto sock = util::socket::connect(path);
    if (!sock) return;
    UniqueFd s = dup_fd(stream.fd());
    if (!s) return;
    detail::relay_both(std::move(*sock), std::move(s));
}

// The process's own environment comes first, then launchd's, asked for at most ten seconds. An
// empty result means no agent, and the caller then makes no connection.
std::string ssh_agent_path() {
    if (const char* v = std::getenv("SSH_AUTH_SOCK")) return v;
    auto out = util::run_output({"/bin/launchctl", "getenv", "SSH_AUTH_SOCK"}, std::chrono::seconds(10));
    if (!out) return {};
    return std::string(util::trim(util::lossy_utf8(*out)));
}

void serve_on(const char* name, VsockStream stream, void (*body)(VsockStream)) {
    // The shared pointer keeps the lambda copyable while the stream itself is moved out once, into
    // body.
    auto s = std::make_shared<VsockStream>(std::move(stream));
    (void)util::spawn_detached(name, [s, body] { body(std::move(*s)); });
}

}  // namespace

namespace detail {

// `a` is the host side (TCP or unix), `b` a duplicate of the guest stream.
void relay_both(UniqueFd a, UniqueFd b) {
    // The second thread gets descriptors of its own, so neither direction depends on when the
    // other closes its pair.
    UniqueFd a2 = dup_fd(a.get()), b2 = dup_fd(b.get());
    if (!a2 || !b2) return;
    auto down = util::spawn(util::thread_name() == "zarv-host-bound" ? "zarv-host-bound-down" : "",
                            [a2 = std::make_shared<UniqueFd>(std::move(a2)), b2 = std::make_shared<UniqueFd>(std::move(b2))] {
                                (void)copy(a2->get(), b2->get());
                                (void)::shutdown(b2->get(), SHUT_WR);
                            });
    if (!down) return;
    (void)copy(b.get(), a.get());
    (void)::shutdown(a.get(), SHUT_WR);
    // Each direction shuts down only the writing side of its target, so one may end while the
    // other still carries data. Joining keeps this call, and the caller's stream, alive until both
    // are done.
    down->join();
}

}  // namespace detail

void serve_host_bound(VsockStream stream) { serve_on("zarv-host-bound", std::move(stream), host_bound); }

void serve_ssh_agent(VsockStream stream) {
    serve_on("zarv-ssh-agent", std::move(stream), [](VsockStream s) {
        std::string path = ssh_agent_path();
        if (!path.empty()) to_unix(std::move(s), path);
    });
}

void serve_engine_api(VsockStream stream) {
    serve_on("zarv-engine-api", std::move(stream), [](VsockStream s) {
        auto path = paths::socket_path();
        if (path) to_unix(std::move(s), path->string());
    });
}

}  // namespace zarv::daemon::ports
