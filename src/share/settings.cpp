/*
 * Finds, reads and writes the sharing settings, and derives from them and the environment the
 * server to use and the ids sent to it. Reading goes from the path through a size-limited read to
 * a strict parse; writing goes through a temporary file that replaces the old one. Changes hold a
 * process-wide mutex and then a folder lock, always taken in that order. A token from the
 * environment is laid over the returned settings after any write, so update does not put it in the
 * file.
 */
#include "share/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/identity.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::share {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view BUILT_IN_SERVER = "share.zarv.dev:443";
// Hashed before the machine's own id, so the id sent is ours alone; never change it.
constexpr std::string_view MACHINE_LABEL = "zarv-share-machine:";
// Catches a change of the label's length, though not one of its letters; either would give every
// machine a new id.
static_assert(MACHINE_LABEL.size() == 19);
constexpr std::size_t FILE_LIMIT = 1 << 20;

// Two digits a byte, high half first: 0xAF gives "af".
std::string hex(const unsigned char* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string new_device_id() {
    unsigned char bytes[16];
    bool ok = false;
    if (util::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC)); fd)
        ok = util::read_exact(fd.get(), std::span(reinterpret_cast<char*>(bytes), sizeof bytes)).has_value();
    if (!ok) {
        // Also reached after a short read, so all 16 bytes are filled again; the id is 32 hex
        // digits either way.
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    return hex(bytes, sizeof bytes);
}

// The file's text as settings: an error with the reader's own words when it is not one JSON
// object of the known shape (a key twice, a value of the wrong type).
util::Result<Config> parse(std::string_view text) {
    std::set<std::string> seen;
    std::string twice;
    // The parser itself would quietly keep one of two equal keys. Depth 1 limits the check to the
    // outermost object's keys, and returning true keeps every value.
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second &&
            twice.empty())
            twice = parsed.get<std::string>();
        return true;
    };
    json j;
    try {
        j = json::parse(text, cb);
    } catch (const json::exception& e) {
        return util::fail(util::Kind::invalid_data, e.what());
    }
    if (!twice.empty()) return util::fail(util::Kind::invalid_data, fmt::format("the key \"{}\" is given twice", twice));
    // Valid JSON such as a list or a bare number gets this far and is refused here.
    if (!j.is_object()) return util::fail(util::Kind::invalid_data, "the settings are not a JSON object");
    Config c;
    // A missing key and a null both leave the field unset; any other non-string is an error.
    auto text_of = [&](const char* key, std::optional<std::string>& out) -> util::Result<void> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_string()) return util::fail(util::Kind::invalid_data, fmt::format("\"{}\" is not a string", key));
        out = it->get<std::string>();
        return {};
    };
    ZARV_TRY(text_of("server", c.server));
    ZARV_TRY(text_of("token", c.token));
    ZARV_TRY(text_of("login", c.login));
    // Unlike the three above, a null is refused here. A missing key leaves the id empty, which
    // load takes as the sign to make one.
    if (auto it = j.find("device"); it != j.end()) {
        if (!it->is_string()) return util::fail(util::Kind::invalid_data, "\"device\" is not a string");
        c.device = it->get<std::string>();
    }
    return c;
}

// An empty or non-UTF-8 variable is ignored, leaving the file's token in force.
void apply_env_token(Config& c) {
    if (auto t = util::env("ZARV_SHARE_TOKEN"); t && !t->empty() && util::valid_utf8(*t)) c.token = *t;
}

// "share.json" → "share.json.tmp"; "x.conf" → "x.json.tmp"; "x" → "x.json.tmp".
fs::path temporary_of(const fs::path& path) {
    fs::path tmp = path;
    if (path.extension() == ".json") tmp += ".tmp";
    else tmp.replace_extension(".json.tmp");
    return tmp;
}

