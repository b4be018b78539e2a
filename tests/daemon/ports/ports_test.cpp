// Published ports over a real process guest: a busybox container serves HTTP and an echo, the
// host side binds loopback listeners and relays through the agent. Everything runs inside a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/ports/ports.hpp"
#include "daemon/vmlink/vmlink.hpp"
#include "guest/guest.hpp"
#include "proto/proto.hpp"
#include "support/guest_setup.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace {

namespace fs = std::filesystem;
namespace ports = zarv::daemon::ports;
namespace vl = zarv::daemon::vmlink;
namespace zp = zarv_proto;
using testing_support::eventually;
using testing_support::TempDir;
using util::UniqueFd;

using testing_support::private_network;

UniqueFd connect_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    timeval tv{120, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, std::size_t(n));
    }
}

// The body of an HTTP/1.0 GET through the published port; empty when it fails.
std::string http_get(std::uint16_t port, const std::string& path) {
    UniqueFd c = connect_loopback(port);
    if (!c) return {};
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
    if (!util::write_all(c.get(), req)) return {};
    std::string all = read_all(c.get());
    auto at = all.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : all.substr(at + 4);
}

std::string md5_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

std::uint16_t free_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Whether `ss -ltn` (or -lun) shows a listener on the port.
bool listening(std::uint16_t port, bool udp = false) {
    auto r = testing_support::run({"/usr/bin/ss", udp ? "-lunH" : "-ltnH"});
    return r.out.find(fmt::format(":{} ", port)) != std::string::npos;
}

struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::string out;
    bool ended = false;
    void on(const vl::LinkEvent& e) {
        std::lock_guard lock(mu);
        if (auto* o = std::get_if<vl::LinkEvent::Output>(&e.value)) out += o->data;
        else ended = true;
        cv.notify_all();
    }
    bool wait_for(const std::string& text) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::minutes(3), [&] { return out.find(text) != std::string::npos || ended; });
        return out.find(text) != std::string::npos;
    }
};

const std::string container_id = std::string(60, 'e') + "0080";
const std::string client_id = std::string(60, 'e') + "0081";
const ports::Ip4 container_ip{10, 89, 0, 2};
const ports::Ip4 gateway_ip{10, 89, 0, 1};

const char* script =
    "mkdir /www; echo hello > /www/index.html; "
    "dd if=/dev/urandom of=/www/big bs=1048576 count=64 2>/dev/null; "
    "echo md5=$(md5sum /www/big | cut -c1-32); "
    "httpd -p 80 -h /www; nc -ll -p 9000 -e cat & "
    "echo ready; exec sleep 1000";

class PortsRealGuest : public ::testing::Test {
protected:
    TempDir data;
    testing_support::EnvGuard data_dir{"ZARV_DATA_DIR", data.path().string()};
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<vl::VmLink> link;
    int guest_pid = 0;
    fs::path run_dir;
    std::vector<std::string> layers;
    bool started = false;

    // Whether the guest gets its NAT device; without it every connection takes the relays.
    virtual bool nat() const { return false; }
    // Whether the host may connect to containers from within the guest's network itself; without
    // it connections take the NAT device or the relays.
    virtual bool direct() const { return false; }

