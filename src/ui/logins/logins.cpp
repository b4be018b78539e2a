/*
 * Finds, lists, saves and removes registry sign-ins, in the places the Docker command line also
 * uses: credential helper programs and config.json, with a keychain file of its own when no helper
 * is found. Server names are first reduced to one key by server_key, and lookups compare those
 * keys, so different spellings of a registry meet. The config picks the helper for a key; if its
 * program exists it is run with a verb and gets its input on stdin, else the keychain file is
 * used. Page commands run on a detached thread, because a helper may block for up to a minute.
 */
#include "ui/logins/logins.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "client/client.hpp"
#include "image/b64.hpp"
#include "prefs/prefs.hpp"
#include "ui/brand.hpp"
#include "ui/daemon.hpp"
#include "ui/emit.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::ui::logins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Other names of Docker Hub; server_key turns each of them into HUB_KEY.
constexpr std::string_view HUB_ALIASES[] = {"docker.io", "index.docker.io", "registry-1.docker.io",
                                            "registry.hub.docker.com"};
// Marks the entries these functions own: items skips entries with another label, and remove keeps
// them.
constexpr std::string_view KEYCHAIN_LABEL = "Docker Credentials";
// What a helper may print before it is cut off: sign-in lists are small.
constexpr std::size_t HELPER_OUTPUT_MAX = 1 << 20;
// Generous because a helper may be waiting for the user to answer an unlock prompt.
constexpr auto HELPER_DEADLINE = std::chrono::seconds(60);

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v;
}

// Sets missing when the file doesn't exist, so that edit_auths can tell "start a new file" from
// "there is one, but it can't be read".
std::optional<std::string> read_file(const fs::path& p, bool& missing) {
    std::ifstream in(p, std::ios::binary);
    missing = false;
    if (!in) {
        std::error_code ec;
        missing = !fs::exists(p, ec);
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

std::string_view without_bom(std::string_view s) {
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    return s;
}

// Checks the shape of the bytes: the lead byte gives the length and the rest must be continuation
// bytes. For C3 A9, C3 >> 5 is 6, so n is 2, and A9 >> 6 is 2, which passes. A stray 80 matches no
// lead pattern, so n is 0 and the text fails.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

std::string label_of_helper(std::string_view name) { return fmt::format("Saved with docker-credential-{}", name); }
constexpr std::string_view KEPT_LABEL = "Kept in the Keychain";

// Members of an object, in ascending byte order of their names (nlohmann's object is such a map).
template <typename F>
void each_member(const json& obj, F&& f) {
    if (!obj.is_object()) return;
    for (auto it = obj.begin(); it != obj.end(); ++it) f(it.key(), it.value());
}

std::optional<fs::path> keychain_file() {
    auto dir = state_dir();
    if (!dir) return std::nullopt;
    return *dir / "keychain" / "internet-passwords.json";
}

// A missing, unreadable or malformed file reads as an empty list, so callers can loop over the
// result without checks.
json keychain_read() {
    auto p = keychain_file();
    if (!p) return json::array();
    bool missing = false;
    auto text = read_file(*p, missing);
    if (!text) return json::array();
    auto v = json::parse(*text, nullptr, false);
    return v.is_array() ? v : json::array();
}

// The entries hold secrets in plain JSON, hence a folder and a file open to the owner alone. The
// folder's mode is set again after creation because it may have existed with a wider one.
util::Result<void> keychain_write(const json& items) {
    auto p = keychain_file();
    if (!p) return util::fail(util::Kind::not_found, "no state folder");
    ZARV_TRY(util::create_dirs(p->parent_path(), 0700));
    ::chmod(p->parent_path().c_str(), 0700);
    return util::write_atomic(*p, items.dump(), 0600);
}

// Docker Hub's entries are stored under its index host, not under HUB_KEY. Reading, adding and
// removing must all go through this mapping or they would miss each other's entries.
std::string keychain_server(std::string_view key) { return key == HUB_KEY ? std::string(HUB_INDEX_HOST) : std::string(key); }

// Gives "" for a missing member, a member that isn't a string and a value that isn't an object, so
// callers treat these and an empty string alike.
std::string text_member(const json& v, const char* name) {
    if (!v.is_object()) return {};
    auto it = v.find(name);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json icon_of(std::string_view key) {
    auto b = brand(key == HUB_KEY ? std::string_view("docker") : key);
    if (!b) return nullptr;
    return json::array({std::string(b->colour), std::string(b->path)});
}

}  // namespace

std::string server_key(std::string_view name) {
    std::string s = util::ascii_lower(util::trim(name));
    std::string_view v = s;
    if (v.starts_with("https://")) v.remove_prefix(8);
    else if (v.starts_with("http://")) v.remove_prefix(7);
    v = v.substr(0, v.find('/'));
    if (v.empty() || std::find(std::begin(HUB_ALIASES), std::end(HUB_ALIASES), v) != std::end(HUB_ALIASES))
        return std::string(HUB_KEY);
    return std::string(v);
}

// HUB_KEY is accepted before the character check, whatever it contains. Colons and brackets are
// allowed for ports and IPv6 addresses, as in "[::1]:5000"; a slash or a space is not.
bool valid_key(std::string_view key) {
    if (key == HUB_KEY) return true;
    if (key.empty() || key.size() > 253) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == ':' || c == '[' || c == ']' || c == '_';
    });
}

