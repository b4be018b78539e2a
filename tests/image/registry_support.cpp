/*
 * Runs real registry processes and hand-written HTTP peers on loopback ports. Registry writes a
 * config, starts docker-registry as a Child and waits for its port before the constructor returns;
 * seed then fills it through skopeo. Server accepts connections on one thread, serves each on its
 * own, and records a request under a mutex before the handler answers it. TokenServer puts a
 * token-signing handler on such a Server, and must exist before a Registry that is configured with
 * its realm and certificate. A failing external tool throws std::runtime_error.
 */
#include "registry_support.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "image/b64.hpp"
#include "image/store.hpp"

namespace fs = std::filesystem;

namespace registry_test {

using image_test::read_file;
using image_test::run;
using image_test::write_file;

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The socket
// is closed so that the caller's server can bind the port itself.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Runs argv with stdin from /dev/null and both output streams appended to the log. A program that
// cannot be started ends the child with 127; the constructor itself does not report it.
Child::Child(const std::vector<std::string>& argv, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        int n = ::open("/dev/null", O_RDONLY);
        ::dup2(n, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

Child::~Child() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 100 tries of 20 ms give the process about 2 seconds before SIGKILL. Once waitpid has reaped
    // it the pid may be reused, so no further signal is sent.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// Each try takes a new socket, because one whose connect failed cannot be relied on for another.
// False means that nothing accepted a connection in time.
bool wait_listening(std::uint16_t port, int millis) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
        if (r == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Makes a self-signed CA, then a server key with its request, and has the CA sign that request.
// Signing comes last because it reads the output of both earlier steps.
Pki make_pki(const fs::path& dir, const std::string& name) {
    Pki p{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    auto must = [](const std::vector<std::string>& argv) {
        auto e = run(argv);
        if (e.status != 0) throw std::runtime_error("openssl failed: " + e.err);
    };
    fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
    must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
          ca_key.string(), "-out", p.ca_cert.string(), "-days", "2", "-subj", "/CN=zarv test CA"});
    must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
          p.key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
    // Clients match the host name against subjectAltName, and x509 -req does not take extensions
    // over from the request by default, so a file supplies them.
    write_file(ext, fmt::format("subjectAltName=DNS:{}\nbasicConstraints=CA:FALSE\n", name));
    must({"openssl", "x509", "-req", "-in", csr.string(), "-CA", p.ca_cert.string(), "-CAkey", ca_key.string(),
          "-CAcreateserial", "-out", p.cert.string(), "-days", "2", "-extfile", ext.string()});
    return p;
}

// Throws when htpasswd fails or the port does not open in time. In the second case child_ is
// already set, so its destructor ends the process.
Registry::Registry(RegistryOptions o) {
    storage_ = o.storage.empty() ? dir_.path() / "storage" : o.storage;
    fs::create_directories(storage_);
    port_ = free_port();
    // The text ends inside the http section, so the indented tls lines must be appended first.
    // auth starts at column 0 and opens a new section, after which they would land in the wrong
    // place.
    std::string cfg = fmt::format(
        "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\nstorage:\n  filesystem:\n"
        "    rootdirectory: {}\n  delete:\n    enabled: true\nhttp:\n  addr: 127.0.0.1:{}\n",
        storage_.string(), port_);
    if (o.tls) cfg += fmt::format("  tls:\n    certificate: {}\n    key: {}\n", o.tls->cert.string(), o.tls->key.string());
    // This branch and the token branch each write a top-level auth section, so options should set
    // user or token, not both.
    if (!o.user.empty()) {
        auto e = run({"htpasswd", "-Bbn", o.user, o.password});
        if (e.status != 0) throw std::runtime_error("htpasswd failed: " + e.err);
        write_file(dir_.path() / "htpasswd", e.out);
        cfg += fmt::format("auth:\n  htpasswd:\n    realm: basic-realm\n    path: {}\n", (dir_.path() / "htpasswd").string());
    }
    if (o.token)
        cfg += fmt::format("auth:\n  token:\n    realm: {}\n    service: {}\n    issuer: {}\n    rootcertbundle: {}\n",
                           o.token->realm(), TokenServer::SERVICE, TokenServer::ISSUER, o.token->certificate().string());
    write_file(dir_.path() / "config.yml", cfg);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"docker-registry", "serve", (dir_.path() / "config.yml").string()},
        dir_.path() / "registry.log");
    if (!wait_listening(port_)) throw std::runtime_error("docker-registry did not start: " + read_file(dir_.path() / "registry.log"));
}

// An empty source means the busybox fixture. Without --all skopeo copies just one platform's image
// out of an index, so a multi-arch source needs it to arrive whole.
void seed(const Registry& reg, const std::string& target, const std::string& source, const std::string& creds,
          bool all) {
    std::string src = source.empty() ? "oci:" + image_test::busybox().oci.string() + ":latest" : source;
    std::vector<std::string> argv{"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false"};
    if (!creds.empty()) argv.push_back("--dest-creds=" + creds);
    if (all) argv.push_back("--all");
    argv.push_back(src);
    argv.push_back("docker://" + reg.host() + "/" + target);
    auto e = run(argv);
    if (e.status != 0) throw std::runtime_error("skopeo copy failed: " + e.err);
}

// Adds an arm64 variant that differs only in the architecture its config states; the layers are
// shared with amd64. Blobs are written from the bottom up, config, manifest, index, because each
// names the digest and size of the one below.
fs::path make_multi_arch(const fs::path& dir, std::string* amd64_digest) {
    using nlohmann::json;
    fs::path layout = dir / "multi";
    fs::copy(image_test::busybox().oci, layout, fs::copy_options::recursive);
    auto blob = [&](const std::string& digest) { return layout / "blobs" / "sha256" / digest.substr(7); };
    auto put_blob = [&](const std::string& bytes) {
        std::string d = zarv_image::store::sha256_digest(bytes);
        write_file(blob(d), bytes);
        return d;
    };
    json top = json::parse(read_file(layout / "index.json"));
    json amd_desc = top["manifests"][0];
    json manifest = json::parse(read_file(blob(amd_desc["digest"])));
    json config = json::parse(read_file(blob(manifest["config"]["digest"])));
    config["architecture"] = "arm64";
    std::string arm_config = config.dump();
    manifest["config"]["digest"] = put_blob(arm_config);
    manifest["config"]["size"] = arm_config.size();
    std::string arm_manifest = manifest.dump();
    std::string arm_digest = put_blob(arm_manifest);
    amd_desc.erase("annotations");
    amd_desc["platform"] = {{"os", "linux"}, {"architecture", "amd64"}};
    json arm_desc = {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"digest", arm_digest},
                     {"size", arm_manifest.size()},
                     {"platform", {{"os", "linux"}, {"architecture", "arm64"}}}};
    // arm64 is listed first, so a client on amd64 that took the first entry without matching the
    // platform would get the wrong image.
    json index = {{"schemaVersion", 2},
                  {"mediaType", "application/vnd.oci.image.index.v1+json"},
                  {"manifests", json::array({arm_desc, amd_desc})}};
    std::string index_bytes = index.dump();
    std::string index_digest = put_blob(index_bytes);
    json entry = {{"mediaType", "application/vnd.oci.image.index.v1+json"},
                  {"digest", index_digest},
                  {"size", index_bytes.size()},
                  {"annotations", {{"org.opencontainers.image.ref.name", "multi"}}}};
    top["manifests"] = json::array({entry});
    write_file(layout / "index.json", top.dump());
    if (amd64_digest) *amd64_digest = amd_desc["digest"].get<std::string>();
    return layout;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the test process.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// response(404, {}, "{}") carries "Content-Length: 2". With the length left out and no other
// framing header, the client finds the end of the body by the connection closing, so the handler
// must return false.
std::string response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view body, bool with_length) {
    std::string out = fmt::format("HTTP/1.1 {} X\r\n", status);
    for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
    if (with_length) out += fmt::format("Content-Length: {}\r\n", body.size());
    out += "\r\n";
    out += body;
    return out;
}