    // A busybox container on the test bridge at `ip`, running `script` under sh.
    zp::RunFields on_bridge(const std::string& id, const std::string& hostname, ports::Ip4 ip, std::string script) const {
        zp::RunFields f;
        f.id = id;
        f.layers = layers;
        f.argv = {"sh", "-c", std::move(script)};
        f.env = {"PATH=/bin"};
        f.hostname = hostname;
        f.net.bridge = "zbr-ports";
        f.net.ip = ip;
        f.net.gateway = gateway_ip;
        f.net.prefix = 24;
        return f;
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(private_network());
        testing_support::LoadedBusybox image;
        ASSERT_NO_FATAL_FAILURE(testing_support::load_busybox(data.path(), image));
        std::optional<zarv::guest::Guest> booted;
        {
            testing_support::EnvGuard no_nat("ZARV_NO_NAT", nat() ? std::nullopt : std::optional<std::string>("1"));
            testing_support::EnvGuard no_direct("ZARV_NO_DIRECT_PORTS",
                                                direct() ? std::nullopt : std::optional<std::string>("1"));
            ASSERT_NO_FATAL_FAILURE(testing_support::boot_with_layers(*image.store, image.layers, booted));
        }
        guest_pid = booted->vm.guest_pid();
        run_dir = booted->vm.run_dir();
        auto made = vl::VmLink::create(std::move(*booted), [ev = events](const vl::LinkEvent& e) { ev->on(e); });
        ASSERT_TRUE(made) << made.error().text();
        link = std::move(*made);

        layers = testing_support::top_first(image.layers);
        auto pid = link->run(on_bridge(container_id, "web", container_ip, script));
        ASSERT_TRUE(pid) << pid.error().text();
        started = true;
        ASSERT_TRUE(events->wait_for("ready\n")) << "container output: " << events->out;
    }

    void TearDown() override {
        if (!link) return;
        if (started) (void)link->kill(container_id, 9);
        link->shutdown();
        EXPECT_TRUE(link->wait_stopped(std::chrono::seconds(60)));
        link.reset();
        auto left = testing_support::leftovers(data.path());
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }

    std::string container_md5() {
        std::lock_guard lock(events->mu);
        auto at = events->out.find("md5=");
        return at == std::string::npos ? std::string() : events->out.substr(at + 4, 32);
    }

    ports::Forwards publish(std::vector<ports::Binding> b, ports::Ip4 target = container_ip) {
        auto f = ports::start(link, container_id, std::move(b), target);
        EXPECT_TRUE(f) << f.error().text();
        return f ? std::move(*f) : ports::Forwards{};
    }

    // Through the container's echo on `port`: everything sent comes back, and the half-close ends it.
    static void echo_round_trip(std::uint16_t port, std::size_t size, std::uint64_t seed) {
        std::string sent(size, '\0');
        std::mt19937_64 rng(seed);
        for (std::size_t i = 0; i + 8 <= sent.size(); i += 8) {
            auto v = rng();
            std::memcpy(sent.data() + i, &v, 8);
        }
        UniqueFd c = connect_loopback(port);
        ASSERT_TRUE(c);
        std::string got;
        std::thread reader([&] { got = read_all(c.get()); });
        ASSERT_TRUE(util::write_all(c.get(), sent));
        ::shutdown(c.get(), SHUT_WR);
        reader.join();
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
    }
};

TEST_F(PortsRealGuest, TcpThroughTheFramedRelayThenThePlainOne) {
    auto f = publish({{80, "tcp", "127.0.0.1", 0}});
    ASSERT_EQ(f.listeners().size(), 1u);
    std::uint16_t port = f.listeners()[0].bound_port;
    EXPECT_EQ(f.listeners()[0].address, "127.0.0.1");
    // The guest has no NAT network: the publication relays over the virtio sockets.
    EXPECT_FALSE(f.has_nat());
    EXPECT_EQ(http_get(port, "/index.html"), "hello\n");
    EXPECT_FALSE(ports::framed_relay_refused());

    // A guest without the framed port: the relay falls back to port 1025 for good.
    ASSERT_EQ(::unlink((run_dir / "vsock" / "g1030").c_str()), 0);
    EXPECT_EQ(http_get(port, "/index.html"), "hello\n");
    EXPECT_TRUE(ports::framed_relay_refused());
    EXPECT_EQ(http_get(port, "/index.html"), "hello\n");
}

TEST_F(PortsRealGuest, SixtyFourMebibytesBothWays) {
    auto f = publish({{80, "tcp", "127.0.0.1", 0}, {9000, "tcp", "127.0.0.1", 0}});
    ASSERT_EQ(f.listeners().size(), 2u);
    std::string big = http_get(f.listeners()[0].bound_port, "/big");
    EXPECT_EQ(big.size(), 64u << 20);
    EXPECT_EQ(md5_hex(big), container_md5());
    echo_round_trip(f.listeners()[1].bound_port, 64u << 20, 42);
}

