// A deterministic table of mutations of real container, network and volume create requests, run
// through the API's request reader and its JSON readers: every member replaced by a value of each
// JSON kind, bytes flipped to the ones JSON and the mount and hosts lines give meaning, ranges
// cut and doubled, and nesting far deeper than any client sends. Nothing may crash (the address
// sanitizer build runs this too), a body is refused or taken the same way whichever reader sees
// it, and what is taken holds only values of the types the engine stores.
#include <functional>
#include <nlohmann/json.hpp>

#include "daemon/api/api.hpp"
#include "daemon/filters/filters.hpp"
#include "daemon/http/request.hpp"
#include "daemon/api/router.hpp"
#include "support/pieces.hpp"
#include "util/json_reader.hpp"

namespace {

using testing_support::Pieces;

namespace api = zarv::daemon::api;
namespace http = zarv::daemon::http;
namespace jr = util::json_reader;
using nlohmann::json;

const char* const CONTAINER = R"({
  "Hostname": "web", "Domainname": "example", "User": "1000:1000", "Tty": true, "OpenStdin": false,
  "Env": ["A=1", "PATH=/bin"], "Cmd": ["sh", "-c", "true"], "Entrypoint": null, "Image": "busybox",
  "Labels": {"com.example": "v"}, "ExposedPorts": {"80/tcp": {}}, "Volumes": {"/data": {}},
  "WorkingDir": "/tmp", "StopSignal": "SIGTERM", "StopTimeout": 5,
  "Healthcheck": {"Test": ["CMD", "true"], "Interval": 1000000000, "Retries": 3},
  "HostConfig": {
    "Binds": ["/tmp/a:/a:ro", "vol:/v"], "NetworkMode": "bridge", "PortBindings": {"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": "8080"}]},
    "RestartPolicy": {"Name": "on-failure", "MaximumRetryCount": 2}, "AutoRemove": false, "ReadonlyRootfs": true,
    "Mounts": [{"Type": "tmpfs", "Target": "/t", "TmpfsOptions": {"SizeBytes": 1048576, "Mode": 511, "Options": [["exec"]]}},
               {"Type": "volume", "Source": "v2", "Target": "/w", "VolumeOptions": {"NoCopy": true, "Labels": {"a": "b"}}}],
    "Tmpfs": {"/run": "size=64m"}, "ExtraHosts": ["db:10.0.0.2", "v6=[fd00::1]"], "Dns": ["10.0.0.53"],
    "DnsSearch": ["corp.example"], "DnsOptions": ["ndots:2"], "CapAdd": ["NET_ADMIN"], "CapDrop": "MKNOD",
    "Memory": 67108864, "NanoCpus": 1500000000, "PidsLimit": 100, "ShmSize": 65536, "BlkioWeight": 10,
    "Ulimits": [{"Name": "nofile", "Soft": 512, "Hard": 1024}], "LogConfig": {"Type": "json-file", "Config": {"max-size": "1m"}},
    "Sysctls": {"net.ipv4.ip_forward": "1"}, "ConsoleSize": [24, 80], "Init": true
  },
  "NetworkingConfig": {"EndpointsConfig": {"bridge": {"Aliases": ["web"], "IPAMConfig": {"IPv4Address": "172.17.0.9"}}}}
})";

const char* const NETWORK = R"({"Name": "n1", "Driver": "bridge", "Internal": false, "EnableIPv6": true,
  "IPAM": {"Driver": "default", "Config": [{"Subnet": "10.9.0.0/24", "Gateway": "10.9.0.1", "AuxiliaryAddresses": {"h": "10.9.0.5"}}],
           "Options": {}},
  "Options": {"com.docker.network.bridge.name": "br9"}, "Labels": {"k": "v"}})";

const char* const VOLUME = R"({"Name": "v1", "Driver": "local", "DriverOpts": {"type": "tmpfs", "device": "tmpfs", "o": "size=1m"},
  "Labels": {"k": "v"}})";

// A small fixed generator, so that every run (and every build) sees the same mutants.
struct Lcg {
    std::uint64_t s;
    std::uint64_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return s >> 33;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }
};

// Every value position in a document, as JSON pointers.
void pointers(const json& v, const json::json_pointer& at, std::vector<json::json_pointer>& out) {
    out.push_back(at);
    if (v.is_object())
        for (const auto& [k, e] : v.items()) pointers(e, at / k, out);
    else if (v.is_array())
        for (std::size_t i = 0; i < v.size(); ++i) pointers(v[i], at / i, out);
}

