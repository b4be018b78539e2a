#include "net/dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "platform/sysroot.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::net::dns {

namespace {

constexpr std::size_t HEADER = 12;

// Reads two bytes in network order; the caller must have checked that at + 1 is inside b.
std::uint16_t be16(std::string_view b, std::size_t at) {
    return std::uint16_t((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}

bool under_local_domain(std::string_view name) {
    if (name == LOCAL_DOMAIN) return true;
    // The dot test keeps "xzarv.internal" out while "web.zarv.internal" passes.
    return name.size() > LOCAL_DOMAIN.size() && name.ends_with(LOCAL_DOMAIN) &&
           name[name.size() - LOCAL_DOMAIN.size() - 1] == '.';
}

[[noreturn]] void serve(util::UniqueFd sock) {
    char buf[512];
    for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        if (from.ss_family != AF_INET && from.ss_family != AF_INET6) continue;
        auto reply = answer(std::string_view(buf, std::size_t(n)));
        if (reply) ::sendto(sock.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace

std::optional<std::string> answer(std::string_view q) {
    // A header and at least one name byte, so the first q[at] below is in range.
    if (q.size() < HEADER + 1) return std::nullopt;
    // The top bit marks a response; answering those could make two servers reply to each other
    // endlessly.
    if (std::uint8_t(q[2]) & 0x80) return std::nullopt;
    if (be16(q, 4) != 1) return std::nullopt;

    std::string name;
    std::size_t at = HEADER;
    for (;;) {
        std::size_t len = std::uint8_t(q[at]);
        if (len == 0) break;
        // Labels hold at most 63 bytes; larger values are compression pointers or reserved forms,
        // which are not followed.
        if (len > 63) return std::nullopt;
        if (at + 1 + len > q.size()) return std::nullopt;
        if (at != HEADER) name += '.';
        name += util::ascii_lower(util::lossy_utf8(q.substr(at + 1, len)));
        at += 1 + len;
        // Keeps the next length byte in range when the name has no closing zero.
        if (at >= q.size()) return std::nullopt;
    }
    std::size_t question_end = at + 1 + 4;  // the zero byte, QTYPE, QCLASS
    if (question_end > q.size()) return std::nullopt;
    std::uint16_t qtype = be16(q, at + 1);

    bool ours = under_local_domain(name);
    // Only type 1 (A) gets a record. An AAAA query for one of our names gets success with no
    // answers, which says that the name exists without that type.
    bool with_answer = ours && qtype == 1;
    std::string r;
    r.reserve(question_end + 16);
    r.append(q.substr(0, 2));
    // 0x84 marks an authoritative response, and the low bit copies the query's recursion-desired
    // flag.
    r += char(0x84 | (std::uint8_t(q[2]) & 0x01));
    // Code 5 is "refused".
    r += char(ours ? 0 : 5);
    // One question, one or no answer, and no further records, even if the query carried some.
    r.append({0, 1, 0, char(with_answer ? 1 : 0), 0, 0, 0, 0});
    r.append(q.substr(HEADER, question_end - HEADER));
    if (with_answer) {
        // 0xC00C points back to the name at offset 12, right after the header. Then come type A,
        // class IN, 60 seconds (0x3C) to live, and the 4 address bytes.
        static constexpr char rr[] = {char(0xC0), 0x0C, 0, 1, 0, 1, 0, 0, 0, 0x3C, 0, 4, 0x7F, 0, 0, 1};
        r.append(rr, sizeof rr);
    }
    return r;
}

util::Result<void> start() {
    util::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return util::fail_errno(errno, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return util::fail_errno(errno, fmt::format("bind 127.0.0.1:{}", PORT));
    // The shared pointer keeps the lambda copyable although it carries the socket; serve takes the
    // socket out when the thread runs.
    auto shared = std::make_shared<util::UniqueFd>(std::move(sock));
    return util::spawn_detached("zarv-dns", [shared] { serve(std::move(*shared)); });
}

bool installed() {
    auto path = platform::system_path("/etc/resolver") / std::string(LOCAL_DOMAIN);
    auto text = util::read_file(path.string(), 64 * 1024);
    if (!text || !util::valid_utf8(*text)) return false;
    return text->find(fmt::format("port {}", PORT)) != std::string::npos;
}

}  // namespace zarv::net::dns