TEST_F(PortsRealGuest, BusyPortIsAlreadyAllocatedAndLeavesNothing) {
    std::uint16_t port = free_port();
    UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    std::uint16_t other = free_port();
    auto f = ports::start(link, container_id, {{9000, "tcp", "127.0.0.1", other}, {80, "tcp", "", port}}, container_ip);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, util::Kind::addr_in_use);
    EXPECT_EQ(f.error().text(), fmt::format("Bind for 0.0.0.0:{} failed: port is already allocated", port));
    EXPECT_FALSE(listening(other));

    auto bad = ports::start(link, container_id, {{80, "tcp", "localhost", 0}}, container_ip);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "bad host address localhost");
}

TEST_F(PortsRealGuest, ListenersGoneWhenDroppedAlsoAfterAGuestCrash) {
    std::uint16_t port;
    {
        auto f = publish({{80, "tcp", "", 0}, {53, "udp", "127.0.0.1", 0}});
        ASSERT_EQ(f.listeners().size(), 3u);
        port = f.listeners()[0].bound_port;
        // With port 0 the IPv6 listener takes the port the system chose for IPv4.
        EXPECT_EQ(f.listeners()[1].address, "::");
        EXPECT_EQ(f.listeners()[1].bound_port, port);
        EXPECT_TRUE(listening(port));
        EXPECT_TRUE(listening(f.listeners()[2].bound_port, true));
        EXPECT_EQ(http_get(port, "/index.html"), "hello\n");
    }
    EXPECT_FALSE(listening(port));

    auto f = publish({{80, "tcp", "127.0.0.1", 0}});
    port = f.listeners()[0].bound_port;
    ASSERT_EQ(http_get(port, "/index.html"), "hello\n");
    ASSERT_EQ(::kill(guest_pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return http_get(port, "/index.html").empty(); }, std::chrono::seconds(30)));
    // The connection was taken and closed: the listener itself still stands until dropped.
    EXPECT_TRUE(listening(port));
    f = ports::Forwards{};
    EXPECT_FALSE(listening(port));
    started = false;
}