// The name is put into a file name that helper_path looks up and run executes. Without a slash in
// it, the result stays directly inside the searched folder.
bool valid_helper(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// DOCKER_CONFIG names the folder itself, while HOME gets ".docker" added. With neither set there
// is no folder.
std::optional<fs::path> config_dir() {
    if (const char* d = env("DOCKER_CONFIG")) return fs::path(d);
    if (const char* h = env("HOME")) return fs::path(h) / ".docker";
    return std::nullopt;
}

// Trouble of any kind gives an empty object, but valid JSON of another type is returned as it is,
// so callers still check is_object before using find.
json read_config() {
    auto dir = config_dir();
    if (!dir) return json::object();
    bool missing = false;
    auto text = read_file(*dir / "config.json", missing);
    if (!text) return json::object();
    auto v = json::parse(without_bom(*text), nullptr, false);
    if (v.is_discarded()) return json::object();
    return v;
}

// An entry in credHelpers for this key beats the general credsStore. Its names are compared as
// keys, and the first match with a string value decides. If that helper name is invalid the result
// is none; credsStore isn't tried instead.
std::optional<std::string> helper_name(const json& config, std::string_view key) {
    if (!config.is_object()) return std::nullopt;
    std::optional<std::string> candidate;
    bool decided = false;
    if (auto it = config.find("credHelpers"); it != config.end()) {
        each_member(*it, [&](const std::string& name, const json& v) {
            if (decided || !v.is_string() || server_key(name) != key) return;
            candidate = v.get<std::string>();
            decided = true;
        });
    }
    if (!decided)
        if (auto it = config.find("credsStore"); it != config.end() && it->is_string()) candidate = it->get<std::string>();
    if (candidate && valid_helper(*candidate)) return candidate;
    return std::nullopt;
}

// Searches PATH first, then fixed install folders, since a program started from the desktop often
// has a much shorter PATH than a shell. The first regular file wins; whether it can be executed
// shows only when run tries.
std::optional<fs::path> helper_path(std::string_view name) {
    std::string file = fmt::format("docker-credential-{}", name);
    std::vector<fs::path> dirs;
    if (const char* p = env("PATH")) {
        std::string_view rest = p;
        while (true) {
            // Without another colon, find gives npos, substr takes the whole rest, and the loop
            // ends after adding it. "/a:/b" adds "/a", then "/b".
            auto colon = rest.find(':');
            dirs.emplace_back(std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    dirs.emplace_back("/usr/local/bin");
    dirs.emplace_back("/opt/homebrew/bin");
    dirs.emplace_back("/Applications/Docker.app/Contents/Resources/bin");
    if (const char* h = env("HOME")) {
        dirs.push_back(fs::path(h) / ".docker/bin");
        dirs.push_back(fs::path(h) / ".zarv/bin");
        dirs.push_back(fs::path(h) / "Applications/Docker.app/Contents/Resources/bin");
    }
    std::error_code ec;
    auto exe = fs::canonical("/proc/self/exe", ec);
    if (!ec) dirs.push_back(exe.parent_path() / "../Resources/bin");
    for (const auto& d : dirs) {
        auto c = d / file;
        if (fs::is_regular_file(c, ec)) return c;
    }
    return std::nullopt;
}

// Names the helper only if its program is really there, the same test login uses to choose where
// to save.
std::string store_label(const json& config, std::string_view key) {
    if (auto h = helper_name(config, key); h && helper_path(*h)) return label_of_helper(*h);
    return std::string(KEPT_LABEL);
}

// Tries an identity token, then the base64 "auth", then plain username and password. "dTpwOnE="
// decodes to "u:p:q" and is split at the first colon, so the user is "u" and the secret "p:q". An
// "auth" that doesn't decode to UTF-8 text with a colon ends the search; the plain members aren't
// tried then.
std::optional<SignIn> inline_signin(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    if (auto t = text_member(entry, "identitytoken"); !t.empty()) return SignIn{"<token>", t};
    if (auto a = text_member(entry, "auth"); !a.empty()) {
        auto bytes = zarv_image::b64::decode(a);
        if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
        auto colon = bytes->find(':');
        if (colon == std::string::npos) return std::nullopt;
        return SignIn{bytes->substr(0, colon), bytes->substr(colon + 1)};
    }
    auto u = entry.find("username");
    auto p = text_member(entry, "password");
    if (u != entry.end() && u->is_string() && !p.empty()) return SignIn{u->get<std::string>(), p};
    return std::nullopt;
}

// Reads config.json, changes just its "auths" member and writes everything back, so settings of
// other tools survive. A file that exists but can't be read or parsed is an error and stays
// untouched; only a missing one is started from an empty object.
util::Result<void> edit_auths(Edit change, std::string_view key) {
    auto dir = config_dir();
    if (!dir) return util::fail(util::Kind::not_found, "no home folder");
    fs::path file = *dir / "config.json";
    bool missing = false;
    auto text = read_file(file, missing);
    json config = json::object();
    if (text) {
        config = json::parse(without_bom(*text), nullptr, false);
        if (config.is_discarded()) return util::fail(util::Kind::invalid_data, fmt::format("{}: not JSON", file.string()));
        if (!config.is_object()) return util::fail(util::Kind::invalid_data, "config.json isn't an object");
    } else if (!missing) {
        return util::fail(util::Kind::other, fmt::format("{}: can't be read", file.string()));
    }
    json& auths = config["auths"];
    if (!auths.is_object()) auths = json::object();
    if (change == Edit::placeholder) {
        std::string member(key);
        for (auto it = auths.begin(); it != auths.end(); ++it)
            if (server_key(it.key()) == key) {
                member = it.key();
                break;
            }
        auths[member] = json::object();
    } else {
        // Several spellings can share a key, so the loop goes through them all. erase returns the
        // next position; advancing the erased iterator would be invalid.
        for (auto it = auths.begin(); it != auths.end();) {
            if (server_key(it.key()) == key) it = auths.erase(it);
            else ++it;
        }
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return util::fail(util::Kind::other, ec.message());
    // The temporary file sits beside the real one, as "config.zarv-tmp".
    fs::path tmp = file;
    tmp.replace_extension("zarv-tmp");
    return util::write_atomic(file, config.dump(2), tmp, 0600);
}

// Runs a helper with one verb, feeds it the input and returns what it printed if it exits with 0.
// Otherwise the error text is its trimmed output, which may be empty. Blocks the caller until the
// helper ends or the deadline passes.
util::Result<std::string> run(const fs::path& helper, std::string_view verb, std::string_view input) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the started program, apart from the copies dup2
    // makes. If the helper inherited the write end of its own input, it would never see that input
    // end.
    if (::pipe2(in, O_CLOEXEC) != 0) return util::fail_errno(errno);
    if (::pipe2(out, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        return util::fail_errno(e);
    }
    // Built before the fork: in a process with several threads, the child shouldn't allocate
    // memory between fork and exec.
    std::string path = helper.string(), arg(verb);
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return util::fail_errno(e);
    }
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // The helper's error stream is discarded, so the error text comes from its standard output
        // alone.
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        char* argv[] = {path.data(), arg.data(), nullptr};
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // SIGPIPE is ignored process-wide, so a helper that does not read its input fails the write only.
    std::size_t off = 0;
    // A pipe may take just part of the data at once, so the loop goes on from off. The write end
    // is closed afterwards because helpers read until end of input.
    while (off < input.size()) {
        ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Shared with the reader thread, which can outlive this call when it is detached; a local
    // string would then be gone while still being written.
    auto buf = std::make_shared<std::string>();
    int rfd = out[0];
    // Reads on past the size limit but throws the surplus away, so a talkative helper doesn't
    // stall on a full pipe. The thread owns the read end and closes it.
    std::thread reader([buf, rfd] {
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(rfd, chunk, sizeof chunk);
            if (n <= 0) break;
            if (buf->size() < HELPER_OUTPUT_MAX)
                buf->append(chunk, std::min<std::size_t>(static_cast<std::size_t>(n), HELPER_OUTPUT_MAX - buf->size()));
        }
        ::close(rfd);
    });
    auto deadline = std::chrono::steady_clock::now() + HELPER_DEADLINE;
    int status = 0;
    for (;;) {
        // WNOHANG gives 0 while the helper runs, so the loop can check the deadline every 20 ms
        // instead of blocking.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            int e = errno;
            reader.detach();
            return util::fail_errno(e);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            // Collects the killed child so that it doesn't stay as a zombie; a signal may
            // interrupt the wait, hence the retry.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            // Not joined: a process started by the helper may still hold the output pipe open, and
            // the join would wait for it.
            reader.detach();
            return util::fail(util::Kind::timed_out, "it didn't answer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The buffer may be read only after the join, when the thread has taken in everything and
    // writes no more.
    reader.join();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return *buf;
    return util::fail(util::Kind::other, std::string(util::trim(*buf)));
}

// A helper's "list" answer maps server names to user names. Names become keys, so two spellings of
// a registry give two rows with the same key.
std::vector<std::pair<std::string, std::string>> parse_list(const json& output) {
    std::vector<std::pair<std::string, std::string>> out;
    each_member(output, [&](const std::string& name, const json& v) {
        out.emplace_back(server_key(name), v.is_string() ? v.get<std::string>() : std::string());
    });
    return out;
}

namespace os {

// Gives the entries for one key, or for every server when key is empty.
std::vector<Item> items(std::optional<std::string_view> key) {
    std::vector<Item> out;
    std::optional<std::string> server;
    if (key) server = keychain_server(*key);
    for (const auto& e : keychain_read()) {
        if (!e.is_object() || text_member(e, "label") != KEYCHAIN_LABEL) continue;
        auto s = e.find("server");
        if (s == e.end() || !s->is_string()) continue;
        if (server && s->get<std::string>() != *server) continue;
        out.push_back(Item{s->get<std::string>(), text_member(e, "account"), text_member(e, "data")});
    }
    return out;
}

// Takes out every own entry for the server and writes the file only if there was one.
void remove(std::string_view key) {
    std::string server = keychain_server(key);
    json all = keychain_read(), kept = json::array();
    bool changed = false;
    for (auto& e : all) {
        if (text_member(e, "label") == KEYCHAIN_LABEL && text_member(e, "server") == server) changed = true;
        else kept.push_back(std::move(e));
    }
    if (changed) (void)keychain_write(kept);
}

util::Result<void> add(std::string_view key, std::string_view user, std::string_view secret) {
    // Removing first leaves one entry per server, so a new user replaces the old one instead of
    // hiding behind it.
    remove(key);
    json all = keychain_read();
    all.push_back(json{{"label", KEYCHAIN_LABEL},
                       {"server", keychain_server(key)},
                       {"path", key == HUB_KEY ? "/v1/" : ""},
                       {"protocol", "https"},
                       {"account", std::string(user)},
                       {"data", std::string(secret)}});
    if (auto r = keychain_write(all); !r) return util::fail(util::Kind::other, fmt::format("Keychain error {}", -1));
    return {};
}

}  // namespace os

std::optional<SignIn> find(std::string_view key) {
    json config = read_config();
    auto helper = helper_name(config, key);
    std::optional<fs::path> program = helper ? helper_path(*helper) : std::nullopt;
    if (program) {
        if (auto r = run(*program, "get", key)) {
            auto v = json::parse(*r, nullptr, false);
            auto secret = text_member(v, "Secret");
            if (!secret.empty()) return SignIn{text_member(v, "Username"), secret};
        }
    } else {
        auto found = os::items(key);
        if (!found.empty() && valid_utf8(found.front().secret)) return SignIn{found.front().account, found.front().secret};
    }
    if (config.is_object())
        if (auto a = config.find("auths"); a != config.end() && a->is_object())
            for (auto it = a->begin(); it != a->end(); ++it)
                if (server_key(it.key()) == key) return inline_signin(it.value());
    return std::nullopt;
}

std::string failed(std::string_view key, std::string_view error) {
    return dump(json{{"error", std::string(error)}, {"server", std::string(key)}, {"type", "login"}});
}

// Gathers rows from credsStore, credHelpers, "auths" and the keychain file, in that order. A
// registry known to several of them gets several rows, told apart by "via".
std::string list() {
    json config = read_config();
    json items = json::array(), stores = json::object();
    auto row = [&](const std::string& server, const std::string& user, const std::string& via) {
        items.push_back(json{{"icon", icon_of(server)}, {"server", server}, {"username", user}, {"via", via}});
    };
    if (config.is_object()) {
        if (auto s = config.find("credsStore"); s != config.end() && s->is_string() && valid_helper(s->get<std::string>())) {
            std::string name = s->get<std::string>();
            if (auto p = helper_path(name))
                if (auto r = run(*p, "list", "")) {
                    auto v = json::parse(*r, nullptr, false);
                    if (v.is_object())
                        for (auto& [k, u] : parse_list(v)) row(k, u, "docker-credential-" + name);
                }
        }
        if (auto h = config.find("credHelpers"); h != config.end())
            each_member(*h, [&](const std::string& name, const json& v) {
                // These helpers aren't run here, so their rows have no user name.
                if (!v.is_string() || !valid_helper(v.get<std::string>())) return;
                std::string k = server_key(name);
                stores[k] = store_label(config, k);
                row(k, "", "docker-credential-" + v.get<std::string>());
            });
        if (auto a = config.find("auths"); a != config.end())
            each_member(*a, [&](const std::string& name, const json& v) {
                // "<token>" stands in for a user name when the secret is an identity token, so the
                // page gets an empty name instead. Empty placeholder entries give no sign-in and
                // no row.
                if (auto s = inline_signin(v)) row(server_key(name), s->user == "<token>" ? "" : s->user, "config.json");
            });
    }
    for (const auto& it : os::items(std::nullopt)) row(server_key(it.server), it.account, "the Keychain");
    return dump(json{{"items", items}, {"store", store_label(config, HUB_KEY)}, {"stores", stores}, {"type", "logins"}});
}

// The engine checks the sign-in with the registry first, and it is saved only after that succeeds.
// Every failure returns the event text for the page, so the caller just emits the result.
std::string login(std::string_view name, std::string_view user_typed, std::string_view secret) {
    std::string key = server_key(name);
    if (auto r = ensure_daemon(); !r) return failed(key, fmt::format("Zarv's engine isn't running: {}", r.error().text()));
    std::string user(util::trim(user_typed));
    if (!valid_key(key)) return failed(key, fmt::format("{} isn't a registry name.", key));
    if (user.empty() || secret.empty()) return failed(key, "Enter a username and a token or password.");
    json body = {{"password", std::string(secret)}, {"serveraddress", key}, {"username", user}};
    auto r = client::app.send("POST", "/auth", body);
    if (!r) return failed(key, fmt::format("Zarv's engine didn't answer: {}", r.error().text()));
    if (r->status == 401 || r->status == 403)
        return failed(key, fmt::format("{} didn't accept that username and password or token.",
                                       key == HUB_KEY ? "Docker Hub" : key));
    if (r->status < 200 || r->status > 299) return failed(key, client::Response::error(r->body));
    SignIn save{user, std::string(secret)};
    // When the registry hands out an identity token, the token is saved in place of the password,
    // under the user name "<token>" that helpers expect for it.
    if (auto token = text_member(json::parse(r->body, nullptr, false), "IdentityToken"); !token.empty())
        save = SignIn{"<token>", token};
    json config = read_config();
    std::string store;
    auto helper = helper_name(config, key);
    auto program = helper ? helper_path(*helper) : std::nullopt;
    // The same choice as in find and logout, so what is saved here is found and erased there as
    // long as the config and the helper stay the same.
    if (program) {
        // The members in the order the helpers expect: Secret, ServerURL, Username.
        std::string input = "{\"Secret\":" + json_str(save.secret) + ",\"ServerURL\":" + json_str(key) +
                            ",\"Username\":" + json_str(save.user) + "}";
        if (auto s = run(*program, "store", input); !s)
            return failed(key, fmt::format("docker-credential-{} couldn't save it: {}", *helper, s.error().text()));
        (void)edit_auths(Edit::placeholder, key);
        store = label_of_helper(*helper);
    } else {
        if (auto a = os::add(key, save.user, save.secret); !a)
            return failed(key, fmt::format("Couldn't save it in {}: {}", "the Keychain", a.error().text()));
        store = KEPT_LABEL;
    }
    return dump(json{{"server", key}, {"store", store}, {"type", "login"}, {"username", user}});
}

// Erases the sign-in from its store, then its entry in config.json, which may hold a secret of its
// own. Results are ignored; the listing that handle sends next shows what is left.
void logout(std::string_view name) {
    std::string key = server_key(name);
    if (!valid_key(key)) return;
    json config = read_config();
    auto helper = helper_name(config, key);
    auto program = helper ? helper_path(*helper) : std::nullopt;
    if (program) (void)run(*program, "erase", key);
    else os::remove(key);
    (void)edit_auths(Edit::remove, key);
}

util::Result<void> handle(std::string_view cmd, std::string_view name, const json& value) {
    // Copied into strings because the views and value belong to the caller and may be gone by the
    // time the thread runs.
    std::string c(cmd), n(name), user = text_member(value, "username"), secret = text_member(value, "secret");
    return util::spawn_detached("zarv-login", [c, n, user, secret] {
        if (c == "login") {
            emit(login(n, user, secret));
        } else if (c == "logout") {
            logout(n);
        }
        // Sent after every command, so the page sees the new state following a login or logout.
        // Any other command just gets the list.
        emit(list());
    });
}

}  // namespace zarv::ui::logins
