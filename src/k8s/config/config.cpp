/*
 * Loads, saves and checks the cluster's settings, and works out which host port a node answers on.
 * A read goes from config_path through read_file to parse_config, and a failure on the way ends in
 * default settings instead of an error. A save runs the other way: config_text produces JSON that
 * parse_config accepts, and a rename puts it in place. Settings are not cached; the state shared
 * between threads is the last logged fault, kept under its mutex, and the counter that names
 * temporary files.
 */
#include "k8s/config/config.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flavor.hpp"
#include "diag/log.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace zarv::k8s {

namespace fs = std::filesystem;
namespace jr = util::json_reader;

namespace {

// Reordering these changes what an array-form settings file means, since its members are matched
// by position.
constexpr jr::Field FIELDS[] = {
    jr::boolean("lan"),
    jr::texts("tls_san"),
    jr::number("port", jr::Type::u16, jr::Need::nullable),
};
constexpr jr::Record SETTINGS{"struct Config", FIELDS, true};

// Far more than any settings file; a bigger one is not ours.
constexpr std::size_t MAX_FILE = 1 << 20;

// The fault last logged, so that a reader polling a bad file (the engine's load-balancer thread) logs it once.
std::mutex fault_mu;
// Guarded by fault_mu. Empty until a fault is reported, and again after a good read.
std::string last_fault;

void report(const fs::path& path, std::string fault) {
    {
        // The lock covers just the comparison and the update, so no thread waits on another's
        // logging.
        std::lock_guard g(fault_mu);
        if (fault == last_fault) return;
        last_fault = fault;
    }
    diag::warn("cluster settings file unreadable or torn; using the default settings",
               {{"path", path.string()}, {"error", std::move(fault)}});
}

// Forgetting the fault lets the same one be logged again if the file breaks a second time.
void reported_fine() {
    std::lock_guard g(fault_mu);
    last_fault.clear();
}

// Digits with at most one leading "+", as a 16-bit port.
std::optional<std::uint16_t> port_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    // Five digits keep v at 99999 or less, so the sum cannot overflow. Leading zeros count:
    // "00080" is 80, but "006443" is refused.
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // 65535 passes and 65536 does not.
    if (v > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

bool dns_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

util::Result<fs::path> config_path() {
    auto home = util::env("HOME");
    if (!home) return util::fail(util::Kind::not_found, "HOME is not set");
    return fs::path(*home) / std::string(flavor::STATE_DIR.get()) / "k8s.json";
}

util::Result<Config> parse_config(std::string_view text) {
    auto doc = jr::read(text, jr::Shape::of(SETTINGS));
    if (!doc) return util::fail(util::Kind::invalid_data, doc.error().text());
    Config c;
    if (auto it = doc->find("lan"); it != doc->end()) c.lan = it->get<bool>();
    c.tls_san = jr::texts_of(*doc, "tls_san");
    // Null and missing both leave the port unset, so effective_port() gives 6443. The conversion
    // cannot truncate, as the read has already held the number to 16 bits.
    if (auto it = doc->find("port"); it != doc->end() && !it->is_null()) c.port = it->get<std::uint16_t>();
    return c;
}

Config config() {
    auto path = config_path();
    if (!path) return {};
    auto text = util::read_file(path->string(), MAX_FILE);
    if (!text) {
        // No file is the normal state before the first save, so it is not reported.
        if (text.error().kind != util::Kind::not_found) report(*path, text.error().text());
        return {};
    }
    auto c = parse_config(*text);
    if (!c) {
        report(*path, c.error().text());
        return {};
    }
    reported_fine();
    return *c;
}

std::string config_text(const Config& c) {
    nlohmann::ordered_json j;
    j["lan"] = c.lan;
    j["tls_san"] = c.tls_san;
    // Leaving an unset port out keeps it unset when read back, rather than pinning the default. A
    // default Config gives {"lan":false,"tls_san":[]}.
    if (c.port) j["port"] = *c.port;
    return j.dump();
}

util::Result<void> save_config(const Config& c) {
    auto path = ZARV_TRY(config_path());
    // Default permissions, as any folder the user makes; the settings are not secret.
    if (auto r = util::create_dirs(path.parent_path(), 0777); !r) return std::unexpected(r.error());
    // A name of this writer's own, so that two writers at once cannot rename each other's half-written file.
    static std::atomic<unsigned> serial{0};
    // The temporary file sits beside the target, since a rename is atomic only within one file
    // system. The process id separates programs and the serial separates calls in one program, as
    // in k8s.json.4711-0.tmp.
    fs::path tmp = path;
    tmp += fmt::format(".{}-{}.tmp", ::getpid(), serial.fetch_add(1));
    return util::write_atomic(path, config_text(c), tmp, 0644);
}

bool valid_san(std::string_view name) {
    std::string s(name);
    unsigned char buf[16];
    // inet_pton stops at the first NUL, so a text with one inside could pass on its leading part
    // alone.
    if (s.find('\0') == std::string::npos &&
        (::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1))
        return true;
    if (name.empty() || name.size() > 253) return false;
    while (name.starts_with("*.")) name.remove_prefix(2);
    if (name.empty()) return false;
    for (;;) {
        auto dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        // An empty label refuses "a..b" and also a trailing dot, as in "host.". A "*" after the
        // leading wildcards fails the character check below.
        if (label.empty() || label.size() > 63 || label.front() == '-') return false;
        for (char ch : label)
            if (!dns_char(ch)) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

std::optional<std::uint16_t> bound_port(const nlohmann::json& inspect) {
    auto member = [](const nlohmann::json& j, std::string_view key) -> const nlohmann::json* {
        if (!j.is_object()) return nullptr;
        auto it = j.find(std::string(key));
        return it == j.end() ? nullptr : &*it;
    };
    // The pointer turns null at the first missing step and the later steps are skipped, so an
    // answer of any shape is handled without throwing.
    const nlohmann::json* p = member(inspect, "NetworkSettings");
    if (p) p = member(*p, "Ports");
    if (p) p = member(*p, "6443/tcp");
    if (p && p->is_array() && !p->empty()) p = member((*p)[0], "HostPort");
    else p = nullptr;
    if (p && p->is_string()) return port_number(p->get_ref<const std::string&>());
    const nlohmann::json* label = member(inspect, "Config");
    if (label) label = member(*label, "Labels");
    if (label) label = member(*label, PORT_LABEL);
    if (label && label->is_string()) return port_number(label->get_ref<const std::string&>());
    return std::nullopt;
}

}  // namespace zarv::k8s