// A UDP echo in the guest's own network namespace, on the bridge's address.
class GuestUdpEcho {
public:
    GuestUdpEcho(int guest_pid, ports::Ip4 ip) {
        ::pipe2(stop_, O_CLOEXEC);
        std::mutex mu;
        std::condition_variable cv;
        bool ready = false;
        thread_ = std::thread([&, guest_pid, ip] {
            UniqueFd ns(::open(fmt::format("/proc/{}/ns/net", guest_pid).c_str(), O_RDONLY | O_CLOEXEC));
            if (ns && ::setns(ns.get(), CLONE_NEWNET) == 0) {
                fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                sockaddr_in a{};
                a.sin_family = AF_INET;
                std::memcpy(&a.sin_addr, ip.data(), 4);
                ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
                socklen_t len = sizeof a;
                ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
                port_ = ntohs(a.sin_port);
            }
            {
                std::lock_guard lk(mu);
                ready = true;
            }
            cv.notify_all();
            if (!fd_) return;
            char buf[65536];
            for (;;) {
                pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
                ::poll(p, 2, -1);
                if (p[1].revents) return;
                sockaddr_storage from{};
                socklen_t flen = sizeof from;
                ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n >= 0) ::sendto(fd_.get(), buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return ready; });
    }
    ~GuestUdpEcho() {
        if (stop_[1] >= 0) ::close(stop_[1]);
        thread_.join();
        if (stop_[0] >= 0) ::close(stop_[0]);
    }
    std::uint16_t port() const { return port_; }

private:
    std::thread thread_;
    UniqueFd fd_;
    std::uint16_t port_ = 0;
    int stop_[2] = {-1, -1};
};

TEST_F(PortsRealGuest, UdpClientsGetOnlyTheirOwnAnswers) {
    GuestUdpEcho echo(guest_pid, gateway_ip);
    ASSERT_NE(echo.port(), 0);
    auto f = publish({{echo.port(), "udp", "127.0.0.1", 0}}, gateway_ip);
    ASSERT_EQ(f.listeners().size(), 1u);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(f.listeners()[0].bound_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    UniqueFd a(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), b(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (int fd : {a.get(), b.get()}) {
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    // UDP may lose a datagram while a session opens: ask until an answer comes.
    auto ask = [](int fd, const std::string& text) -> std::string {
        for (int i = 0; i < 30; ++i) {
            ::send(fd, text.data(), text.size(), 0);
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n >= 0) return std::string(buf, std::size_t(n));
        }
        return "(no answer)";
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ask(a.get(), fmt::format("a-{}", i)), fmt::format("a-{}", i));
        EXPECT_EQ(ask(b.get(), fmt::format("b-{}", i)), fmt::format("b-{}", i));
    }
    EXPECT_EQ(ask(a.get(), ""), "");  // an empty datagram is carried too
}

// --- without a guest -------------------------------------------------------------------------

TEST(PortsLimits, LoopbackAndRemotePeersAreCountedApart) {
    std::vector<ports::TcpPermit> held;
    for (std::size_t i = 0; i < ports::max_sessions_per_peer; ++i) {
        auto p = ports::TcpPermit::admit("192.168.1.5");
        ASSERT_TRUE(p);
        held.push_back(std::move(*p));
    }
    EXPECT_FALSE(ports::TcpPermit::admit("192.168.1.5"));
    auto loop = ports::TcpPermit::admit("");
    EXPECT_TRUE(loop);
    EXPECT_TRUE(ports::TcpPermit::admit("192.168.1.6"));
    held.pop_back();
    EXPECT_TRUE(ports::TcpPermit::admit("192.168.1.5"));

    sockaddr_storage ss{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:192.168.1.5", &a6->sin6_addr);
    EXPECT_EQ(ports::remote_peer_key(ss), "192.168.1.5");
    ::inet_pton(AF_INET6, "::ffff:127.0.0.9", &a6->sin6_addr);
    EXPECT_EQ(ports::remote_peer_key(ss), "");
    ::inet_pton(AF_INET6, "::1", &a6->sin6_addr);
    EXPECT_EQ(ports::remote_peer_key(ss), "");
}

TEST(PortsLimits, AtMostTheSessionLimitInAll) {
    std::vector<ports::TcpPermit> held;
    while (auto p = ports::TcpPermit::admit("")) held.push_back(std::move(*p));
    EXPECT_EQ(held.size(), ports::max_tcp_sessions);
    EXPECT_EQ(ports::tcp_sessions(), ports::max_tcp_sessions);
    held.pop_back();
    EXPECT_TRUE(ports::TcpPermit::admit(""));
    held.clear();
    EXPECT_EQ(ports::tcp_sessions(), 0u);
}

TEST(PortsHostBound, RelaysToLoopbackAndRefusesOtherAddresses) {
    ASSERT_NO_FATAL_FAILURE(private_network());
    UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server.get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);
    std::thread answer([&] {
        UniqueFd c(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string got = read_all(c.get());  // up to the guest's half-close
        (void)util::write_all(c.get(), "got " + got);
    });

    auto guest_side = [&](ports::Ip4 ip) {
        int sp[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
        ports::serve_host_bound(zarv_vmm::apple::VsockStream(UniqueFd(sp[1])));
        UniqueFd g(sp[0]);
        auto h = ports::relay_header(ip, port);
        (void)util::write_all(g.get(), std::string_view(h.data(), h.size()));
        return g;
    };
    UniqueFd g = guest_side({127, 0, 0, 1});
    ASSERT_TRUE(util::write_all(g.get(), "ping"));
    ::shutdown(g.get(), SHUT_WR);
    EXPECT_EQ(read_all(g.get()), "got ping");
    answer.join();

    UniqueFd refused = guest_side({127, 0, 0, 2});
    EXPECT_EQ(read_all(refused.get()), "");
}

}  // namespace

namespace {

// A tiny HTTP server on the host's loopback: one fixed answer per connection.
class HostServer {
public:
    HostServer() {
        fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_.get(), 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::pipe2(stop_, O_CLOEXEC);
        thread_ = std::thread([this] {
            for (;;) {
                pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
                ::poll(p, 2, -1);
                if (p[1].revents) return;
                UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!c) continue;
                char buf[4096];
                (void)::read(c.get(), buf, sizeof buf);
                (void)util::write_all(c.get(), "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nfrom-host\n");
            }
        });
    }
    ~HostServer() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
    }
    std::uint16_t port() const { return port_; }

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

TEST_F(PortsRealGuest, ContainerReachesTheHostsLoopbackByTheHostName) {
    HostServer server;
    ASSERT_TRUE(link->listen(ports::host_bound_port, ports::serve_host_bound));
    // The name as the engine's extra hosts give it to every container.
    std::string cmd = fmt::format("echo '198.19.248.254 host.docker.internal' >> /etc/hosts; "
                                  "timeout 20 wget -q -O - http://host.docker.internal:{}/; echo rc=$?",
                                  server.port());
    auto pid = link->run(on_bridge(client_id, "client", {10, 89, 0, 3}, cmd));
    ASSERT_TRUE(pid) << pid.error().text();
    ASSERT_TRUE(events->wait_for("rc=")) << events->out;
    EXPECT_NE(events->out.find("from-host\nrc=0"), std::string::npos) << events->out;
}

// The guest with its own NAT device (the test's namespace has no other machine: it has the first
// network, the guest at 192.168.64.2).
class PortsRealGuestNat : public PortsRealGuest {
protected:
    bool nat() const override { return true; }
};

TEST_F(PortsRealGuestNat, NatFastPathCarriesTcpWithoutTheVirtioRelays) {
    std::uint16_t port;
    {
        auto f = publish({{80, "tcp", "", 0}});
        ASSERT_TRUE(f.has_nat());
        ASSERT_EQ(f.listeners().size(), 2u);
        port = f.listeners()[0].bound_port;
        // Without the relay ports only the NAT path can answer.
        ::unlink((run_dir / "vsock" / "g1030").c_str());
        ::unlink((run_dir / "vsock" / "g1025").c_str());
        EXPECT_EQ(http_get(port, "/index.html"), "hello\n");
        // One guest port per listener, the lowest free ones.
        UniqueFd direct(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(61001);
        ::inet_pton(AF_INET, "192.168.64.2", &a.sin_addr);
        EXPECT_EQ(::connect(direct.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    }
    // Dropped: the guest withdrew the publication.
    auto refused = [] {
        UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(61000);
        ::inet_pton(AF_INET, "192.168.64.2", &a.sin_addr);
        return ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    };
    EXPECT_TRUE(eventually(refused, std::chrono::seconds(30)));
    EXPECT_FALSE(listening(port));
}

namespace {

// A TCP server in the guest's network namespace that takes every connection, keeps it and
// closes it when the peer ends its input.
class GuestHolder {
public:
    GuestHolder(int guest_pid, ports::Ip4 ip) {
        ::pipe2(stop_, O_CLOEXEC);
        std::promise<std::uint16_t> bound;
        auto port = bound.get_future();
        thread_ = std::thread([this, guest_pid, ip, &bound] {
            UniqueFd ns(::open(fmt::format("/proc/{}/ns/net", guest_pid).c_str(), O_RDONLY | O_CLOEXEC));
            UniqueFd l;
            if (ns && ::setns(ns.get(), CLONE_NEWNET) == 0) l = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            std::memcpy(&a.sin_addr, ip.data(), 4);
            if (!l || ::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), 4096) != 0) {
                bound.set_value(0);
                return;
            }
            socklen_t len = sizeof a;
            ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
            bound.set_value(ntohs(a.sin_port));
            std::vector<UniqueFd> held;
            for (;;) {
                std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {l.get(), POLLIN, 0}};
                for (auto& h : held) fds.push_back({h.get(), POLLIN, 0});
                ::poll(fds.data(), fds.size(), -1);
                if (fds[0].revents) return;
                if (fds[1].revents) {
                    held.emplace_back(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
                    ++accepted_;
                    ++open_;
                }
                for (std::size_t i = 2; i < fds.size(); ++i) {
                    if (!fds[i].revents) continue;
                    char buf[256];
                    if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
                        for (auto& h : held)
                            if (h.get() == fds[i].fd) h.reset();
                        --open_;
                    }
                }
                std::erase_if(held, [](const UniqueFd& h) { return !h; });
            }
        });
        port_ = port.get();
    }
    ~GuestHolder() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
    }
    std::uint16_t port() const { return port_; }
    std::size_t accepted() const { return accepted_; }
    std::size_t open() const { return open_; }

private:
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> accepted_{0}, open_{0};
};

bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) != 1) return false;
    char c;
    return ::read(fd, &c, 1) == 0;
}

}  // namespace

