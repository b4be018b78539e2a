/*
 * Answers DNS queries at each bridge's gateway address from the containers' names, and passes
 * others on to the guest's name servers. add, hosts, remove and remove_bridge change one shared
 * State under its mutex, while a single thread in serve_loop polls the bridges' sockets. Each
 * packet goes to reply, which asks find_name through a callback; when that knows nothing, a
 * short-lived thread runs forward. The first add makes the wake pipe and starts the serving
 * thread. Sockets in use are retired rather than closed, and the serving thread closes them once
 * woken.
 */
#include "runtime/dns.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/thread.hpp"

namespace agent::runtime::dns {

namespace {

using zarv_proto::Ip4;
using util::UniqueFd;

// Six 16-bit fields: id, flags, then the counts of questions, answers, authority and additional
// records, at offsets 0, 2, 4, 6, 8 and 10.
constexpr std::size_t header_size = 12;
constexpr std::uint16_t type_a = 1, type_any = 255, class_in = 1;
constexpr std::uint32_t ttl = 600;
// Forwarded queries in flight; each waits up to 2 s per upstream server.
constexpr unsigned max_forwards = 16;

// The caller makes sure that at + 1 is inside `b`. The casts keep bytes above 0x7f from turning
// negative, so 0x81 0x80 reads as 0x8180.
std::uint16_t get16(std::string_view b, std::size_t at) {
    return std::uint16_t((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}
void put16(std::string& b, std::uint16_t v) {
    b += char(v >> 8);
    b += char(v & 0xff);
}
void set16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = char(v >> 8);
    b[at + 1] = char(v & 0xff);
}

struct Question {
    std::string name;     // lower case, dots between labels, no final dot
    std::size_t end = 0;  // offset after the question's type and class
    std::uint16_t type = 0, klass = 0;
};

// The single question of a plain query; nullopt for anything else.
std::optional<Question> question(std::string_view q) {
    if (q.size() < header_size) return std::nullopt;
    std::uint16_t flags = get16(q, 2);
    // The top bit marks a reply and the next four are the opcode: 0x0100, a plain query that wants
    // recursion, has neither set.
    bool is_reply = flags & 0x8000;
    unsigned opcode = (flags >> 11) & 0xf;
    if (is_reply || opcode != 0 || get16(q, 4) != 1) return std::nullopt;
    Question out;
    std::size_t at = header_size;
    // Each label is a length byte and that many characters, ended by a length of 0: 3 "Web" 2 "db"
    // 0 becomes "web.db". A length is checked against the packet before its characters are read.
    for (;;) {
        if (at >= q.size()) return std::nullopt;
        std::size_t len = std::uint8_t(q[at++]);
        if (len == 0) break;
        if (len > 63 || at + len > q.size()) return std::nullopt;  // compression has no place here
        if (!out.name.empty()) out.name += '.';
        // Lower case here and in lower_name, so that find_name can compare names with plain
        // equality.
        for (char c : q.substr(at, len)) out.name += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        at += len;
    }
    if (at + 4 > q.size()) return std::nullopt;
    out.type = get16(q, at);
    out.klass = get16(q, at + 2);
    out.end = at + 4;
    return out;
}

// A reply's header and the question, answers to follow.
std::string reply_head(std::string_view q, std::size_t question_end, int rcode, std::uint16_t answers, bool authoritative) {
    // The id and the question go back as they came. What follows the question in the query is
    // dropped, which is why the last two counts are set to 0 below.
    std::string r(q.substr(0, question_end));
    std::uint16_t flags = get16(q, 2);
    // Reply and recursion available are set, recursion desired is copied from the query: flags
    // 0x0100 with an authoritative answer and code 0 give 0x8580.
    std::uint16_t out = std::uint16_t(0x8000 | (flags & 0x0100) | 0x0080 | (authoritative ? 0x0400 : 0) | (rcode & 0xf));
    set16(r, 2, out);
    set16(r, 6, answers);
    set16(r, 8, 0);
    set16(r, 10, 0);
    return r;
}

// The responders: one socket per bridge, all served by one thread.
struct Bridge {
    Ip4 gateway{};
    UniqueFd sock;
    // The value is that interface's lower-case names and its address; adding the same pair again
    // replaces it.
    std::map<std::pair<std::string, std::string>, std::pair<std::vector<std::string>, Ip4>> names;  // (id, ifname)
};

struct State {
    // Held while the state is changed, while serve_loop collects its sockets, and during a lookup.
    // It is not held while polling, sending or forwarding.
    std::mutex mu;
    std::map<std::string, Bridge> bridges;
    // Each container's host-file names with IPv4 addresses, answered to that container only.
    std::map<std::string, std::vector<std::pair<std::string, Ip4>>> hosts;
    std::vector<UniqueFd> retired;  // closed by the serving thread, which may be polling them
    UniqueFd wake_r, wake_w;
    bool serving = false;
};
State& state() {
    // Not deleted on purpose: detached threads may still use it while the process exits.
    static State* s = new State;
    return *s;
}

void wake(State& s) {
    // The pipe does not block. When it is full the byte is lost, but those already in it wake the
    // loop just as well.
    if (s.wake_w) (void)!::write(s.wake_w.get(), "x", 1);
}

// Read again for each forwarded query, so a changed file counts at once. inet_pton accepts IPv4
// addresses only, so lines with other servers are passed over; the rest keep the file's order.
std::vector<std::string> upstreams() {
    std::vector<std::string> out;
    auto text = util::read_file("/etc/resolv.conf", 1 << 16);
    if (!text) return out;
    std::string_view t = *text;
    while (!t.empty()) {
        auto nl = t.find('\n');
        std::string_view line = t.substr(0, nl);
        if (line.starts_with("nameserver")) {
            line.remove_prefix(10);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
            in_addr a{};
            if (::inet_pton(AF_INET, std::string(line).c_str(), &a) == 1) out.emplace_back(line);
        }
        if (nl == std::string_view::npos) break;
        t.remove_prefix(nl + 1);
    }
    return out;
}

// Asks the guest's own name servers; the reply as it came, or a server failure.
std::string forward(const std::string& query) {
    // Servers are tried in turn, not together: with three silent ones the sender waits about 6 s
    // for its failure.
    for (const auto& server : upstreams()) {
        UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s) break;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
        // On a datagram socket this sends nothing; it limits what recv accepts to datagrams from
        // this server.
        if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) continue;
        if (::send(s.get(), query.data(), query.size(), 0) < 0) continue;
        pollfd p{s.get(), POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) continue;
        std::string buf(4096, '\0');
        ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
        // A reply that is too short or carries another id is not used, and the next server is
        // asked.
        if (n >= ssize_t(header_size) && buf.compare(0, 2, query, 0, 2) == 0) return buf.substr(0, std::size_t(n));
    }
    return failure(query, 2);
}

// Brings given names to the form question produces: "Web." becomes "web". A name of dots alone
// comes out empty, and the callers leave it out.
std::string lower_name(std::string n) {
    for (auto& c : n)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    while (!n.empty() && n.back() == '.') n.pop_back();
    return n;
}

// What `name` is for the container that asks from `from` on `bridge`: a name of its host file,
// else a name on one of the networks it is on; a sender that is no known container gets the
// names of this bridge only.
std::optional<Ip4> find_name(State& s, const std::string& bridge, const Ip4& from, const std::string& name) {
    // The caller holds the state's mutex, as this walks the shared maps.
    auto here = s.bridges.find(bridge);
    if (here == s.bridges.end()) return std::nullopt;
    // The sender's address is the only sign of who asks, matched against the interfaces on the
    // bridge the query came in on.
    std::string asker;
    for (const auto& [key, entry] : here->second.names)
        if (entry.second == from) asker = key.first;
    if (!asker.empty())
        if (auto h = s.hosts.find(asker); h != s.hosts.end())
            for (const auto& [n, ip] : h->second)
                if (n == name) return ip;
    auto on_bridge = [&](const Bridge& b) -> std::optional<Ip4> {
        for (const auto& [key, entry] : b.names)
            for (const auto& n : entry.first)
                if (n == name) return entry.second;
        return std::nullopt;
    };
    if (asker.empty()) return on_bridge(here->second);
    // Bridges are walked in the order of their names, so when "web" exists on two of the asker's
    // networks, br-a answers before br-b.
    for (const auto& [bname, b] : s.bridges) {
        bool member = std::ranges::any_of(b.names, [&](const auto& e) { return e.first.first == asker; });
        if (member)
            if (auto ip = on_bridge(b)) return ip;
    }
    return std::nullopt;
}

// Runs on the serving thread, so it must not wait: known names are answered here, and slow work
// moves to another thread.
void serve_packet(int fd, const std::string& bridge, std::string packet, sockaddr_in from) {
    Ip4 sender{};
    std::memcpy(sender.data(), &from.sin_addr, 4);
    auto lookup = [&](const std::string& name) -> std::optional<Ip4> {
        // Locked for the lookup alone; the address comes back by value, so building and sending
        // the reply need no lock.
        std::lock_guard lk(state().mu);
        return find_name(state(), bridge, sender, name);
    };
    auto r = reply(packet, lookup);
    auto send_back = [fd, from](const std::string& bytes) {
        (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    };
    if (r) {
        if (!r->empty()) send_back(*r);
        return;
    }
    // Other names go to the guest's servers, off this thread: they may take a while to answer.
    // At most `max_forwards` at once; past that a query is dropped, and its sender asks again.
    static std::atomic<unsigned> forwarding{0};
    // fetch_add gives the count before this query: the 16th in flight sees 15 and goes on, the
    // 17th sees 16 and takes its step back. Each later way out has to lower the count once too.
    if (forwarding.fetch_add(1) >= max_forwards) {
        forwarding.fetch_sub(1);
        return;
    }
    // The thread needs a descriptor of its own, because the bridge's may be closed before the
    // answer arrives. The copy is the same socket, so the answer still comes from the gateway's
    // port 53, where the client sent its query.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
        forwarding.fetch_sub(1);
        return;
    }
    auto spawned = util::spawn_detached("zarv-dns-fwd", [dup, packet = std::move(packet), from] {
        std::string answer = forward(packet);
        (void)::sendto(dup, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        ::close(dup);
        forwarding.fetch_sub(1);
    });
    // The thread never ran, so its cleanup is done here instead.
    if (!spawned) {
        ::close(dup);
        forwarding.fetch_sub(1);
    }
}

void serve_loop() {
    State& s = state();
    std::string buf(4096, '\0');
    for (;;) {
        // Built anew each turn, with names[i] the bridge of fds[i]. Slot 0 is the wake pipe, and
        // its empty name only keeps the two lists in step.
        std::vector<pollfd> fds;
        std::vector<std::string> names;
        {
            std::lock_guard lk(s.mu);
            // This thread does the polling, so no poll is running now. Closed elsewhere, a number
            // could be reused for another file while poll still watched it.
            s.retired.clear();
            fds.push_back({s.wake_r.get(), POLLIN, 0});
            names.emplace_back();
            for (const auto& [name, b] : s.bridges) {
                fds.push_back({b.sock.get(), POLLIN, 0});
                names.push_back(name);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            // Takes several wake-ups at once. If more than 64 bytes wait, the next poll returns at
            // once and reads on.
            char drain[64];
            (void)!::read(s.wake_r.get(), drain, sizeof drain);
            continue;  // the set may have changed: nothing else is read from the old one
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // One datagram per ready socket and turn, so a busy bridge does not hold up the
            // others. MSG_DONTWAIT covers the case where poll reported a datagram that the kernel
            // has since discarded.
            ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            serve_packet(fds[i].fd, names[i], buf.substr(0, std::size_t(n)), from);
        }
    }
}

// Bound to the gateway's address rather than to all, so each bridge can have its own socket on
// port 53. After a failure add still keeps the bridge's names, and the next add on that bridge
// tries again.
UniqueFd listen_on(const Ip4& gateway) {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return s;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    std::memcpy(&at.sin_addr, gateway.data(), 4);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        std::fputs(fmt::format("zarv-agent: no DNS responder on {}.{}.{}.{}: {}\n", gateway[0], gateway[1], gateway[2],
                               gateway[3], std::strerror(errno))
                       .c_str(),
                   stderr);
        return UniqueFd();
    }
    return s;
}

}  // namespace

// Also answers packets whose question cannot be read: then just the 12-byte header goes back, with
// a question count of 0. A query too short to hold a header gives an empty string.
std::string failure(std::string_view query, int rcode) {
    if (query.size() < header_size) return {};
    auto q = question(query);
    std::string r = reply_head(query, q ? q->end : header_size, rcode, 0, false);
    if (!q) set16(r, 4, 0);  // no question that could be echoed
    return r;
}

// Has three outcomes: bytes to send, an empty string for a packet that gets no answer at all, and
// nullopt for a question that has to be forwarded.
std::optional<std::string> reply(std::string_view query, const Lookup& lookup) {
    if (query.size() < header_size) return std::string();
    std::uint16_t flags = get16(query, 2);
    if (flags & 0x8000) return std::string();  // a reply: answering it could start a loop
    // Code 4 means not implemented, and code 1 below a malformed query.
    if (((flags >> 11) & 0xf) != 0) return failure(query, 4);
    auto q = question(query);
    if (!q) return failure(query, 1);
    // A class other than internet skips the lookup and so is forwarded.
    auto ip = q->klass == class_in ? lookup(q->name) : std::nullopt;
    if (!ip) return std::nullopt;
    // Reached for known names only, so an IPv6 query (type 28) for a container is settled here and
    // does not go to servers that may not know the name.
    bool wants_a = q->type == type_a || q->type == type_any;
    // A known name with no record of the asked type: no error, no answer.
    std::string r = reply_head(query, q->end, 0, wants_a ? 1 : 0, true);
    if (wants_a) {
        // A compression pointer: the two top bits mark it and the rest is an offset, so 0xC00C
        // points at byte 12, right after the header.
        put16(r, 0xC000 | header_size);  // the question's name
        put16(r, type_a);
        put16(r, class_in);
        // The lifetime takes 32 bits, high half first: 600 is written as 0 and 0x0258. The length
        // 4 and the address complete a 16-byte record.
        put16(r, std::uint16_t(ttl >> 16));
        put16(r, std::uint16_t(ttl & 0xffff));
        put16(r, 4);
        r.append(reinterpret_cast<const char*>(ip->data()), 4);
    }
    return r;
}

void add(const std::string& bridge, const Ip4& gateway, const std::string& id, const std::string& ifname,
         const std::vector<std::string>& names, const Ip4& ip) {
    // An all-zero gateway would bind to every address of the guest, and an all-zero `ip` is no
    // usable answer.
    if (bridge.empty() || gateway == Ip4{} || ip == Ip4{}) return;
    std::vector<std::string> lower;
    for (const auto& n : names)
        if (auto l = lower_name(n); !l.empty()) lower.push_back(std::move(l));
    State& s = state();
    std::lock_guard lk(s.mu);
    // Made before the thread starts, since serve_loop polls the read end from its first turn.
    if (!s.wake_r) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
        s.wake_r = UniqueFd(p[0]);
        s.wake_w = UniqueFd(p[1]);
    }
    auto& b = s.bridges[bridge];
    // An unchanged gateway keeps its socket. A new one is opened when the address changed or when
    // an earlier bind failed.
    if (!b.sock || b.gateway != gateway) {
        if (b.sock) s.retired.push_back(std::move(b.sock));
        b.gateway = gateway;
        b.sock = listen_on(gateway);
    }
    // Stored even when no names are left, because find_name also uses the entry to tell which
    // container an address belongs to.
    b.names[{id, ifname}] = {std::move(lower), ip};
    // Stays false when the thread could not be started, so that the next add tries again.
    if (!s.serving) s.serving = bool(util::spawn_detached("zarv-dns", serve_loop));
    wake(s);
}

