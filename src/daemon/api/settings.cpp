// The program's own settings endpoints: the VM's size, the proxy and the Kubernetes forwards.
#include <unistd.h>

#include "daemon/api/system.hpp"
#include "http1/url.hpp"
#include "net/proxy.hpp"
#include "util/file.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

using engine::Error;
using engine::fail;

namespace {

std::uint64_t online_cpus() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell; 2 is then used as the limit.
    return n > 0 ? static_cast<std::uint64_t>(n) : 2;
}

std::uint64_t host_memory_mib() {
    long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return 0;
    // Dividing by the pages in a MiB avoids a large product in bytes: with 4096-byte pages that is
    // 256, so 4194304 pages give 16384 MiB. The 0 returned above for an unknown size makes
    // set_resources refuse every memory_mib.
    return static_cast<std::uint64_t>(pages) / (1024 * 1024 / static_cast<std::uint64_t>(size));
}

engine::Result<nlohmann::json> parse(std::string_view body) {
    auto doc = util::json_reader::parse(body);
    if (!doc) return fail(Error::bad_request(fmt::format("invalid JSON: {}", doc.error().text())));
    return std::move(*doc);
}

std::optional<std::uint64_t> whole(const nlohmann::json& doc, std::string_view key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    // A negative number, a fraction or a string counts as missing, just like an absent key.
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::string text_of(const nlohmann::json& doc, std::string_view key) {
    if (!doc.is_object()) return {};
    auto it = doc.find(key);
    // A value of another type reads as empty, the same as a missing one.
    return it != doc.end() && it->is_string() ? std::string(util::trim(it->get<std::string>())) : std::string();
}

// A proxy text without what may be a password: the part before the last "@" is hidden.
std::string without_credentials(std::string_view text) {
    auto at = text.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    auto scheme = text.find("://");
    std::size_t from = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
    return fmt::format("{}***{}", text.substr(0, from), text.substr(at));
}

}  // namespace

nlohmann::json resources(engine::Engine& e) {
    // Shifting by 20 turns bytes into MiB. The running_ values are loaded from this engine object
    // and the plain ones are not, so the pairs can differ. An override variable counts as soon as
    // it is set, even to an empty text.
    return {
        {"awake", e.awake() != nullptr},
        {"cpus", engine::vm_cpus()},
        {"max_cpus", online_cpus()},
        {"max_memory_mib", host_memory_mib()},
        {"memory_mib", engine::memory_ceiling() >> 20},
        {"overridden", ::getenv("ZARV_CPUS") != nullptr || ::getenv("ZARV_MEMORY_MIB") != nullptr},
        {"running_cpus", e.cpus.load()},
        {"running_memory_mib", e.memory_ceiling_bytes.load() >> 20},
    };
}

engine::Result<void> set_resources(std::string_view body) {
    auto doc = ZARV_TRY(parse(body));
    std::uint64_t max_cpus = online_cpus(), max_mib = host_memory_mib();
    auto cpus = whole(doc, "cpus");
    // Both values are checked before anything is written, so a refused request leaves the saved
    // settings as they were.
    if (!cpus || *cpus < 1 || *cpus > max_cpus) return fail(Error::bad_request(fmt::format("cpus must be 1 to {}", max_cpus)));
    auto mib = whole(doc, "memory_mib");
    if (!mib || *mib < 1024 || *mib > max_mib)
        return fail(Error::bad_request(fmt::format("memory_mib must be 1024 to {}", max_mib)));
    auto path = engine::resources_path();
    if (!path) return fail(Error(util::Error{util::Kind::other, 0, "HOME is not set"}));
    // The temporary name is the target's plus ".tmp", which keeps both in one directory.
    auto tmp = *path;
    tmp += ".tmp";
    nlohmann::json out{{"cpus", *cpus}, {"memory_mib", *mib}};
    if (auto w = util::write_atomic(*path, out.dump(), tmp); !w) return fail(Error(w.error()));
    return {};
}

JsonResult set_proxy(std::string_view body) {
    auto doc = ZARV_TRY(parse(body));
    // A missing or non-text mode becomes empty and fails the next check, as does a document that
    // is not an object.
    std::string mode = doc.is_object() && doc.contains("mode") && doc["mode"].is_string() ? doc["mode"].get<std::string>() : "";
    if (mode != "system" && mode != "custom" && mode != "none")
        return fail(Error::bad_request("mode must be system, custom or none"));
    std::string http = text_of(doc, "http"), https = text_of(doc, "https");
    if (mode == "custom") {
        // Addresses are checked in custom mode alone; the other modes save the texts as given. An
        // empty one is allowed, so custom may set just one of the two.
        for (auto [label, text] : {std::pair<std::string_view, const std::string&>{"http", http}, {"https", https}})
            if (!text.empty() && !http1::Url::parse(text))
                return fail(Error::bad_request(fmt::format("{} proxy: not a proxy address: {}", label, without_credentials(text))));
    }
    auto containers = doc.is_object() ? doc.find("containers") : doc.end();
    // Only a literal true turns this on; a missing key or the text "true" gives false.
    nlohmann::json settings{{"containers", doc.is_object() && containers != doc.end() && containers->is_boolean() && containers->get<bool>()},
                            {"http", http},
                            {"https", https},
                            {"mode", mode},
                            {"no_proxy", text_of(doc, "no_proxy")}};
    if (auto s = net::proxy::save(settings); !s) {
        // The system's text names the file, never the settings' values.
        return fail(Error(s.error()));
    }
    return net::proxy::report();
}

JsonResult k8s_forward(engine::Engine& e, std::string_view body) {
    auto doc = ZARV_TRY(parse(body));
    std::string ip = doc.is_object() && doc.contains("ip") && doc["ip"].is_string() ? doc["ip"].get<std::string>() : "";
    auto addr = ip.size() <= 15 ? network::parse_ip4(ip) : std::nullopt;
    if (!addr) return fail(Error::bad_request("ip must be an IPv4 address"));
    auto port = whole(doc, "port");
    if (!port || *port > 65535) return fail(Error::bad_request("port must be a port number"));
    auto host_port = ZARV_TRY(e.k8s_forward(*addr, static_cast<std::uint16_t>(*port)));
    // The port returned is the one the engine gave for the host, not the requested one.
    return nlohmann::json{{"port", host_port}};
}

}  // namespace zarv::daemon::api