TEST_F(PortsRealGuest, TheConnectionLimitHoldsUnderAFlood) {
    // About seven descriptors per relayed connection in this one process.
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 10000) GTEST_SKIP() << "needs 10,000 open files, may have " << lim.rlim_cur;
    GuestHolder holder(guest_pid, gateway_ip);
    ASSERT_NE(holder.port(), 0);
    auto f = publish({{holder.port(), "tcp", "127.0.0.1", 0}}, gateway_ip);
    ASSERT_EQ(f.listeners().size(), 1u);
    std::uint16_t port = f.listeners()[0].bound_port;

    std::vector<UniqueFd> clients;
    for (std::size_t i = 0; i < ports::max_tcp_sessions; ++i) {
        clients.push_back(connect_loopback(port));
        ASSERT_TRUE(clients.back()) << i;
    }
    ASSERT_TRUE(eventually([&] { return holder.accepted() == ports::max_tcp_sessions; }, std::chrono::minutes(2)))
        << holder.accepted();
    // Past the limit a connection is closed at once and never reaches the container.
    for (int i = 0; i < 5; ++i) {
        UniqueFd extra = connect_loopback(port);
        ASSERT_TRUE(extra);
        EXPECT_TRUE(closed_by_peer(extra.get(), std::chrono::seconds(30)));
    }
    EXPECT_EQ(holder.accepted(), ports::max_tcp_sessions);

    // One ends: room for one more.
    clients.front().reset();
    ASSERT_TRUE(eventually([&] { return ports::tcp_sessions() < ports::max_tcp_sessions; }, std::chrono::seconds(60)));
    clients.front() = connect_loopback(port);
    EXPECT_TRUE(eventually([&] { return holder.accepted() == ports::max_tcp_sessions + 1; }, std::chrono::seconds(60)));
    clients.clear();
    EXPECT_TRUE(eventually([&] { return ports::tcp_sessions() == 0; }, std::chrono::seconds(60)));
}

