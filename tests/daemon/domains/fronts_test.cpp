// The container-domain fronts on loopback inside a network namespace of this test process, with
// a route table of the test's own and a stand-in web server as the container.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/domains/domains.hpp"
#include "net/dns.hpp"
#include "net/tls.hpp"
#include "support/process.hpp"
#include "util/fd.hpp"

namespace {

using namespace zarv::daemon;
using engine::DomainTarget;
using testing_support::EnvGuard;
using testing_support::TempDir;
using util::UniqueFd;

// Every test of this program runs in a network namespace of its own, with only `lo`, so the
// fronts' ports can never meet another program's.
class OwnNetwork : public ::testing::Environment {
public:
    // unshare moves only the calling thread, but this runs before the first test, so the threads
    // and child processes started later inherit the new namespace. It needs the privilege to
    // create one, and the whole program fails here without it.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ASSERT_EQ(::ioctl(s.get(), SIOCGIFFLAGS, &ifr), 0);
        ifr.ifr_flags |= IFF_UP;
        ASSERT_EQ(::ioctl(s.get(), SIOCSIFFLAGS, &ifr), 0);
        // An address of the machine that is not loopback, as its network would reach it.
        auto added = testing_support::run({"/usr/sbin/ip", "addr", "add", "192.0.2.1/32", "dev", "lo"});
        ASSERT_EQ(added.status, 0) << added.err;
    }
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* own_network = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// With port 0 the kernel picks a free one, which getsockname then reports. On failure the result
// is an empty descriptor and *bound is left as it was.
UniqueFd listen_on(std::uint16_t port, std::uint16_t* bound) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = loopback(port);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 128) != 0) return {};
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.sin_port);
    return s;
}

// The listener is a temporary that closes at the end of its statement, so the port can be bound
// again by the time it is returned. Nothing reserves it after that.
std::uint16_t free_port() {
    std::uint16_t port = 0;
    listen_on(0, &port);
    return port;
}

// Ports for a daemon's fronts: below the kernel's ephemeral range, so that none of the daemon's own
// listeners or connections can take one first (the namespace is this test's alone).
constexpr std::uint16_t FRONT_HTTP = 20080, FRONT_HTTPS = 20443;