std::vector<std::string> mutants(const std::string& seed, std::uint64_t salt) {
    std::vector<std::string> out;
    // Each member replaced by each kind of value, and by texts the lines in the guest give meaning.
    const json replacements[] = {nullptr, true, "true", 1.5, -1, 18446744073709551615ull, 4294967295u, json::array(),
                                 json::object(), json::array({1}), json::object({{"a", json::object()}}),
                                 std::string("a\0b", 3), "x\ty", "1.2.3.4\nnameserver 6.6.6.6", "/t\tcreate\text4\t/dev/vda\t0\t"};
    json doc = json::parse(seed);
    std::vector<json::json_pointer> at;
    pointers(doc, json::json_pointer(), at);
    for (const auto& p : at) {
        if (p.empty()) continue;
        for (const auto& r : replacements) {
            json m = doc;
            m[p] = r;
            out.push_back(m.dump());
        }
    }
    // Byte mutations of the compact text.
    const std::string text = doc.dump();
    const char interesting[] = {'\0', '\t', '\n', '\r', '"', '\\', '{', '[', ']', '}', ',', ':', '0', '-', 'e', '\x7f',
                                '\xff', '\xc3', '\xed', ' '};
    Lcg g{salt};
    for (int i = 0; i < 1500; ++i) {
        std::string m = text;
        switch (g.below(6)) {
            case 0: m[g.below(m.size())] = interesting[g.below(sizeof interesting)]; break;
            case 1: m.erase(g.below(m.size()), 1 + g.below(16)); break;
            case 2: {
                std::size_t from = g.below(m.size());
                m.insert(g.below(m.size()), m.substr(from, 1 + g.below(32)));
                break;
            }
            case 3: m.resize(g.below(m.size())); break;
            case 4: {
                std::size_t depth = 90 + g.below(30);
                std::string open(depth, g.below(2) ? '[' : '{');
                if (open[0] == '{') {
                    open.clear();
                    for (std::size_t d = 0; d < depth; ++d) open += "{\"k\":";
                }
                std::string close(depth, open[0] == '[' ? ']' : '}');
                std::size_t colon = m.find(':', g.below(m.size()));
                if (colon == std::string::npos) colon = m.find(':');
                m.insert(colon + 1, open + "1" + close + ",\"z\":");
                break;
            }
            case 5:
                for (int k = 0; k < 4; ++k) m[g.below(m.size())] = static_cast<char>(g.below(256));
                break;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// Whether a nlohmann value nests deeper than `limit`.
std::size_t depth(const json& v) {
    std::size_t d = 0;
    if (v.is_structured())
        for (const auto& e : v) d = std::max(d, depth(e));
    return v.is_structured() ? d + 1 : 0;
}

// What the engine stores of a body it took must be of the type every later reader expects.
void check_taken(const json& body, api::Body kind, const std::string& text) {
    if (!body.is_object()) return;
    auto map_of_texts = [&](const json& v) {
        if (v.is_null()) return true;
        if (!v.is_object()) return false;
        for (const auto& [_, e] : v.items())
            if (!e.is_string() && !e.is_null()) return false;
        return true;
    };
    auto list_of_texts = [&](const json& v) {
        if (v.is_null()) return true;
        if (!v.is_array()) return false;
        for (const auto& e : v)
            if (!e.is_string() && !e.is_null()) return false;
        return true;
    };
    auto get = [](const json& o, const char* k) { return o.is_object() && o.contains(k) ? o[k] : json(); };
    EXPECT_TRUE(map_of_texts(get(body, "Labels"))) << text;
    if (kind == api::Body::container) {
        const json hc = get(body, "HostConfig");
        EXPECT_TRUE(hc.is_null() || hc.is_object()) << text;
        for (const char* k : {"Binds", "ExtraHosts", "Dns", "DnsSearch", "DnsOptions"})
            EXPECT_TRUE(list_of_texts(get(hc, k))) << k << " " << text;
        EXPECT_TRUE(list_of_texts(get(body, "Env"))) << text;
        EXPECT_TRUE(map_of_texts(get(hc, "Tmpfs"))) << text;
        json ro = get(hc, "ReadonlyRootfs");
        EXPECT_TRUE(ro.is_null() || ro.is_boolean()) << text;
    } else {
        EXPECT_TRUE(map_of_texts(get(body, kind == api::Body::network ? "Options" : "DriverOpts"))) << text;
    }
}

TEST(MutatedBodies, ReaderAndJsonReadersRefuseOrTakeEachMutantSoundly) {
    const std::tuple<const char*, const char*, api::Body> seeds[] = {
        {"/v1.47/containers/create?name=x", CONTAINER, api::Body::container},
        {"/v1.47/networks/create", NETWORK, api::Body::network},
        {"/v1.47/volumes/create", VOLUME, api::Body::volume},
    };
    std::size_t taken = 0, refused_type = 0, refused_value = 0, refused_json = 0, heads = 0;
    std::uint64_t salt = 1;
    for (const auto& [path, seed, kind] : seeds) {
        auto bodies = mutants(seed, salt++);
        Lcg g{salt * 977};
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            const std::string& body = bodies[i];
            std::string wire = fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                           path, body.size(), body);
            // One request in sixteen has its head mutated too: the reader refuses it or reads
            // some request, never more than the wire holds.
            if (i % 16 == 0) {
                std::size_t at = g.below(wire.size() - body.size());
                wire[at] = "\r\n: \0\x7f" "0"[g.below(7)];
                ++heads;
            }
            Pieces src(wire, i % 3 == 0 ? 1 + g.below(9) : 1 << 16);
            http1::Reader reader(src, 8192);
            auto r = http::read_request(reader, api::streams_body);
            if (!r || !*r) continue;
            const std::string& got = (*r)->body;
            EXPECT_LE(got.size(), body.size());

            auto doc = api::json_body(got);
            // The bounded reader and nlohmann agree on what is JSON, but for the depth bound.
            json plain = json::parse(got, nullptr, false);
            if (!doc) {
                ++refused_json;
                EXPECT_TRUE(doc.error().text().starts_with("invalid JSON: ")) << doc.error().text();
                if (!plain.is_discarded() && !got.empty()) {
                    EXPECT_GT(depth(plain), jr::MAX_DEPTH) << got;
                }
                continue;
            }
            EXPECT_TRUE(got.empty() || (!plain.is_discarded() && plain == *doc)) << got;
            EXPECT_LE(depth(*doc), jr::MAX_DEPTH);
            if (auto why = api::wrong_type(*doc, kind)) {
                ++refused_type;
                EXPECT_TRUE(why->starts_with("invalid JSON: json: cannot unmarshal ")) << *why;
                continue;
            }
            check_taken(*doc, kind, got);
            if (kind == api::Body::container) {
                if (auto why = api::bad_value(*doc)) {
                    ++refused_value;
                    continue;
                }
                // What is taken writes no line break or NUL into the container's files.
                const json hc = doc->is_object() && doc->contains("HostConfig") ? (*doc)["HostConfig"] : json();
                for (const char* k : {"ExtraHosts", "Dns", "DnsSearch", "DnsOptions"})
                    if (hc.is_object() && hc.contains(k) && hc[k].is_array())
                        for (const auto& e : hc[k])
                            if (e.is_string()) {
                                EXPECT_EQ(e.get<std::string>().find_first_of(std::string("\n\r\t\0", 4)), std::string::npos) << got;
                                if (std::string_view(k) == "ExtraHosts") {
                                    EXPECT_TRUE(api::extra_host(e.get<std::string>())) << got;
                                }
                            }
                if (doc->is_object() && doc->contains("Env") && (*doc)["Env"].is_array())
                    for (const auto& e : (*doc)["Env"])
                        if (e.is_string()) {
                            EXPECT_EQ(e.get<std::string>().find('\0'), std::string::npos) << got;
                        }
            }
            ++taken;
        }
    }
    // The table reaches every outcome, so a change that refuses or takes everything shows here.
    EXPECT_GT(taken, 100u);
    EXPECT_GT(refused_type, 500u);
    EXPECT_GT(refused_value, 20u);
    EXPECT_GT(refused_json, 500u);
    EXPECT_GT(heads, 100u);
}

TEST(MutatedBodies, FiltersAndQueryJsonAreBounded) {
    static constexpr std::string_view KEYS[] = {"label", "name"};
    for (std::size_t d : {1u, 50u, 99u, 100u, 101u, 5000u, 100000u}) {
        std::string deep = std::string(d, '[') + std::string(d, ']');
        http::Pairs query;
        query.emplace_back("filters", "{\"label\":" + deep + "}");
        auto f = zarv::daemon::api::filters(query, KEYS);
        if (d + 1 > jr::MAX_DEPTH) {
            ASSERT_FALSE(f) << d;
            EXPECT_TRUE(f.error().text().starts_with("invalid filters: exceeded max depth")) << f.error().text();
        }
        auto doc = jr::parse(deep);
        EXPECT_EQ(bool(doc), d <= jr::MAX_DEPTH) << d;
    }
}

}  // namespace