namespace {

// The stat files of this process's threads with the name, open.
std::vector<UniqueFd> thread_stats(const std::string& name) {
    std::vector<UniqueFd> out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec))
        if (testing_support::read_text(t.path() / "comm") == name + "\n")
            out.emplace_back(::open((t.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    return out;
}

// Clock ticks of CPU time the thread has used, read through its open stat file (so that it
// works while the process has no descriptor to spare).
long ticks(int stat_fd) {
    char buf[1024] = {};
    ssize_t n = ::pread(stat_fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return -1;
    std::string stat(buf, std::size_t(n));
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

}  // namespace

TEST(PortsListener, OutOfDescriptorsItWaitsInsteadOfSpinning) {
    ASSERT_NO_FATAL_FAILURE(private_network());
    // A host-network target and no guest: nothing but the listener is needed here.
    auto f = ports::start(nullptr, "no-guest", {{80, "tcp", "127.0.0.1", 0}}, {127, 0, 0, 1});
    ASSERT_TRUE(f) << f.error().text();
    std::uint16_t port = f->listeners()[0].bound_port;
    std::string name = fmt::format("zarv-port-{}", port);
    // The listener's thread and the one that waits in accept.
    std::vector<UniqueFd> stats;
    ASSERT_TRUE(eventually([&] { return (stats = thread_stats(name)).size() >= 2; }));
    auto all_ticks = [&] {
        long sum = 0;
        for (auto& s : stats) sum += std::max(0L, ticks(s.get()));
        return sum;
    };

    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    UniqueFd client = connect_loopback(port);
    ASSERT_TRUE(client);
    // No descriptor left for the accepted connection.
    std::vector<UniqueFd> filler;
    rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    while (true) {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd) break;
        filler.push_back(std::move(fd));
    }
    long before = all_ticks();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long after = all_ticks();
    filler.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
    long used = after - before;
    // A spinning loop burns about all of the 2 s (200 ticks); waiting costs next to nothing.
    EXPECT_LT(used, 50) << "CPU ticks of the listener's threads while out of descriptors";
    // With descriptors back, the waiting connection is taken (and closed: there is no guest).
    EXPECT_TRUE(closed_by_peer(client.get(), std::chrono::seconds(30)));
}

// The host connects to the container from within the guest's network itself, so no relay of the
// guest's is used; a connection still ends cleanly in both directions.
class PortsRealGuestDirect : public PortsRealGuest {
protected:
    bool direct() const override { return true; }
};

TEST_F(PortsRealGuestDirect, TcpFromWithinTheGuestsNetworkWithoutTheRelays) {
    auto f = publish({{80, "tcp", "127.0.0.1", 0}, {9000, "tcp", "127.0.0.1", 0}, {81, "tcp", "127.0.0.1", 0}});
    ASSERT_EQ(f.listeners().size(), 3u);
    // Without the relay ports only the direct way can answer.
    ASSERT_EQ(::unlink((run_dir / "vsock" / "g1030").c_str()), 0);
    ASSERT_EQ(::unlink((run_dir / "vsock" / "g1025").c_str()), 0);
    EXPECT_EQ(http_get(f.listeners()[0].bound_port, "/index.html"), "hello\n");
    std::string big = http_get(f.listeners()[0].bound_port, "/big");
    EXPECT_EQ(big.size(), 64u << 20);
    EXPECT_EQ(md5_hex(big), container_md5());
    echo_round_trip(f.listeners()[1].bound_port, 8u << 20, 7);

    // Nothing listens on the container's port 81: the connection is closed at once.
    UniqueFd none = connect_loopback(f.listeners()[2].bound_port);
    ASSERT_TRUE(none);
    EXPECT_TRUE(closed_by_peer(none.get(), std::chrono::seconds(30)));
}

// A field of the container's /proc/net/snmp or netstat lines ("Tcp:" or "TcpExt:"), as the CGI
// below prints them: a line of names, then a line of values.
long tcp_counter(const std::string& text, const std::string& prefix, const std::string& field) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(prefix + " ")) continue;
        std::istringstream words(line);
        rows.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    if (rows.size() != 2 || rows[0].size() != rows[1].size()) return -1;
    for (std::size_t i = 1; i < rows[0].size(); ++i)
        if (rows[0][i] == field) return std::stol(rows[1][i]);
    return -1;
}