// Port 0 lets the kernel choose, and getsockname reads the number back. The acceptor thread starts
// last, when the socket it polls is listening.
Server::Server(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
        for (;;) {
            // The 50 ms limit lets the thread see stopping_ soon even when no client connects; a
            // blocking accept would keep the destructor's join waiting.
            pollfd p{listen_fd_, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (stopping_) return;
            if (r <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::lock_guard lk(mu_);
            open_fds_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

// The order matters. release() wakes handlers stalled in wait_released(), joining the acceptor
// stops both lists from growing, and shutdown makes blocked recv calls return so that the workers
// can be joined. Closing comes after that, so no worker uses a descriptor number that was given
// out again.
Server::~Server() {
    stopping_ = true;
    release();
    acceptor_.join();
    {
        std::lock_guard lk(mu_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // mu_ must be free here, since a worker may still need it to record a request before it ends.
    for (auto& t : workers_) t.join();
    for (int fd : open_fds_) ::close(fd);
    ::close(listen_fd_);
}

// The flag stays set, so handlers that call wait_released() later do not block either.
void Server::release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
}

void Server::wait_released() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_; });
}

std::vector<Server::Request> Server::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

namespace {
struct FdSource final : http1::Source {
    int fd;
    explicit FdSource(int f) : fd(f) {}
    util::Result<std::size_t> read_some(std::span<char> buf) override {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) return util::fail_errno(errno);
        return static_cast<std::size_t>(n);
    }
};
}  // namespace

// Serves one connection until the peer stops, a request cannot be read or the handler returns
// false. It only shuts the socket down; the destructor closes it.
void Server::serve(int fd) {
    FdSource src(fd);
    http1::Reader reader(src);
    for (;;) {
        auto text = http1::read_head(reader);
        if (!text) break;
        auto head = http1::parse_request_head(*text);
        if (!head) break;
        Request req{*head, {}};
        auto frame = http1::request_framing(*head);
        if (!frame) break;
        http1::BodyReader body(*frame);
        char buf[65536];
        bool broken = false;
        for (;;) {
            auto n = body.read(reader, buf);
            if (!n) {
                broken = true;
                break;
            }
            if (*n == 0) break;
            req.body.append(buf, *n);
        }
        if (broken) break;
        {
            // Recorded before the answer goes out, so a client that has its answer can count on
            // requests() holding the request. The lock ends before the handler runs, because
            // wait_released() takes the same mutex.
            std::lock_guard lk(mu_);
            requests_.push_back(req);
        }
        if (!handler_(req, fd)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
}

HandImage hand_image(std::size_t layer_size) {
    HandImage h;
    h.layer.resize(layer_size);
    // A fixed pattern keeps the digest the same on every run: byte 1 is 7919 >> 3 = 989, cut to
    // its low 8 bits, 221.
    for (std::size_t i = 0; i < layer_size; ++i) h.layer[i] = static_cast<char>((i * 7919) >> 3);
    h.config = R"({"architecture":"amd64","os":"linux","created":"2024-01-01T00:00:00Z","config":{"Cmd":["/bin/sh"]}})";
    h.config_digest = zarv_image::store::sha256_digest(h.config);
    h.layer_digest = zarv_image::store::sha256_digest(h.layer);
    // Doubled braces come out as single ones in fmt. The manifest embeds both digests and sizes,
    // so config and layer must be final by now.
    h.manifest = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[{{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"{}","size":{}}}]}})",
        h.config_digest, h.config.size(), h.layer_digest, h.layer.size());
    h.manifest_digest = zarv_image::store::sha256_digest(h.manifest);
    return h;
}

