#include "daemon/mirror/mirror.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/http/http.hpp"
#include "diag/log.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::mirror {

namespace {

using util::UniqueFd;
using zarv_image::store::Image;
using zarv_image::store::Store;

constexpr std::size_t HEAD_LIMIT = 16 * 1024;
constexpr std::size_t READ_CHUNK = 8 * 1024;
constexpr std::size_t TOKEN_LENGTH = 32;
constexpr std::string_view MANIFEST_TYPE = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view CONFIG_TYPE = "application/vnd.oci.image.config.v1+json";
constexpr std::string_view NOT_FOUND = "404 Not Found";
constexpr std::string_view THREAD = "zarv-build-mirror";

std::once_flag STARTED;
std::atomic<bool> START_DONE{false};
std::optional<std::uint16_t> LISTENING;  // written once inside STARTED, read after START_DONE

// A listener on 127.0.0.1 at `port` (0: any free port); empty on any failure.
UniqueFd bind_loopback(std::uint16_t port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return {};
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 128) != 0) return {};
    return s;
}

std::optional<std::uint16_t> local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return std::nullopt;
    return ntohs(a.sin_port);
}

// Runs until the engine is gone. Failures never spin: running out of descriptors pauses inside
// the accept helper, any other failure pauses here.
void accept_loop(std::weak_ptr<engine::Engine> weak, UniqueFd listener) {
    for (;;) {
        auto c = util::socket::accept(listener.get());
        if (!c) {
            if (c.error().kind != util::Kind::would_block) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        auto engine = weak.lock();
        if (!engine) return;  // the connection and the listener close here
        auto conn = std::make_shared<UniqueFd>(std::move(*c));
        (void)util::spawn_detached(std::string(THREAD), [engine, conn] { serve(engine, std::move(*conn)); });
    }
}

std::optional<std::uint16_t> start_once(const std::shared_ptr<engine::Engine>& engine) {
    UniqueFd listener = bind_loopback(preferred_port());
    if (!listener) listener = bind_loopback(0);
    if (!listener) return std::nullopt;
    auto port = local_port(listener.get());
    if (!port) return std::nullopt;
    auto shared = std::make_shared<UniqueFd>(std::move(listener));
    std::weak_ptr<engine::Engine> weak = engine;
    if (!util::spawn_detached(std::string(THREAD), [weak, shared] { accept_loop(weak, std::move(*shared)); }))
        return std::nullopt;
    if (diag::enabled(diag::Level::info)) diag::write(diag::Level::info, "image mirror for builds", {{"port", std::to_string(*port)}});
    return port;
}

// --- the token --------------------------------------------------------------------------------

// The token lands in the builder's configuration file and in URL paths, so only our own form is
// taken from the file; anything else is replaced.
bool token_form(std::string_view t) {
    if (t.size() != TOKEN_LENGTH) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string make_token() {
    auto path = token_path();
    if (!path) return engine::random_hex(TOKEN_LENGTH / 2);
    if (auto text = util::read_file(path->string(), 4096)) {
        auto t = util::trim(*text);
        if (token_form(t)) return std::string(t);
    }
    std::string fresh = engine::random_hex(TOKEN_LENGTH / 2);
    // Removed first and created exclusively, so the secret never goes into a file someone else
    // made or a link points through, and is never readable by others, not even for a moment.
    ::unlink(path->c_str());
    UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) (void)util::write_all(fd.get(), fresh);
    return fresh;
}

// --- one connection ---------------------------------------------------------------------------

enum class Scan { more, done, bad };

// Whether `buf` holds a whole head (the request line and header lines through an empty one, or
// everything when the stream `ended`); its request line goes to `line`. Lines that are not UTF-8
// are bad.
Scan scan_head(std::string_view buf, bool ended, std::string_view& line) {
    auto all = util::lines(buf);
    if (!ended && !buf.ends_with('\n') && !all.empty()) all.pop_back();  // still arriving
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!util::valid_utf8(all[i])) return Scan::bad;
        if (i == 0)
            line = all[i];
        else if (util::trim(all[i]).empty())
            return Scan::done;
    }
    return ended ? Scan::done : Scan::more;
}