void hosts(const std::string& id, const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, Ip4>> known;
    for (const auto& line : lines) {
        // "address<TAB>name name ...", as in a hosts file.
        std::size_t end = line.find_first_of(" \t");
        if (end == std::string::npos) continue;
        in_addr a{};
        // Lines with an IPv6 address are left out, as only IPv4 answers are given.
        if (::inet_pton(AF_INET, line.substr(0, end).c_str(), &a) != 1) continue;
        Ip4 ip{};
        std::memcpy(ip.data(), &a, 4);
        std::size_t at = end;
        while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
            std::size_t stop = line.find_first_of(" \t", at);
            if (auto n = lower_name(line.substr(at, stop - at)); !n.empty()) known.emplace_back(std::move(n), ip);
            at = stop;
        }
    }
    State& s = state();
    std::lock_guard lk(s.mu);
    // The container's whole list is replaced, and one with no usable line drops its entry.
    if (known.empty()) s.hosts.erase(id);
    else s.hosts[id] = std::move(known);
}

void remove(const std::string& id, const std::string& ifname) {
    State& s = state();
    std::lock_guard lk(s.mu);
    // An empty `ifname` means the whole container, so its host-file names go too. The sockets stay
    // as they are, so the serving thread need not be woken.
    if (ifname.empty()) s.hosts.erase(id);
    for (auto& [name, b] : s.bridges)
        std::erase_if(b.names, [&](const auto& e) { return e.first.first == id && (ifname.empty() || e.first.second == ifname); });
}

void remove_bridge(const std::string& bridge) {
    State& s = state();
    std::lock_guard lk(s.mu);
    auto it = s.bridges.find(bridge);
    if (it == s.bridges.end()) return;
    if (it->second.sock) s.retired.push_back(std::move(it->second.sock));
    s.bridges.erase(it);
    // Gets the serving thread out of poll, so that it closes the retired socket and frees the
    // address for a later bridge.
    wake(s);
}

}  // namespace agent::runtime::dns