// The file as it is on disk: nothing for a missing one, an error for an unreadable or malformed one.
util::Result<Config> read_file_config(const fs::path& path) {
    auto text = util::read_file(path.string(), FILE_LIMIT);
    if (!text) {
        // Only a missing file counts as empty settings. Were other failures treated so, update
        // would write over a file it could not read.
        if (text.error().kind == util::Kind::not_found) return Config{};
        return std::unexpected(text.error());
    }
    auto c = parse(*text);
    if (!c) return util::fail(util::Kind::invalid_data, fmt::format("{}: {}", path.string(), c.error().text()));
    return c;
}

util::Result<void> save_at(const fs::path& path, const Config& config) {
    if (path.has_parent_path()) ZARV_TRY(util::create_dirs(path.parent_path(), 0700));
    // A fresh 0600 temporary (O_EXCL, removed on any failure) renamed over the file: the token is
    // never readable by others and a failed save leaves the old file and no temporary behind.
    return util::write_atomic(path, config_text(config), temporary_of(path), 0600);
}

// Changes of the settings file are serialised by a lock on the folder that holds it, taken by
// every process that changes it.
class SettingsLock {
public:
    static util::Result<SettingsLock> take(const fs::path& path) {
        fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
        // The folder must exist before it can be opened for locking, which matters on the very
        // first save.
        ZARV_TRY(util::create_dirs(dir, 0700));
        // The lock sits on the folder because each save renames a new file into place, and a lock
        // on the old file would not hold back those who open the new one.
        util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return util::fail_errno(errno, dir.string());
        // A signal can interrupt the wait, which is then simply taken up again.
        while (::flock(fd.get(), LOCK_EX) != 0)
            if (errno != EINTR) return util::fail_errno(errno, dir.string());
        return SettingsLock(std::move(fd));
    }

private:
    explicit SettingsLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
    util::UniqueFd fd_;  // closing it lets the lock go
};

// Threads of one process share the folder lock's owner, so they take turns here first.
std::mutex& process_lock() {
    static std::mutex mu;
    return mu;
}

}  // namespace

// An explicit path wins over the home folder, and USERPROFILE is tried only when HOME is unset.
util::Result<fs::path> config_path() {
    if (auto p = util::env("ZARV_SHARE_CONFIG")) return fs::path(*p);
    auto home = util::env("HOME");
    if (!home) home = util::env("USERPROFILE");
    if (!home) return util::fail(util::Kind::not_found, "HOME is not set");
    return fs::path(*home) / ".zarv" / "share.json";
}

// Put together by hand to keep a fixed member order. Unset fields are left out, but device is
// written even when empty.
std::string config_text(const Config& c) {
    // Invalid UTF-8 is replaced, since the default error handler would throw in the middle of a
    // save.
    auto str = [](const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); };
    std::vector<std::string> members;
    if (c.server) members.push_back("  \"server\": " + str(*c.server));
    if (c.token) members.push_back("  \"token\": " + str(*c.token));
    if (c.login) members.push_back("  \"login\": " + str(*c.login));
    members.push_back("  \"device\": " + str(c.device));
    std::string out = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) out += members[i] + (i + 1 < members.size() ? ",\n" : "\n");
    return out + "}";
}

// For callers that can do without settings: no home, an unreadable file or a malformed one gives
// the defaults, still with the environment's token. No device id is made.
Config read_config() {
    Config c;
    if (auto path = config_path())
        if (auto read = read_file_config(*path)) c = std::move(*read);
    apply_env_token(c);
    return c;
}

// Unlike read_config, this reports failures and makes sure that a device id exists, so a first use
// writes the file.
util::Result<Config> load() {
    auto path = ZARV_TRY(config_path());
    auto c = ZARV_TRY(read_file_config(path));
    if (c.device.empty()) {
        // Made under the lock, so two first uses agree on one id.
        c = ZARV_TRY(update([](Config& file) {
            // Tested again on the freshly read file: if another process has stored an id in the
            // meantime, that one is kept.
            if (file.device.empty()) file.device = new_device_id();
        }));
        return c;
    }
    apply_env_token(c);
    return c;
}