// The request line, or nothing when the connection ends without an answer: a read error, a
// silent client past the time-out, or a head that does not fit in HEAD_LIMIT.
std::optional<std::string> read_request_line(int fd) {
    std::string buf;
    char chunk[READ_CHUNK];
    for (;;) {
        auto room = std::min(sizeof chunk, HEAD_LIMIT - buf.size());
        bool ended = false;
        if (room == 0) return std::nullopt;
        auto n = util::read_some(fd, std::span<char>(chunk, room));
        if (!n) return std::nullopt;
        if (*n == 0)
            ended = true;
        else
            buf.append(chunk, *n);
        std::string_view line;
        switch (scan_head(buf, ended, line)) {
            case Scan::done: return std::string(line);
            case Scan::bad: return std::nullopt;
            case Scan::more: break;
        }
    }
}

std::pair<std::string_view, std::string_view> method_and_path(std::string_view line) {
    std::string_view words[2];
    std::size_t i = 0, pos = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (i < 2 && pos < line.size()) {
        while (pos < line.size() && space(line[pos])) ++pos;
        auto start = pos;
        while (pos < line.size() && !space(line[pos])) ++pos;
        if (pos > start) words[i++] = line.substr(start, pos - start);
    }
    return {words[0], words[1]};
}

void send_text(int fd, std::string_view text) { (void)http::write(fd, text); }