// Gives an empty descriptor if the connection is refused. The 60 second receive timeout turns a
// server that never answers into a failed read instead of a test that hangs.
UniqueFd dial(std::uint16_t port, const char* address = "127.0.0.1") {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Sets the port and family; the address is then replaced by the one asked for.
    auto a = loopback(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

std::string read_all(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of stream, a reset and the receive timeout all end the reading, and the caller gets
        // whatever had arrived by then.
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// A web server standing in for a container: each request gets "<name> saw Host: <host>", and
// the connection is kept open for further requests.
class Backend {
public:
    explicit Backend(std::string name) : name_(std::move(name)) {
        listener_ = listen_on(0, &port_);
        // The threads are detached and may outlive the object, so they capture copies of the
        // descriptor number and the name, not this.
        std::thread([fd = listener_.get(), name = name_] {
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                std::thread([c, name] {
                    std::string buf;
                    char chunk[4096];
                    for (;;) {
                        // Answers each complete head in the buffer before reading again, so two
                        // requests that arrive in one read both get an answer. Requests are taken
                        // to have no body: what follows a head is the next head.
                        while (auto end = domains::head_end(buf)) {
                            std::string body = name + " saw Host: " + domains::host_of(buf.substr(0, *end));
                            buf.erase(0, *end);
                            // The connection stays open, so the length is the only way for a
                            // client to see where the answer ends.
                            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                            (void)util::write_all(c, answer);
                        }
                        ssize_t n = ::read(c, chunk, sizeof chunk);
                        if (n <= 0) break;
                        buf.append(chunk, static_cast<std::size_t>(n));
                    }
                    ::close(c);
                }).detach();
            }
        }).detach();
    }
    std::uint16_t port() const { return port_; }

private:
    std::string name_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
};

// The route table: containers by name, each relayed to a stand-in server.
class Routes final : public domains::Backend {
public:
    std::optional<DomainTarget> route(std::string_view host) override {
        std::lock_guard lock(mu);
        // Cuts off a port. The comparison below is exact, so a trailing dot has to be gone before
        // the front asks this table.
        std::string h(host.substr(0, host.find(':')));
        for (auto& [name, t] : targets)
            if (h == name + "." + std::string(zarv::net::dns::LOCAL_DOMAIN)) return t;
        return std::nullopt;
    }
    util::Result<std::vector<std::uint16_t>> listening(const std::string& id) override {
        std::lock_guard lock(mu);
        // Counted before the failure is returned, so a question that fails still counts as asked.
        ++asked;
        if (listening_fails) return util::fail(util::Kind::other, "no guest");
        // An id without an entry gets an empty list, which means it listens on nothing.
        return listens[id];
    }
    util::Result<UniqueFd> relay(const DomainTarget& t, std::uint16_t port) override {
        std::lock_guard lock(mu);
        if (relay_error) return util::fail(util::Kind::other, *relay_error);
        relayed_to.push_back(port);
        auto it = servers.find(t.id);
        if (it == servers.end()) return util::fail(util::Kind::connection_refused, "nothing there");
        return dial(it->second);
    }

    void add(const std::string& name, std::uint16_t server) {
        std::lock_guard lock(mu);
        DomainTarget t;
        t.id = name + "-id";
        // A single published port settles the choice of port by itself, so a request to such a
        // container does not ask what it listens on.
        t.published = {80};
        targets[name] = t;
        servers[t.id] = server;
    }

    // Held by each method of this class, because the fronts call them from their own threads while
    // a test adds containers.
    std::mutex mu;
    // Keyed by container name, while servers and listens are keyed by id: "web" here is "web-id"
    // there.
    std::map<std::string, DomainTarget> targets;
    std::map<std::string, std::uint16_t> servers;
    std::map<std::string, std::vector<std::uint16_t>> listens;
    std::optional<std::string> relay_error;
    bool listening_fails = false;
    int asked = 0;
    std::vector<std::uint16_t> relayed_to;
};

// Each test gets a fresh home, route table and pair of fronts. The order of the members matters:
// HOME is set from the directory declared before it, and both are in place before SetUp starts the
// fronts, whose certificate authority is stored under that home.
struct Fronts : ::testing::Test {
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    // Shared, because start hands back only a port: the fronts can hold on to the table after the
    // test has let go of it.
    std::shared_ptr<Routes> routes = std::make_shared<Routes>();
    Backend web{"web"};
    std::uint16_t http = 0, https = 0;

    void SetUp() override {
        // Added before the fronts start, so the first request already finds it.
        routes->add("web", web.port());
        auto h = domains::start(routes, free_port());
        ASSERT_TRUE(h) << h.error().text();
        // The port the front reports is used from here on, not the one asked for.
        http = *h;
        auto s = domains::start_tls(routes, free_port());
        ASSERT_TRUE(s) << s.error().text();
        https = *s;
    }
    std::string ca() { return (*zarv::net::tls::dir() / "ca.pem").string(); }
    std::string name(std::string_view n) { return std::string(n) + "." + std::string(zarv::net::dns::LOCAL_DOMAIN); }

    testing_support::Exit curl(std::vector<std::string> args) {
        // A proxy named in the environment would take the requests away from the fronts, so it is
        // bypassed for all hosts. -sS hides the progress output but keeps the error text that the
        // failure messages print.
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "60", "--noproxy", "*"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing_support::run(argv);
    }
    testing_support::Exit curl_https(const std::string& host, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--cacert", ca(), "--resolve", fmt::format("{}:{}:127.0.0.1", host, https)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(fmt::format("https://{}:{}/", host, https));
        return curl(args);
    }
    // The status line and body of one raw request on the HTTP front; the client's side ends
    // after it, so that a relayed connection ends too.
    std::string raw(std::string_view request) {
        auto c = dial(http);
        EXPECT_TRUE(util::write_all(c.get(), request));
        ::shutdown(c.get(), SHUT_WR);
        return read_all(c.get());
    }
};

TEST_F(Fronts, CurlOverHttpsWithTheLocalCaReachesTheContainerNamedWeb) {
    // The first handshake creates the authority, so the CA file exists only after it: shake once.
    (void)curl_https(name("web"), {"-k"});
    // Without -k this time: status 0 therefore also means that the chain and the name were
    // verified against the CA file.
    auto r = curl_https(name("web"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("web saw Host: {}:{}", name("web"), https));
}

TEST_F(Fronts, TheServedChainCarriesTheCaNameConstraints) {
    auto shown = testing_support::run({"/usr/bin/openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", https), "-servername",
                                       name("web"), "-showcerts"},
                                      {}, "");
    std::vector<std::string> pems;
    // Collects each certificate block in the output. The 25 is the length of the end marker, so
    // the cut includes it and the next search starts behind it.
    for (std::size_t at = 0; (at = shown.out.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;) {
        auto end = shown.out.find("-----END CERTIFICATE-----", at) + 25;
        pems.push_back(shown.out.substr(at, end - at) + "\n");
        at = end;
    }
    // The certificate of the name comes first and the authority that signed it second; the checks
    // below rely on that order.
    ASSERT_EQ(pems.size(), 2u) << shown.out << shown.err;
    auto leaf = testing_support::run({"/usr/bin/openssl", "x509", "-noout", "-text"}, {}, pems[0]);
    EXPECT_NE(leaf.out.find("DNS:" + name("web")), std::string::npos) << leaf.out;
    auto authority = testing_support::run({"/usr/bin/openssl", "x509", "-noout", "-text"}, {}, pems[1]);
    // The constraints limit which names the authority can vouch for. Marked critical, they make a
    // client that does not understand them reject the chain instead of ignoring them.
    EXPECT_NE(authority.out.find("X509v3 Name Constraints: critical"), std::string::npos) << authority.out;
    EXPECT_NE(authority.out.find("DNS:" + std::string(zarv::net::dns::LOCAL_DOMAIN)), std::string::npos) << authority.out;
    EXPECT_NE(authority.out.find("DNS:" + std::string(zarv::net::dns::LOOPBACK_DOMAIN)), std::string::npos) << authority.out;
    EXPECT_NE(authority.out.find("Excluded"), std::string::npos) << authority.out;
    // And the chain verifies against the CA file as a client would.
    auto verified = testing_support::run(
        {"/usr/bin/openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", https), "-servername", name("web"), "-CAfile", ca(),
         "-verify_return_error", "-verify_hostname", name("web")},
        {}, "");
    EXPECT_NE(verified.out.find("Verify return code: 0 (ok)"), std::string::npos) << verified.out << verified.err;
}

TEST_F(Fronts, AForeignServerNameOrNoneGetsNoCertificate) {
    for (const std::string& host : std::vector<std::string>{"web.example.com", std::string(zarv::net::dns::LOCAL_DOMAIN)}) {
        // -k switches off verification, so a failure here means that the handshake itself was
        // refused, not that the certificate was not trusted. The local domain without a name in
        // front is refused too.
        auto r = curl_https(host, {"-k"});
        EXPECT_NE(r.status, 0) << host << ": " << r.out;
        EXPECT_EQ(r.out, "") << host;
    }
    // A URL with an address instead of a name sends no server name at all.
    auto bare = curl({"-k", fmt::format("https://127.0.0.1:{}/", https)});
    EXPECT_NE(bare.status, 0);
    // The front still serves a proper name afterwards.
    EXPECT_EQ(curl_https(name("web"), {"-k"}).status, 0);
}

TEST_F(Fronts, HttpsAnswers404And502) {
    // A name with a character that HTML escapes, so that the check below would also notice a list
    // of containers written in escaped form.
    routes->add("a&b", web.port());
    auto missing = curl_https(name("nothing"), {"-k", "-i"});
    // curl counts a 404 as a successful transfer, so status 0 only says that a complete answer
    // came over TLS.
    ASSERT_EQ(missing.status, 0) << missing.err;
    EXPECT_TRUE(missing.out.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing.out;
    EXPECT_NE(missing.out.find(fmt::format("<h1>No running container for {}:{}</h1>", name("nothing"), https)), std::string::npos);
    // Any local user may ask: the page names no running container.
    EXPECT_EQ(missing.out.find("a&amp;b"), std::string::npos) << missing.out;
    EXPECT_EQ(missing.out.find(name("web")), std::string::npos) << missing.out;

    // The angle brackets must come out escaped in the page, since the error text goes into the
    // answer.
    routes->relay_error = "VM is <gone>";
    auto down = curl_https(name("web"), {"-k", "-i"});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(down.out.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << down.out;
    EXPECT_TRUE(down.out.ends_with("\r\n\r\nZarv could not reach the container: VM is &lt;gone&gt;")) << down.out;
}

TEST_F(Fronts, HttpFrontReachesTheContainerAndAnswers404And502) {
    auto r = curl({"--resolve", fmt::format("{}:{}:127.0.0.1", name("web"), http), fmt::format("http://{}:{}/", name("web"), http)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("web saw Host: {}:{}", name("web"), http));

    // The page for an empty host is what a request without a Host line gets. Its size is then used
    // to compare the whole answer byte for byte.
    std::string page = domains::not_found_page("");
    EXPECT_EQ(page.find(name("web")), std::string::npos) << page;
    EXPECT_EQ(raw("GET / HTTP/1.1\r\n\r\n"), fmt::format("HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n"
                                                          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                                          page.size(), page));
    // The header's name is found in any letter case, and the client's text is escaped before it is
    // repeated in the page.
    EXPECT_NE(raw("GET / HTTP/1.1\r\nHOST: <x>&\"y\"\r\n\r\n").find("<h1>No running container for &lt;x&gt;&amp;&quot;y&quot;</h1>"),
              std::string::npos);
    routes->relay_error = "refused";
    EXPECT_TRUE(raw(fmt::format("GET / HTTP/1.1\r\nhost: {}\r\n\r\n", name("web"))).starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
}

// A name with a trailing dot is the same name, as it is for the server name of the HTTPS front.
TEST_F(Fronts, ATrailingDotInHostReachesTheContainer) {
    // One dot, two dots, and a dot in front of a port: all of them are dropped for the lookup.
    for (const std::string& host : {name("web") + ".", name("web") + "..", fmt::format("{}.:{}", name("web"), http)}) {
        auto answer = raw(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host));
        // The container still sees the Host value as the client wrote it, dots included, because
        // only the lookup uses the shortened name.
        EXPECT_TRUE(answer.ends_with("web saw Host: " + host)) << host << ": " << answer;
    }
    // Nothing is left of this name once its dot is dropped, so no container is found.
    EXPECT_TRUE(raw("GET / HTTP/1.1\r\nHost: .\r\n\r\n").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

// The fronts listen on loopback alone: from any other address of the machine nothing answers,
// not even to close the connection.
TEST_F(Fronts, OnlyLoopbackReachesTheFronts) {
    for (std::uint16_t port : {http, https}) {
        UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto a = loopback(port);
        ::inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
        int rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Saved at once, because the expectations that follow may make calls that change errno.
        int err = errno;
        EXPECT_NE(rc, 0) << port;
        // A refused connection shows that nothing is bound to that address. A front that accepted
        // and then closed would let connect succeed.
        EXPECT_EQ(err, ECONNREFUSED) << port;
    }
    // The fronts are up at this moment, so the refusals above come from the address and not from a
    // front that is down.
    EXPECT_TRUE(raw(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", name("web"))).ends_with("web saw Host: " + name("web")));
    UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(http);
    a.sin6_addr = in6addr_loopback;
    // Where ::1 accepts a connection on the port, the front has to answer there as well.
    if (::connect(v6.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) GTEST_SKIP() << "no IPv6 here";
    ASSERT_TRUE(util::write_all(v6.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(read_all(v6.get()).starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(Fronts, HeadsPast65536BytesGet431OnBothFronts) {
    // Exactly 65536 bytes without the blank line keep the head open: the blank line that follows
    // still makes a request (here one for no container).
    auto c = dial(http);
    // "GET / HTTP/1.1", its line end and "X: " are 14 + 2 + 3 = 19 bytes, so the whole piece is
    // exactly 65536.
    ASSERT_TRUE(util::write_all(c.get(), "GET / HTTP/1.1\r\nX: " + std::string(65536 - 19, 'a')));
    ASSERT_TRUE(util::write_all(c.get(), "\r\n\r\n"));
    EXPECT_TRUE(read_all(c.get()).starts_with("HTTP/1.1 404 Not Found\r\n"));

    std::string over = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/html; charset=utf-8\r\n"
                       "Content-Length: 0\r\nConnection: close\r\n\r\n";
    // One byte more and still no blank line: the answer comes without waiting for the head to end.
    EXPECT_EQ(raw(std::string(65537, 'a')), over);
    // 70000 bytes in a single header line take the head past the limit inside TLS.
    auto big = testing_support::run({"/usr/bin/curl", "-sS", "-k", "-i", "--max-time", "60", "-H", "X-Big: " + std::string(70000, 'b'),
                                     "--resolve", fmt::format("{}:{}:127.0.0.1", name("web"), https),
                                     fmt::format("https://{}:{}/", name("web"), https)});
    EXPECT_TRUE(big.out.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << big.out << big.err;
}

TEST_F(Fronts, OneConnectionStaysWithTheContainerOfItsFirstHead) {
    Backend other("other");
    routes->add("other", other.port());
    auto c = dial(http);
    ASSERT_TRUE(util::write_all(c.get(), fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", name("web"))));
    std::string got;
    char buf[4096];
    // The first answer ends with the name of its host, so once that name is seen the answer is
    // complete and the connection is settled on "web".
    while (got.find(name("web")) == std::string::npos) {
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    // The second head names the other container, but it travels as plain bytes on the connection
    // already relayed to "web", which then reports the other name in its own answer.
    ASSERT_TRUE(util::write_all(c.get(), fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", name("other"))));
    ::shutdown(c.get(), SHUT_WR);
    got += read_all(c.get());
    EXPECT_NE(got.find("web saw Host: " + name("other")), std::string::npos) << got;
    EXPECT_EQ(got.find("other saw"), std::string::npos) << got;
}

// The limit of live connections holds under a flood; a slot freed is taken again.
TEST_F(Fronts, ConnectionsPastTheLimitAreClosedAtOnce) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_GE(lim.rlim_cur, 8 * domains::MAX_CONNECTIONS);

    // Every place held by a connection relayed to the container, which keeps it open.
    std::vector<UniqueFd> held;
    const std::string request = "GET / HTTP/1.1\r\nHost: " + name("web") + "\r\n\r\n";
    // Waiting for an answer on each connection before opening the next makes sure that it has been
    // relayed and holds its place.
    for (std::size_t i = 0; i < domains::MAX_CONNECTIONS; ++i) {
        held.push_back(dial(http));
        ASSERT_TRUE(held.back());
        ASSERT_TRUE(util::write_all(held.back().get(), request));
        char buf[256];
        ASSERT_GT(::read(held.back().get(), buf, sizeof buf), 0) << i;
    }
    // An empty result means the connection was closed without a single byte, not even an error
    // page.
    EXPECT_EQ(raw("GET / HTTP/1.1\r\n\r\n"), "");
    // The HTTPS front shares the limit.
    auto refused = dial(https);
    ASSERT_TRUE(refused);
    EXPECT_EQ(read_all(refused.get()), "");

    // The front has to notice that the client is gone before the place is free, so the request
    // below is repeated until it is served.
    held.pop_back();
    EXPECT_TRUE(testing_support::eventually(
        [&] { return raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404"); }, std::chrono::seconds(60)));
}

// Half-sent request heads and TLS handshakes from one address, more than the fronts serve at once:
// the oldest of them make room, and a real request on each front is served.
TEST_F(Fronts, HalfSentHeadsFromOnePeerLeaveRoomForARealRequest) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

    std::vector<UniqueFd> slow;
    // Even numbers go to the HTTP front with a head that lacks its blank line, odd ones to the
    // HTTPS front without a byte. Six more than the limit means that they cannot all be kept.
    for (std::size_t i = 0; i < domains::MAX_CONNECTIONS + 6; ++i) {
        slow.push_back(dial(i % 2 ? https : http));
        ASSERT_TRUE(slow.back()) << i;
        // The HTTPS ones never send their handshake.
        if (i % 2 == 0) {
            ASSERT_TRUE(util::write_all(slow.back().get(), "GET / HTTP/1.1\r\nHost: " + name("web")));
        }
    }
    // Comes from the same address as the slow ones, so it is served only if one of them gives way.
    auto plain = curl({fmt::format("http://{}:{}/", name("web"), http), "--resolve",
                       fmt::format("{}:{}:127.0.0.1", name("web"), http)});
    EXPECT_EQ(plain.out, "web saw Host: " + name("web") + ":" + std::to_string(http)) << plain.err;
    auto secure = curl_https(name("web"), {"-k"});
    EXPECT_EQ(secure.out, "web saw Host: " + name("web") + ":" + std::to_string(https)) << secure.err;
    // Of the slow ones, only the newest still wait; the others were closed without an answer.
    auto closed = [&] {
        std::size_t n = 0;
        for (auto& c : slow) {
            // The front has nothing to say to these clients, so a descriptor that is ready means
            // its connection was closed. The timeout of 0 only looks and does not wait.
            pollfd p{c.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) ++n;
        }
        return n;
    };
    // At most HEADS_PER_PEER of them may still be waiting. The closing may lag behind the two
    // requests above, hence the repeated look.
    EXPECT_TRUE(testing_support::eventually([&] { return closed() >= slow.size() - domains::HEADS_PER_PEER; }))
        << closed();
    for (auto& c : slow) {
        pollfd p{c.get(), POLLIN, 0};
        char b;
        if (::poll(&p, 1, 0) == 1) {
            // End of stream or an error, but no byte of an answer.
            EXPECT_LE(::recv(c.get(), &b, 1, MSG_DONTWAIT), 0);
        }
    }
}

// CPU seconds used so far by the threads whose stat files are open.
double cpu_seconds(const std::vector<UniqueFd>& stats) {
    double total = 0;
    for (const auto& f : stats) {
        char buf[1024];
        // Reading from offset 0 gets fresh numbers out of a file that is already open. The caller
        // also measures while no new descriptor can be had, when opening the file again would
        // fail.
        ssize_t n = ::pread(f.get(), buf, sizeof buf - 1, 0);
        if (n <= 0) continue;
        buf[n] = 0;
        // utime and stime are fields 14 and 15, counted after the parenthesised name.
        std::string_view rest(std::strrchr(buf, ')') + 2);
        unsigned long ticks[2] = {};
        // The fields skipped are 3 to 13, eleven of them, which leaves utime and stime for the two
        // numbers.
        std::sscanf(std::string(rest).c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ticks[0], &ticks[1]);
        // Clock ticks become seconds: at 100 ticks a second, 30 ticks are 0.3.
        total += double(ticks[0] + ticks[1]) / double(::sysconf(_SC_CLK_TCK));
    }
    return total;
}

// Out of descriptors, an accept thread waits between attempts instead of spinning on the same
// failure, and serves the waiting connection once descriptors are free again.
TEST_F(Fronts, AcceptOutOfDescriptorsWaitsAndRecovers) {
    std::vector<UniqueFd> stats;
    // The accept threads name themselves as they begin.
    ASSERT_TRUE(testing_support::eventually([&] {
        // Each attempt starts over, so that a thread found twice is not counted twice.
        stats.clear();
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            if (testing_support::read_text(task.path() / "comm").starts_with("zarv-domains\n"))
                stats.emplace_back(::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
        return !stats.empty();
    }));
    // Created before the limit is lowered, since socket() would fail afterwards. Connecting needs
    // no further descriptor.
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    // dup returns the lowest free number. Used as the limit, it leaves no descriptor to hand out:
    // if it is 40, then 0 to 39 are allowed and all of them are taken.
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    double before = cpu_seconds(stats);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto a = loopback(http);
    // Succeeds although the front cannot accept: the kernel completes the connection and keeps it
    // in the listener's queue.
    int connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double used = cpu_seconds(stats) - before;
    // Restored before anything is asserted, so that a failure does not leave the rest of the
    // program without descriptors. That is why the result of connect is checked only afterwards.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_EQ(connected, 0);
    // A spinning thread would have used most of that second.
    EXPECT_LT(used, 0.3);
    // The same connection, made while accepting was impossible, is the one that has to be
    // answered.
    ASSERT_TRUE(util::write_all(client.get(), "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(read_all(client.get()).starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(FrontPorts, SettingsTable) {
    struct Case {
        std::optional<std::string> value;
        std::uint16_t port;
    };
    // Unset, empty, malformed and out-of-range values all give the fallback of 80: "8080x", "
    // 8080", "-1" and "65536". A leading plus sign is accepted, and "0" is kept as 0, not replaced
    // by the fallback.
    for (const Case& c : std::vector<Case>{{std::nullopt, 80},
                                           {"", 80},
                                           {"8080", 8080},
                                           {"+8080", 8080},
                                           {"8080x", 80},
                                           {"-1", 80},
                                           {" 8080", 80},
                                           {"65535", 65535},
                                           {"65536", 80},
                                           {"0", 0},
                                           {"00080", 80}}) {
        // Sets the variable for one row, or removes it where the row has no value.
        EnvGuard env("ZARV_TEST_FRONT_PORT", c.value);
        EXPECT_EQ(domains::port_setting("ZARV_TEST_FRONT_PORT", 80), c.port) << c.value.value_or("(unset)");
    }
}

TEST(FrontPorts, TakenPortIsReported) {
    std::uint16_t port = 0;
    // Held until the end of the test, so that the port stays taken while the front tries to bind
    // it.
    auto v4 = listen_on(0, &port);
    UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Limits the second socket to IPv6, so that it can share the port number with the IPv4 one.
    int one = 1;
    ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    bool v6_held = ::bind(v6.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(v6.get(), 1) == 0;
    // 127.0.0.1 holds the port for IPv4; 0.0.0.0 then cannot bind it.
    auto r = domains::start_tls(std::make_shared<Routes>(), port);
    // A failure is expected only with the port taken for both address families. If the IPv6 socket
    // could not be had, the result is not judged.
    if (!v6_held) GTEST_SKIP() << "no IPv6 here";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, util::Kind::addr_in_use);
    // The message names the variable that moves this front to another port.
    EXPECT_EQ(r.error().text(), fmt::format("port {} is taken; set ZARV_HTTPS_PORT", port));
}

TEST(FrontPages, Escape) {
    // The single quote is left as it is.
    EXPECT_EQ(domains::escape("a&<b>\"c'"), "a&amp;&lt;b&gt;&quot;c'");
    // Text that is already escaped is escaped again, so a page shows exactly what was sent.
    EXPECT_EQ(domains::escape("&lt;"), "&amp;lt;");
}

TEST(FrontPages, HostLine) {
    // The header's name must match as a whole but in any case, so neither X-Host nor hosts is
    // taken. Spaces around the value go, the port stays, lines may end in a bare newline, and a
    // head without the line gives an empty string.
    EXPECT_EQ(domains::host_of("GET / HTTP/1.1\r\nX-Host: no\r\nHoSt:  web.x:8080 \r\n\r\n"), "web.x:8080");
    EXPECT_EQ(domains::host_of("GET / HTTP/1.1\nhost:a\n\n"), "a");
    EXPECT_EQ(domains::host_of("GET / HTTP/1.1\r\nhosts: a\r\n\r\n"), "");
    EXPECT_EQ(domains::host_of("GET / HTTP/1.1\r\n\r\n"), "");
}

DomainTarget target(std::string id, std::vector<std::uint16_t> published, std::vector<std::uint16_t> exposed,
                    std::optional<std::uint16_t> label = std::nullopt) {
    DomainTarget t;
    t.id = std::move(id);
    t.published = std::move(published);
    t.exposed = std::move(exposed);
    t.http_port = label;
    return t;
}

TEST(WebPort, ChoicesTable) {
    struct Case {
        DomainTarget route;
        std::vector<std::uint16_t> listens;
        std::uint16_t port;
        bool asks;
    };
    // A label decides first, then a single published port, where {8080, 8080} counts as one;
    // neither needs a question. Otherwise the listening ports are asked for. With 5432 and 8000
    // both open, 8000 wins, but 5432 is used when it alone is open. If nothing listens, the better
    // declared port is taken, or 80 if none is declared.
    std::vector<Case> cases = {
        {target("label", {80, 8080}, {}, 3000), {}, 3000, false},
        {target("one", {8080, 8080}, {}), {}, 8080, false},
        {target("both", {}, {5432, 8000}), {5432, 8000}, 8000, true},
        {target("db", {}, {5432, 8000}), {5432}, 5432, true},
        {target("quiet", {}, {5432, 8000}), {}, 8000, true},
        {target("bare", {}, {}), {9229, 3000}, 3000, true},
        {target("nothing", {}, {}), {}, 80, true},
        {target("db-only", {}, {}), {5432, 9229}, 9229, true},
    };
    for (auto& c : cases) {
        // A fresh table makes asked start at 0. Each row has its own id, so a choice kept for one
        // container cannot answer for another.
        Routes routes;
        routes.listens[c.route.id] = c.listens;
        EXPECT_EQ(domains::web_port(routes, c.route), c.port) << c.route.id;
        EXPECT_EQ(routes.asked, c.asks ? 1 : 0) << c.route.id;
    }
    Routes failing;
    failing.listening_fails = true;
    // A question that fails is treated like an empty answer: 8000 again, as in the row "quiet".
    EXPECT_EQ(domains::web_port(failing, target("failing", {}, {5432, 8000})), 8000);
}

TEST(WebPort, CandidatesKeepPublishedFirst) {
    auto c = domains::candidates(target("x", {5432, 80, 8080}, {3000, 80, 9229, 3000}));
    // Published ports come before exposed ones. Within the published group 5432 moves behind 80
    // and 8080, and from the exposed ports the repeated 80 and 3000 are dropped.
    EXPECT_EQ(c.ports, (std::vector<std::uint16_t>{80, 8080, 5432, 3000, 9229}));
    EXPECT_FALSE(c.final);
}

TEST(WebPort, AChoiceIsKeptWithinTenSeconds) {
    Routes routes;
    auto t = target("kept", {}, {5432, 8000});
    routes.listens["kept"] = {5432};
    EXPECT_EQ(domains::web_port(routes, t), 5432);
    // Asked again, the choice would now be 8000, as the row "both" shows. Getting 5432 with one
    // question in total means that the first choice was kept.
    routes.listens["kept"] = {5432, 8000};
    EXPECT_EQ(domains::web_port(routes, t), 5432);
    EXPECT_EQ(routes.asked, 1);
}

}  // namespace

namespace {

// A real daemon in this test's network namespace, its fronts on ports of the test's choice.
TEST(FrontsDaemon, StartsBothFrontsAndLogsThem) {
    TempDir home;
    // Fixed ports, because the daemon opens sockets of its own before the fronts could take a port
    // found free.
    std::uint16_t http = FRONT_HTTP, https = FRONT_HTTPS;
    // Variables that would lead the daemon to another socket, data directory or log setting are
    // removed. The plus sign checks that the real daemon reads its port settings as the table
    // above does.
    testing_support::EnvChanges env{{"HOME", home.path().string()},   {"ZARV_SOCKET", std::nullopt},
                                    {"ZARV_DATA_DIR", std::nullopt},   {"ZARV_LOG", std::nullopt},
                                    {"ZARV_HTTP_PORT", std::to_string(http)}, {"ZARV_HTTPS_PORT", "+" + std::to_string(https)}};
    testing_support::Child daemon({testing_support::zarv_bin(), "daemon"}, env, home.path());
    auto log = home.path() / ".zarv/logs/daemon.log";
    std::string on = fmt::format("container domains on http://<name>.{}:{}", zarv::net::dns::LOOPBACK_DOMAIN, http);
    // The file may not exist yet on the first looks, so that is checked before reading. On failure
    // the message shows the log, or the daemon's error output if there is no log.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return std::filesystem::exists(log) && testing_support::read_text(log).find(on) != std::string::npos; },
        std::chrono::seconds(30)))
        << (std::filesystem::exists(log) ? testing_support::read_text(log) : daemon.err());
    std::string text = testing_support::read_text(log);
    EXPECT_NE(text.find("HTTPS for container domains"), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(https)), std::string::npos) << text;

    auto c = dial(http);
    ASSERT_TRUE(util::write_all(c.get(), "GET / HTTP/1.1\r\nHost: web.zarv.localhost\r\n\r\n"));
    std::string answer = read_all(c.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
    EXPECT_EQ(answer.find("<li>"), std::string::npos) << answer;
    // Nothing listens on the machine's other addresses.
    for (std::uint16_t port : {http, https}) EXPECT_FALSE(dial(port, "192.0.2.1")) << port;
    // -k is given, so this checks that the HTTPS front answers, not that its chain verifies.
    auto tls = testing_support::run({"/usr/bin/curl", "-sS", "-i", "--noproxy", "*", "--max-time", "60", "--cacert",
                                     (home.path() / ".zarv/tls/ca.pem").string(), "--resolve",
                                     fmt::format("web.{}:{}:127.0.0.1", zarv::net::dns::LOCAL_DOMAIN, https), "-k",
                                     fmt::format("https://web.{}:{}/", zarv::net::dns::LOCAL_DOMAIN, https)});
    EXPECT_TRUE(tls.out.starts_with("HTTP/1.1 404 Not Found\r\n")) << tls.out << tls.err;
    daemon.signal(SIGTERM);
    // Asks the daemon to end, and kills it if it has not done so after 20 seconds. The last wait
    // collects it in either case.
    if (!daemon.wait(std::chrono::seconds(20))) daemon.signal(SIGKILL);
    daemon.wait(std::chrono::seconds(10));
}

// Through a real daemon and a real container: curl over HTTPS with the local CA reaches the
// busybox web server of the container named web.
TEST(FrontsDaemon, CurlReachesARealContainerNamedWeb) {
    TempDir home, fixture;
    auto made = testing_support::run({std::string(ZARV_SOURCE_DIR) + "/tests/fixtures/busybox-image.sh", fixture.path().string()});
    ASSERT_EQ(made.status, 0) << made.err;
    std::uint16_t http = FRONT_HTTP, https = FRONT_HTTPS;
    testing_support::EnvChanges env{{"HOME", home.path().string()},   {"ZARV_SOCKET", std::nullopt},
                                    {"ZARV_DATA_DIR", std::nullopt},   {"ZARV_LOG", std::nullopt},
                                    {"ZARV_HTTP_PORT", std::to_string(http)}, {"ZARV_HTTPS_PORT", std::to_string(https)}};
    testing_support::Child daemon({testing_support::zarv_bin(), "daemon"}, env, home.path());
    auto sock = home.path() / ".zarv/run/docker.sock";
    auto docker = [&](std::vector<std::string> args) {
        // Run through env so that the client is found on the PATH. The variables below point it at
        // this daemon's socket and keep the user's own configuration and context out.
        args.insert(args.begin(), {"/usr/bin/env", "docker"});
        return testing_support::run(args, {{"DOCKER_HOST", "unix://" + sock.string()},
                                           {"DOCKER_CONFIG", (home.path() / ".docker").string()},
                                           {"DOCKER_CONTEXT", std::nullopt}},
                                    {}, std::chrono::seconds(120));
    };
    ASSERT_TRUE(testing_support::eventually([&] { return docker({"version"}).status == 0; }, std::chrono::seconds(30)));
    auto loaded = docker({"load", "-i", (fixture.path() / "busybox.tar").string()});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    // The -p 80 after the image name belongs to httpd, so no port is published and the front has
    // to find port 80 in another way.
    auto ran = docker({"run", "-d", "--name", "web", "busybox", "httpd", "-f", "-p", "80"});
    ASSERT_EQ(ran.status, 0) << ran.err;

    std::string host = fmt::format("web.{}", zarv::net::dns::LOCAL_DOMAIN);
    // One request to the container's name on either front, with the status line and headers in the
    // output. The HTTPS one verifies against the daemon's CA file.
    auto get = [&](bool tls) {
        std::vector<std::string> args = {"/usr/bin/curl", "-sS", "-i", "--noproxy", "*", "--max-time", "60", "--resolve",
                                         fmt::format("{}:{}:127.0.0.1", host, tls ? https : http)};
        if (tls) args.insert(args.end(), {"--cacert", (home.path() / ".zarv/tls/ca.pem").string()});
        args.push_back(fmt::format("{}://{}:{}/", tls ? "https" : "http", host, tls ? https : http));
        return testing_support::run(args);
    };
    // The server comes up after the container starts: poll until something other than the
    // front's own answers comes back.
    testing_support::Exit plain;
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            plain = get(false);
            // The web server may well answer 404 itself, having no index page, and that counts as
            // reaching it. The front's own 404 is told apart by the Content-Type that follows
            // directly after its status line.
            return plain.status == 0 && !plain.out.starts_with("HTTP/1.1 502") && !plain.out.starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8");
        },
        std::chrono::seconds(30)))
        << plain.out << plain.err;
    EXPECT_EQ(plain.out.find("Zarv"), std::string::npos) << plain.out;
    // The first handshake makes the authority, which a loaded machine may take a while over.
    testing_support::Exit secure;
    // Each attempt replaces secure, so the checks below look at the last one.
    EXPECT_TRUE(testing_support::eventually([&] { return (secure = get(true)).status == 0; }, std::chrono::seconds(60)))
        << secure.err;
    EXPECT_TRUE(secure.out.starts_with("HTTP/1.")) << secure.out;
    EXPECT_EQ(secure.out.find("Zarv"), std::string::npos) << secure.out;

    // A trailing dot names the same container; a name that reaches none gets a page that lists
    // no running container.
    auto dotted = testing_support::run({"/usr/bin/curl", "-sS", "-i", "--noproxy", "*", "--max-time", "60", "-H",
                                        fmt::format("Host: {}.:{}", host, http), fmt::format("http://127.0.0.1:{}/", http)});
    EXPECT_TRUE(dotted.out.starts_with("HTTP/1.") && dotted.out.find("Zarv") == std::string::npos) << dotted.out << dotted.err;
    auto other = testing_support::run({"/usr/bin/curl", "-sS", "-i", "--noproxy", "*", "--max-time", "60", "-H",
                                       fmt::format("Host: nothing.{}", zarv::net::dns::LOCAL_DOMAIN), fmt::format("http://127.0.0.1:{}/", http)});
    EXPECT_TRUE(other.out.starts_with("HTTP/1.1 404 Not Found\r\n")) << other.out;
    EXPECT_EQ(other.out.find(host), std::string::npos) << other.out;

    // A relayed connection stays open while it is quiet, as WebSockets and event streams are:
    // an echo server answers after a minute without a byte either way.
    ASSERT_EQ(docker({"run", "-d", "--name", "echo", "--label", "dev.zarv.http.port=80", "busybox", "nc", "-ll", "-p", "80", "-e",
                      "cat"})
                  .status,
              0);
    // The head is relayed like any other bytes, so the echo server sends it back before anything
    // else.
    std::string head = fmt::format("GET /stream HTTP/1.1\r\nHost: echo.{}\r\n\r\n", zarv::net::dns::LOCAL_DOMAIN);
    UniqueFd tunnel;
    std::string echoed;
    // The echo server may not be up yet. Each attempt opens a new connection and forgets what an
    // earlier one had received.
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            tunnel = dial(http);
            echoed.clear();
            if (!tunnel || !util::write_all(tunnel.get(), head)) return false;
            char buf[4096];
            while (echoed.size() < head.size()) {
                ssize_t n = ::read(tunnel.get(), buf, sizeof buf);
                if (n <= 0) return false;
                echoed.append(buf, static_cast<std::size_t>(n));
            }
            return echoed == head;
        },
        std::chrono::seconds(30)))
        << echoed;
    // The receive timeout set in dial runs only during a read, so this pause does not use it up.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ASSERT_TRUE(util::write_all(tunnel.get(), "still there?\n"));
    char buf[64];
    ssize_t n = ::read(tunnel.get(), buf, sizeof buf);
    // A failed read gives a negative count, which is turned into an empty string for the
    // comparison.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "still there?\n");

    (void)docker({"rm", "-f", "web", "echo"});
    daemon.signal(SIGTERM);
    if (!daemon.wait(std::chrono::seconds(30))) daemon.signal(SIGKILL);
    daemon.wait(std::chrono::seconds(10));
}

}  // namespace