namespace {

// JWTs use the URL-safe alphabet without padding: 64 signature bytes encode to 88 characters, of
// which the two trailing '=' go, leaving 86.
std::string b64url(std::string_view bytes) {
    std::string out = zarv_image::b64::encode(bytes);
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Decodes a form-style query value: "a%3Ab+c" becomes "a:b c". A '%' without two hex digits after
// it is kept as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

}  // namespace

// The server starts last, because its threads call answer(), which reads key_pem_ and x5c_.
// server_ is also the last member, so its threads are joined before the strings they use are
// destroyed.
TokenServer::TokenServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    cert_ = dir_.path() / "signer.pem";
    fs::path key = dir_.path() / "signer.key", der = dir_.path() / "signer.der";
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              key.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=zarv test token signer"},
             {"openssl", "x509", "-in", cert_.string(), "-outform", "DER", "-out", der.string()}}) {
        auto e = run(argv);
        if (e.status != 0) throw std::runtime_error("openssl failed: " + e.err);
    }
    key_pem_ = read_file(key);
    x5c_ = zarv_image::b64::encode(read_file(der));
    server_ = std::make_unique<Server>([this](const Server::Request& r, int fd) { return answer(r, fd); });
}

std::string TokenServer::sign(std::string_view input) const {
    BIO* bio = BIO_new_mem_buf(key_pem_.data(), static_cast<int>(key_pem_.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // On input len is the room in der, on return the real length; a P-256 signature takes at most
    // 72 bytes in DER.
    std::string der(128, '\0');
    std::size_t len = der.size();
    bool ok = pkey && ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) throw std::runtime_error("cannot sign a test token");
    // JWS wants the two 32-byte numbers side by side, not OpenSSL's DER sequence.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    if (!sig) throw std::runtime_error("cannot read a test token's signature");
    unsigned char raw[64];
    // BN_bn2binpad fills up with leading zeros, so a number that fits in 31 bytes still takes 32
    // and s starts at offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
    ECDSA_SIG_free(sig);
    return b64url(std::string_view(reinterpret_cast<const char*>(raw), 64));
}

// The access list of the token repeats the scopes asked for when the request is granted. Returning
// true keeps the connection open for more requests.
bool TokenServer::answer(const Server::Request& r, int fd) const {
    std::string_view target = r.head.target;
    if (!target.starts_with("/token")) {
        send_all(fd, response(404, {}, "{}"));
        return true;
    }
    // As public token services do, a request without credentials gets a token that grants nothing.
    const std::string* auth = r.header("authorization");
    bool grant = user_.empty() || auth;
    if (!user_.empty() && auth) {
        if (*auth != "Basic " + zarv_image::b64::encode(user_ + ":" + password_)) {
            send_all(fd, response(401, {{"Content-Type", "application/json"}}, R"({"details":"incorrect username or password"})"));
            return true;
        }
    }
    nlohmann::json access = nlohmann::json::array();
    std::string account;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        std::string_view rest = target.substr(q + 1);
        while (!rest.empty()) {
            std::string_view item = rest.substr(0, rest.find('&'));
            // Drops the item and its '&'. The last item has no '&', so min keeps the count within
            // what is left.
            rest.remove_prefix(std::min(rest.size(), item.size() + 1));
            auto eq = item.find('=');
            if (eq == std::string_view::npos) continue;
            std::string value = percent_decode(item.substr(eq + 1));
            if (item.substr(0, eq) == "account") account = value;
            if (item.substr(0, eq) != "scope" || !grant) continue;
            // "repository:name:pull,push", possibly several separated by blanks.
            std::string_view scopes = value;
            while (!scopes.empty()) {
                std::string_view one = scopes.substr(0, scopes.find(' '));
                scopes.remove_prefix(std::min(scopes.size(), one.size() + 1));
                // The name lies between the first and the last colon, so it may hold colons
                // itself: "repository:a:5000/b:pull" gives the name "a:5000/b". A scope with fewer
                // than two colons is skipped.
                auto first = one.find(':'), last = one.rfind(':');
                if (first == std::string_view::npos || first == last) continue;
                nlohmann::json actions = nlohmann::json::array();
                std::string_view list = one.substr(last + 1);
                while (!list.empty()) {
                    std::string_view a = list.substr(0, list.find(','));
                    list.remove_prefix(std::min(list.size(), a.size() + 1));
                    actions.push_back(std::string(a));
                }
                access.push_back({{"type", std::string(one.substr(0, first))},
                                  {"name", std::string(one.substr(first + 1, last - first - 1))},
                                  {"actions", actions}});
            }
        }
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json header = {{"alg", "ES256"}, {"typ", "JWT"}, {"x5c", {x5c_}}};
    // nbf lies 60 seconds back, which allows for clock differences. The expires_in of 300 sent
    // below is shorter than the 600 seconds here, so a client that heeds it renews in time.
    nlohmann::json claims = {{"iss", ISSUER},   {"sub", account},     {"aud", SERVICE},
                             {"exp", now + 600}, {"nbf", now - 60},   {"iat", now},
                             {"jti", fmt::format("{}-{}", now, r.head.target.size())}, {"access", access}};
    std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    std::string token = input + "." + sign(input);
    send_all(fd, response(200, {{"Content-Type", "application/json"}},
                          nlohmann::json{{"token", token}, {"expires_in", 300}}.dump()));
    return true;
}

}  // namespace registry_test