// Copies the file to the socket without holding it in memory; stops at an error or a short file.
void send_file(int sock, int file, std::uint64_t size) {
    off_t off = 0;
    while (static_cast<std::uint64_t>(off) < size) {
        auto left = size - static_cast<std::uint64_t>(off);
        ssize_t n = ::sendfile(sock, file, &off, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

// Whether a stored image of the request's repository has the digest as its config or a layer.
bool known_blob(const std::vector<Image>& images, const Request& req) {
    for (const auto& img : images) {
        if (!lookup(req.registry, req.repository, img.name)) continue;
        if (img.config_digest == req.reference) return true;
        for (const auto& l : img.layers)
            if (l.digest == req.reference) return true;
    }
    return false;
}

void serve_blob(int sock, const Store& store, const std::vector<Image>& images, const Request& req, bool body) {
    if (!known_blob(images, req)) return send_text(sock, answer(NOT_FOUND, 0));
    auto path = store.blob_path(req.reference);
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return send_text(sock, answer(NOT_FOUND, 0));
    UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto size = static_cast<std::uint64_t>(st.st_size);
    send_text(sock, answer("200 OK", size,
                           fmt::format("Content-Type: application/octet-stream\r\nDocker-Content-Digest: {}\r\n", req.reference)));
    if (body) send_file(sock, file.get(), size);
}

std::optional<Manifest> find_manifest(const Store& store, const std::vector<Image>& images, const Request& req) {
    if (!req.reference.starts_with("sha256:")) {
        auto ref = zarv_image::reference::Reference::parse(fmt::format("{}/{}:{}", req.registry, req.repository, req.reference));
        if (!ref) return std::nullopt;
        auto name = ref->short_name();
        for (const auto& img : images)
            if (img.name == name) return manifest(store, img);
        return std::nullopt;
    }
    for (const auto& img : images) {
        if (!lookup(req.registry, req.repository, img.name)) continue;
        auto m = manifest(store, img);
        if (m && m->digest == req.reference) return m;
    }
    return std::nullopt;
}

void route(int sock, const engine::Engine& engine, std::string_view line) {
    auto [method, target] = method_and_path(line);
    if (method != "GET" && method != "HEAD") return send_text(sock, answer("405 Method Not Allowed", 0));
    bool body = method == "GET";
    auto req = parse(target, token());
    if (!req) return send_text(sock, answer(NOT_FOUND, 0));
    auto images = engine.store().images();
    if (!images) return send_text(sock, answer(NOT_FOUND, 0));
    if (!req->manifest) return serve_blob(sock, engine.store(), *images, *req, body);
    auto m = find_manifest(engine.store(), *images, *req);
    if (!m) return send_text(sock, answer(NOT_FOUND, 0));
    send_text(sock, answer("200 OK", m->bytes.size(),
                           fmt::format("Content-Type: {}\r\nDocker-Content-Digest: {}\r\n", MANIFEST_TYPE, m->digest)));
    if (body) send_text(sock, m->bytes);
}

}  // namespace

std::uint16_t preferred_port() { return flavor::is_dev() ? 47392 : 47391; }

std::optional<std::uint16_t> start(const std::shared_ptr<engine::Engine>& engine) {
    std::call_once(STARTED, [&] {
        LISTENING = start_once(engine);
        START_DONE.store(true, std::memory_order_release);
    });
    return LISTENING;
}

std::optional<std::uint16_t> listening() {
    if (!START_DONE.load(std::memory_order_acquire)) return std::nullopt;
    return LISTENING;
}

std::optional<std::filesystem::path> token_path() {
    auto dir = paths::state_dir();
    if (!dir) return std::nullopt;
    return *dir / "build-mirror-token";
}

std::string token() {
    static const std::string TOKEN = make_token();
    return TOKEN;
}

std::optional<Request> parse(std::string_view path, std::string_view token) {
    if (token.empty()) return std::nullopt;
    path = path.substr(0, path.find('?'));
    std::string prefix = fmt::format("/v2/{}/", token);
    if (!path.starts_with(prefix)) return std::nullopt;
    auto rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    Request req;
    req.registry = std::string(rest.substr(0, slash));
    auto tail = rest.substr(slash + 1);
    std::size_t at = tail.rfind("/manifests/");
    std::size_t skip = std::string_view("/manifests/").size();
    req.manifest = at != std::string_view::npos;
    if (!req.manifest) {
        at = tail.rfind("/blobs/");
        skip = std::string_view("/blobs/").size();
        if (at == std::string_view::npos) return std::nullopt;
    }
    req.repository = std::string(tail.substr(0, at));
    req.reference = std::string(tail.substr(at + skip));
    if (req.repository.empty() || req.reference.empty() || req.reference.find('/') != std::string::npos) return std::nullopt;
    return req;
}

std::optional<Manifest> manifest(const Store& store, const Image& image) {
    auto path = store.blob_path(image.config_digest);
    if (!path) return std::nullopt;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    nlohmann::json layers = nlohmann::json::array();
    for (const auto& l : image.layers) layers.push_back({{"digest", l.digest}, {"mediaType", l.media_type}, {"size", l.size}});
    // nlohmann's objects keep their members sorted by name, the order these bytes need.
    nlohmann::json m = {
        {"config", {{"digest", image.config_digest}, {"mediaType", CONFIG_TYPE}, {"size", static_cast<std::uint64_t>(st.st_size)}}},
        {"layers", std::move(layers)},
        {"mediaType", MANIFEST_TYPE},
        {"schemaVersion", 2},
    };
    Manifest out;
    out.bytes = m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.digest = zarv_image::store::sha256_digest(out.bytes);
    return out;
}

bool lookup(std::string_view registry, std::string_view repository, std::string_view name) {
    auto ref = zarv_image::reference::Reference::parse(name);
    return ref && ref->registry == registry && ref->repository == repository;
}

std::string answer(std::string_view status, std::uint64_t length, std::string_view extra) {
    return fmt::format("HTTP/1.1 {}\r\nConnection: close\r\nContent-Length: {}\r\n{}\r\n", status, length, extra);
}

void serve(const std::shared_ptr<engine::Engine>& engine, UniqueFd conn) {
    // A silent client ends after the time-out; one that stops reading a blob likewise, so no
    // connection keeps its thread and the engine for ever.
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto line = read_request_line(conn.get());
    if (!line || !engine) return;
    route(conn.get(), *engine, *line);
}

}  // namespace zarv::daemon::mirror
