// The local domain's name server: answers for names under the domain, refusals, silence on bad queries.
#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include "net/dns.hpp"
#include "support/process.hpp"
#include "util/fd.hpp"

namespace {

namespace dns = zarv::net::dns;
using namespace testing_support;

// Writes a name in DNS wire form: a length byte before each label and a zero byte at the end.
// `web.zarv` becomes 3, `web`, 4, `zarv`, 0, and an empty name is the single zero of the root.
std::string label_name(std::string_view name) {
    std::string out;
    while (!name.empty()) {
        auto dot = name.find('.');
        auto label = name.substr(0, dot);
        out += char(label.size());
        out += label;
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    return out + '\0';
}

// A query with id 0xBEEF, RD set, one question.
std::string query(std::string_view name, std::uint16_t type = 1, std::string_view extra = {}) {
    // The last header byte counts additional records, so `extra` must be empty or hold exactly
    // one.
    std::string q = {char(0xBE), char(0xEF), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, char(extra.empty() ? 0 : 1)};
    q += label_name(name);
    // The type goes high byte first, followed by class 1, the Internet class.
    q += {char(type >> 8), char(type & 0xFF), 0, 1};
    return q + std::string(extra);
}

// The casts to unsigned matter where `char` is signed: a byte such as 0xBE would otherwise widen
// to a negative number and spoil the result.
std::uint16_t be16(const std::string& b, std::size_t at) { return std::uint16_t((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1])); }

TEST(Dns, AnswersNamesUnderTheLocalDomain) {
    // Mixed case, because names have to match whatever their case.
    std::string q = query("Web.Zarv.Internal");
    auto r = dns::answer(q);
    ASSERT_TRUE(r);
    // The one answer record takes 16 bytes: 2 for the name, 8 for type, class and lifetime, 2 for
    // the length and 4 for the address.
    ASSERT_EQ(r->size(), q.size() + 16);
    EXPECT_EQ(r->substr(0, 2), "\xBE\xEF");
    EXPECT_EQ(std::uint8_t((*r)[2]), 0x85);  // QR, AA, RD copied
    EXPECT_EQ(std::uint8_t((*r)[3]), 0);
    EXPECT_EQ(be16(*r, 4), 1);
    EXPECT_EQ(be16(*r, 6), 1);
    EXPECT_EQ(be16(*r, 10), 0);
    EXPECT_EQ(r->substr(12, q.size() - 12), q.substr(12));  // the question as it was sent, case kept
    // 0xC00C points back to offset 12, where the question's name starts. Then come type A, class
    // 1, a lifetime of 0x3C = 60 seconds, length 4 and 127.0.0.1. The explicit 16 is needed
    // because the text contains zero bytes.
    EXPECT_EQ(r->substr(q.size()), std::string("\xC0\x0C\0\x01\0\x01\0\0\0\x3C\0\x04\x7F\0\0\x01", 16));
}

// Code 5 is "refused". `webzarv.internal` gets it because the domain has to match at a label
// boundary, not just as a suffix.
TEST(Dns, OtherTypesNamesAndExtras) {
    struct Case {
        std::string query;
        std::uint8_t rcode;
        std::uint16_t answers;
    };
    // An EDNS record: root name, type 0x29 = 41 and a UDP size of 0x1000 = 4096.
    std::string edns = label_name("") + std::string("\0\x29\x10\0\0\0\0\0\0", 10);
    for (const auto& c : std::vector<Case>{
             {query("web.zarv.internal", 28), 0, 0},  // AAAA: authoritative and empty
             {query("zarv.internal"), 0, 1},
             {query("web.zarv.localhost"), 5, 0},
             {query("webzarv.internal"), 5, 0},
             {query("example.com"), 5, 0},
             {query(""), 5, 0},
             {query("a.b.zarv.internal", 1, edns), 0, 1},
         }) {
        auto r = dns::answer(c.query);
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(std::uint8_t((*r)[3]), c.rcode) << c.query;
        EXPECT_EQ(be16(*r, 6), c.answers) << c.query;
        EXPECT_EQ(be16(*r, 10), 0) << c.query;  // nothing after the question is echoed
    }
}

// Silence is the rule for all of these, including queries cut off inside the header, the name or
// the type.
TEST(Dns, MalformedQueriesGetNoReply) {
    std::string q = query("web.zarv.internal");
    // The pointer leads back to offset 12, the start of this same name, so following it would
    // never end.
    std::string pointer = q.substr(0, 12) + "\x03web\xC0\x0C" + std::string("\0\x01\0\x01", 4);
    std::string two = q;
    // Byte 5 is the low half of the question count, which now claims two.
    two[5] = 2;
    std::string reply = q;
    // The top bit marks a response; answering those could set two servers replying to each other.
    reply[2] = char(0x81);
    // 0x40 = 64 is one more than the longest label DNS allows.
    std::string long_label = q.substr(0, 12) + "\x40" + std::string(64, 'a') + std::string("\0\0\x01\0\x01", 5);
    for (const auto& bad : {pointer, two, reply, q.substr(0, 12), q.substr(0, q.size() - 1), q.substr(0, 16),
                            long_label, q.substr(0, 12) + "\x05" + "ab"})
        EXPECT_FALSE(dns::answer(bad)) << bad.size();
}

TEST(Dns, ResolverFileNamesThePort) {
    TempDir root;
    // Moves the lookup of `etc/resolver` into the temporary directory, away from the machine's
    // own.
    EnvGuard sysroot("ZARV_SYSROOT", root.path().string());
    EXPECT_FALSE(dns::installed());
    std::filesystem::create_directories(root.path() / "etc/resolver");
    auto write = [&](const std::string& text) { std::ofstream(root.path() / "etc/resolver/zarv.internal") << text; };
    write("nameserver 127.0.0.1\nport 53535\n");
    EXPECT_TRUE(dns::installed());
    // 5353 is the start of 53535, so the whole number has to match.
    write("nameserver 127.0.0.1\nport 5353\n");
    EXPECT_FALSE(dns::installed());
    // The port is right here, but a byte that is not UTF-8 makes the file not count.
    write("port 53535 \xff\n");
    EXPECT_FALSE(dns::installed());
}

// In a network namespace of its own, so no other test or engine holds the port.
TEST(Dns, ServesOnLoopbackAndReportsABusyPort) {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root";
    util::UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    // Loopback starts out down in a new namespace, and nothing could be sent over it until it is
    // brought up.
    lo.ifr_flags = IFF_UP;
    ASSERT_EQ(::ioctl(ctl.get(), SIOCSIFFLAGS, &lo), 0);

    util::UniqueFd other(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(dns::PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Takes the port first, so that starting the server must fail.
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto busy = dns::start();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, util::Kind::addr_in_use);
    // Frees the port; the start below would fail as well otherwise.
    other.reset();

    ASSERT_TRUE(dns::start());
    util::UniqueFd client(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A malformed query first: the responder stays up and answers the next one.
    for (const std::string& q : {std::string("\x01\x02\x03"), query("web.zarv.internal")})
        ASSERT_EQ(::send(client.get(), q.data(), q.size(), 0), ssize_t(q.size()));
    // Waits at most ten seconds, so a lost reply fails the test and does not hang it.
    pollfd p{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buf[512];
    ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    // A reply to the malformed query would arrive first and fail this comparison.
    EXPECT_EQ(std::string(buf, std::size_t(n)), *dns::answer(query("web.zarv.internal")));
}

}  // namespace