// Replaces the whole file without reading it first, so changes stored since config was read are
// lost; update is the way to alter single fields.
util::Result<void> save(const Config& config) {
    auto path = ZARV_TRY(config_path());
    std::lock_guard in_process(process_lock());
    auto lock = ZARV_TRY(SettingsLock::take(path));
    return save_at(path, config);
}

// The file is read, changed and written under both locks, so no other locked change falls in
// between. change runs with them held and must not call save, update or load, which may wait on
// the same mutex.
util::Result<Config> update(const std::function<void(Config&)>& change) {
    auto path = ZARV_TRY(config_path());
    std::lock_guard in_process(process_lock());
    auto lock = ZARV_TRY(SettingsLock::take(path));
    auto c = ZARV_TRY(read_file_config(path));
    change(c);
    ZARV_TRY(save_at(path, c));
    apply_env_token(c);
    return c;
}

// The environment comes before the settings, and those before the built-in server.
// "Box.Test:8443/" gives host box.test and port 8443.
Server server(const Config& config) {
    std::string text(BUILT_IN_SERVER);
    if (auto s = util::env("ZARV_SHARE_SERVER"); s && util::valid_utf8(*s)) text = *s;
    else if (config.server) text = *config.server;
    std::string_view t = util::trim(text);
    while (t.starts_with("https://")) t.remove_prefix(8);
    while (t.ends_with('/')) t.remove_suffix(1);
    Server out;
    std::string_view host = t;
    auto colon = t.rfind(':');
    // Only digits after the last colon count as a port; otherwise the whole text is the host. An
    // out-of-range port is still cut off, so box:70000 becomes box with port 443.
    if (colon != std::string_view::npos && colon > 0 && colon + 1 < t.size() &&
        t.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
        host = t.substr(0, colon);
        auto port = util::parse_u64(t.substr(colon + 1));
        out.port = port && *port >= 1 && *port <= 65535 ? std::uint16_t(*port) : 443;
    }
    out.host = util::ascii_lower(host);
    // The override changes only the connect address; host and port stay as worked out above.
    if (auto c = util::env("ZARV_SHARE_CONNECT"); c && util::valid_utf8(*c)) out.connect = *c;
    else out.connect = fmt::format("{}:{}", out.host, out.port);
    return out;
}

// The first 12 bytes of the SHA-256 give 24 hex digits, the same on each run for one machine.
// Without a machine id or a digest, the stored device id stands in.
std::string machine_id(const std::string& device) {
    static const std::optional<std::string> uuid = platform::identity::machine_uuid();
    if (!uuid) return device;
    std::string input = std::string(MACHINE_LABEL) + *uuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) return device;
    return hex(digest, 12);
}

// Worked out once per process. The limit is 64 characters, not bytes, so the result can reach 256
// bytes; dropped control characters do not count.
std::string host_name() {
    static const std::string name = [] {
        std::string raw = platform::identity::computer_name();
        std::string text(util::trim(util::lossy_utf8(raw)));
        std::string out;
        std::size_t count = 0;
        for (std::size_t i = 0; i < text.size() && count < 64;) {
            auto c = static_cast<unsigned char>(text[i]);
            // The lead byte tells the length, 0xC3 two and 0xE2 three, which relies on the text
            // being UTF-8 by now. Stepping by whole characters keeps the cut from splitting one.
            std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            std::string_view ch(text.data() + i, std::min(n, text.size() - i));
            i += ch.size();
            if (c < 0x20 || c == 0x7F) continue;
            // U+0080 to U+009F are C2 80 to C2 9F.
            if (n == 2 && c == 0xC2 && ch.size() == 2 && static_cast<unsigned char>(ch[1]) <= 0x9F) continue;
            out += ch;
            ++count;
        }
        return out;
    }();
    return name;
}

// The folder sits beside the settings file, so a custom settings path moves it too; a bare file
// name gives a folder relative to the working directory.
util::Result<fs::path> traffic_dir() {
    auto path = ZARV_TRY(config_path());
    if (!path.has_parent_path()) return fs::path("shares");
    return path.parent_path() / "shares";
}

}  // namespace zarv::share
