// UDP relaying of published ports: one guest connection to port 1029 per client, records of a
// 2-byte length and the datagram both ways.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "daemon/http/http.hpp"
#include "daemon/ports/ports.hpp"
#include "daemon/vmlink/vmlink.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::ports {

using util::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// At this limit the session whose client has been quiet longest is closed to make room for a new
// one.
constexpr std::size_t max_udp_sessions = 1024;
constexpr auto udp_idle = std::chrono::seconds(60);
// One more than 65535, the largest length two bytes can hold, so a record of any length fits.
constexpr std::size_t udp_buffer = 65536;

using detail::dup_fd;

struct ClientKey {
    sockaddr_storage addr{};
    socklen_t len = 0;
    // Compares the first len bytes alone. ClientHash covers the same bytes, as the map needs:
    // equal keys must hash alike.
    bool operator==(const ClientKey& o) const { return len == o.len && std::memcmp(&addr, &o.addr, len) == 0; }
};
struct ClientHash {
    std::size_t operator()(const ClientKey& k) const {
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&k.addr), k.len));
    }
};

}  // namespace

class UdpSession {
public:
    zarv_vmm::apple::VsockStream stream;
    UniqueFd write_fd;
    std::thread reply;
    // Shared with the reply thread, which sets it on its way out; the listener's sweep reads it to
    // find sessions whose guest side has ended.
    std::shared_ptr<std::atomic<bool>> reply_ended = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point last_activity = Clock::now();

    UdpSession() = default;
    UdpSession(UdpSession&&) = default;
    UdpSession& operator=(UdpSession&&) = default;
    ~UdpSession() { close(); }

    // The order matters. The shutdown acts on the connection itself, so it also wakes the reply
    // thread, which reads from a duplicate descriptor; without it the join could wait forever. The
    // descriptors go once the thread has ended.
    void close() {
        if (write_fd) (void)::shutdown(write_fd.get(), SHUT_RDWR);
        if (reply.joinable()) reply.join();
        write_fd.reset();
        stream = {};
    }
};

namespace {

// Runs until a read fails or the connection ends. It sends through a duplicate of the published
// socket, so the client sees the answer come from the port it wrote to.
void reply_loop(UniqueFd from, UniqueFd published, ClientKey client) {
    std::vector<char> buf(udp_buffer);
    for (;;) {
        char len[2];
        if (!util::read_exact(from.get(), std::span(len, 2))) return;
        // High byte first: 0x01 0x2c gives 256 + 44 = 300. The casts keep a byte above 0x7f from
        // turning negative.
        std::size_t n = (std::size_t(static_cast<unsigned char>(len[0])) << 8) | static_cast<unsigned char>(len[1]);
        // An empty datagram is legal: no body is read, and zero bytes are sent on.
        if (n > 0 && !util::read_exact(from.get(), std::span(buf.data(), n))) return;
        (void)::sendto(published.get(), buf.data(), n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&client.addr),
                       client.len);
    }
}

util::Result<std::unique_ptr<UdpSession>> open_udp_session(const vmlink::VmLink& link, const Ip4& target,
                                                          std::uint16_t port, int published, const ClientKey& client) {
    auto s = std::make_unique<UdpSession>();
    s->stream = ZARV_TRY(link.connector().connect(udp_relay_port));
    s->write_fd = dup_fd(s->stream.fd());
    if (!s->write_fd) return util::fail_errno(errno, "dup");
    auto h = relay_header(target, port);
    ZARV_TRY(http::write(s->write_fd.get(), std::string_view(h.data(), h.size())));
    UniqueFd rd = dup_fd(s->stream.fd()), pub = dup_fd(published);
    if (!rd || !pub) return util::fail_errno(errno, "dup");
    // Descriptors can only be moved, so shared holders carry them and keep the lambda copyable.
    auto rdp = std::make_shared<UniqueFd>(std::move(rd));
    auto pubp = std::make_shared<UniqueFd>(std::move(pub));
    s->reply = ZARV_TRY(util::spawn("zarv-udp-reply", [rdp, pubp, client, ended = s->reply_ended] {
        reply_loop(std::move(*rdp), std::move(*pubp), client);
        ended->store(true);
    }));
    return s;
}

}  // namespace

namespace detail {

void udp_listener(UniqueFd socket, UniqueFd stop, std::shared_ptr<vmlink::VmLink> link, Ip4 target,
                  std::uint16_t port) {
    std::unordered_map<ClientKey, std::unique_ptr<UdpSession>, ClientHash> sessions;
    std::vector<char> buf(udp_buffer);
    for (;;) {
        pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        // The five-second timeout brings the idle sweep round even when no datagram arrives.
        int n = ::poll(fds, 2, 5000);
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && fds[1].revents != 0) break;
        // Drains the socket until a receive fails, which expects a non-blocking socket: a receive
        // that waited would keep the stop descriptor from being looked at.
        for (;;) {
            ClientKey key;
            key.len = sizeof key.addr;
            ssize_t got = ::recvfrom(socket.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&key.addr),
                                     &key.len);
            if (got < 0) break;
            auto it = sessions.find(key);
            if (it == sessions.end()) {
                if (sessions.size() >= max_udp_sessions) {
                    auto oldest = sessions.begin();
                    for (auto i = sessions.begin(); i != sessions.end(); ++i)
                        if (i->second->last_activity < oldest->second->last_activity) oldest = i;
                    sessions.erase(oldest);
                }
                if (!link) continue;
                auto s = open_udp_session(*link, target, port, socket.get(), key);
                if (!s) continue;  // dropped; the next datagram tries again
                it = sessions.emplace(key, std::move(*s)).first;
            }
            it->second->last_activity = Clock::now();
            std::string rec;
            rec.reserve(std::size_t(got) + 2);
            rec.push_back(char((got >> 8) & 0xff));
            rec.push_back(char(got & 0xff));
            rec.append(buf.data(), std::size_t(got));
            // A failed write drops the session and this datagram; the client's next one opens a
            // new session.
            if (!http::write(it->second->write_fd.get(), std::string_view(rec.data(), rec.size()))) sessions.erase(it);
        }
        auto now = Clock::now();
        for (auto i = sessions.begin(); i != sessions.end();) {
            // Activity means datagrams from the client; replies do not extend a session.
            if (now - i->second->last_activity >= udp_idle || i->second->reply_ended->load()) i = sessions.erase(i);
            else ++i;
        }
    }
    sessions.clear();
}

}  // namespace detail

}  // namespace zarv::daemon::ports