// A server that stops accepting fills its backlog, and the SYNs that come after are dropped. Every
// connection still reaches it once it accepts again, and it sees each exactly once: the host's
// fresh attempts leave no extra connection behind.
TEST_F(PortsRealGuestDirect, AServerPastItsBacklogSeesEachConnectionOnce) {
    const ports::Ip4 ip{10, 89, 0, 5};
    auto stalled = on_bridge(client_id, "stalled", ip,
                             "mkdir -p /w/cgi-bin; echo hello > /w/index.html; "
                             "echo '#!/bin/sh' > /w/cgi-bin/tcp; "
                             "echo 'printf \"Content-Type: text/plain\\r\\n\\r\\n\"; grep Tcp: /proc/net/snmp; "
                             "grep TcpExt: /proc/net/netstat' >> /w/cgi-bin/tcp; "
                             "chmod +x /w/cgi-bin/tcp; echo stall-ready; exec httpd -f -p 80 -h /w");
    ASSERT_TRUE(link->run(stalled));
    ASSERT_TRUE(events->wait_for("stall-ready\n"));
    auto f = publish({{80, "tcp", "127.0.0.1", 0}}, ip);
    std::uint16_t port = f.listeners()[0].bound_port;
    std::string before;
    ASSERT_TRUE(eventually([&] { return !(before = http_get(port, "/cgi-bin/tcp")).empty(); }));

    // httpd listens with a backlog of 9: twice as many clients overflow it.
    ASSERT_TRUE(link->kill(client_id, SIGSTOP));
    constexpr int clients = 20;
    std::vector<std::string> got(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back([&, i] { got[i] = http_get(port, "/index.html"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(link->kill(client_id, SIGCONT));
    for (auto& t : threads) t.join();
    for (int i = 0; i < clients; ++i) EXPECT_EQ(got[i], "hello\n") << "client " << i;

    // An attempt left open instead of closed would have its SYN sent again a second later.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string after = http_get(port, "/cgi-bin/tcp");
    EXPECT_GT(tcp_counter(after, "TcpExt:", "ListenOverflows"), tcp_counter(before, "TcpExt:", "ListenOverflows"))
        << "the backlog never overflowed, so no SYN was dropped\n" << after;
    // The clients and the first look at the counters.
    EXPECT_EQ(tcp_counter(after, "Tcp:", "PassiveOpens") - tcp_counter(before, "Tcp:", "PassiveOpens"), clients + 1);
    (void)link->kill(client_id, 9);
}

// --- benchmark (disabled; scripts/bench-ports runs it beside Debian's dockerd) ----------------

namespace {

const char* bench_script =
    "mkdir -p /www/cgi-bin; echo hello > /www/index.html; "
    "printf '#!/bin/sh\\necho Content-Type: application/octet-stream\\necho\\n"
    "exec dd if=/dev/zero bs=1048576 count=1024 2>/dev/null\\n' > /www/cgi-bin/big; chmod +x /www/cgi-bin/big; "
    "httpd -p 80 -h /www; echo bench-ready; exec sleep 100000";

std::string figure(const std::string& cmd) {
    auto r = testing_support::run({"/bin/sh", "-c", cmd}, {}, {}, std::chrono::seconds(600));
    return std::string(util::trim(r.out));
}

}  // namespace

class PortsBench : public PortsRealGuest {
protected:
    // One published port of a busybox httpd, timed through curl and ab; `path` names the way it went.
    void bench(const char* path) {
        auto f = on_bridge(client_id, "bench", {10, 89, 0, 4}, bench_script);
        ASSERT_TRUE(link->run(f));
        ASSERT_TRUE(events->wait_for("bench-ready\n"));
        auto fw = publish({{80, "tcp", "127.0.0.1", 0}}, f.net.ip);
        std::uint16_t port = fw.listeners()[0].bound_port;
        std::string speed = figure(fmt::format(
            "curl -s -o /dev/null -w '%{{size_download}} %{{speed_download}}' http://127.0.0.1:{}/cgi-bin/big", port));
        std::string rate = figure(fmt::format(
            "ab -q -n 5000 -c 16 http://127.0.0.1:{}/index.html | awk '/Requests per second/ {{print $4}}'", port));
        std::printf("zarv (%s): 1 GiB download: %s bytes/s (%s); connections: %s requests/s\n", path,
                    speed.substr(speed.find(' ') + 1).c_str(), speed.c_str(), rate.c_str());
        (void)link->kill(client_id, 9);
    }
};
class PortsBenchNat : public PortsBench {
protected:
    bool nat() const override { return true; }
};

// As the engine runs it: the guest has its NAT device and the host enters the guest's network.
class PortsBenchDirect : public PortsBenchNat {
protected:
    bool direct() const override { return true; }
};

TEST_F(PortsBenchDirect, DISABLED_ThroughputAndConnectionRate) { bench("from the guest's network"); }
TEST_F(PortsBench, DISABLED_ThroughputAndConnectionRate) { bench("vsock relay"); }
TEST_F(PortsBenchNat, DISABLED_ThroughputAndConnectionRate) { bench("NAT device"); }
