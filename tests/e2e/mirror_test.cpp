// The build image mirror of a real daemon with the busybox image: the pull paths BuildKit asks for,
// the token, and what it refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "image/store.hpp"
#include "support/guest_setup.hpp"

namespace {

namespace fs = std::filesystem;
using api_support::Engine;
using namespace std::chrono_literals;
using testing_support::eventually;

// The ports of the lines "image mirror for builds" in the daemon's log, one per daemon start.
std::vector<std::uint16_t> logged_ports(const Engine& e) {
    // One port per matching line, oldest first, so front() is the first start and back() the
    // latest. The whole log is read again on each call, which lets callers poll until a line shows
    // up.
    std::vector<std::uint16_t> out;
    std::istringstream lines(testing_support::read_text(e.log()));
    for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions turns a line that is not JSON, such as one still being
        // written, into a discarded value. The is_object() test below then skips it before value()
        // could throw.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("msg", "") == "image mirror for builds")
            out.push_back(static_cast<std::uint16_t>(std::stoul(j["fields"]["port"].get<std::string>())));
    }
    return out;
}

// Sends `request` to the mirror, shuts the write side and reads until the mirror closes.
std::string talk(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A marker instead of an empty string, because "" is what a test expects when the mirror
    // accepts a connection and closes it without answering.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    std::size_t off = 0;
    // send() may take only part of the request, so the rest goes out from the new offset.
    // MSG_NOSIGNAL makes a connection already closed by the mirror an error here instead of a
    // SIGPIPE that ends the test process. A failed send only ends the loop, and whatever the
    // mirror answered is still read.
    while (off < request.size()) {
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[65536];
    // Ends when the mirror closes, on an error, or after 60 seconds without data. The limit
    // applies to each wait, not to the whole answer, and what has arrived by then is returned as
    // it is.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string get(std::uint16_t port, const std::string& path, const std::string& method = "GET") {
    return talk(port, method + " " + path + " HTTP/1.1\r\nHost: mirror\r\n\r\n");
}

// Keeps the blank line that ends the head, so the result can be compared with the whole answer to
// a HEAD request. For "HTTP/1.1 200 OK\r\n\r\n" the blank line is found at 15 and all 19
// characters are kept.
std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}
// The name must be spelled exactly as sent. The line break in front of it stops a match on the
// tail of a longer header name. For "Content-Type" the value starts 12 + 4 characters after the
// match: the name, the line break and the colon with its space.
std::string header(const std::string& answer, const std::string& name) {
    auto at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return answer.substr(at, answer.find("\r\n", at) - at);
}

// Compared as whole answers, so the headers, their order and the empty body are all fixed by the
// tests, and a wrong token looks the same as an unknown image.
constexpr std::string_view NOT_FOUND = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view NOT_ALLOWED = "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The engine is declared after the data folder and so is destroyed first, while the store it was
// started on still exists.
struct Mirror {
    testing_support::TempDir data;
    std::optional<zarv_image::store::Image> busybox;
    std::unique_ptr<Engine> engine;
    fs::path token_file;
    std::uint16_t port = 0;

    // A daemon on a store holding busybox, and a token file of the wrong length left from before.
    void start() {
        // The store is filled before the daemon starts on it. The assertions here only leave
        // start(), so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        testing_support::LoadedBusybox bb;
        ASSERT_NO_FATAL_FAILURE(testing_support::load_busybox(data.path(), bb));
        auto images = bb.store->images();
        ASSERT_TRUE(images && images->size() == 1);
        busybox = images->front();
        engine = std::make_unique<Engine>(false, testing_support::EnvChanges{{"ZARV_DATA_DIR", data.path().string()}});
        // The token file lies in the folder above the one that holds the log. It is written before
        // any request is sent, since a request is what makes the mirror look at it; 31 characters
        // is one short of a token.
        token_file = engine->log().parent_path().parent_path() / "build-mirror-token";
        std::ofstream(token_file) << std::string(31, 'a');
        ASSERT_TRUE(eventually([&] { return !logged_ports(*engine).empty(); }, 30s));
        port = logged_ports(*engine).front();
    }
};

TEST(Mirror, ServesStoredImagesByTagAndDigestAndRefusesTheRest) {
    Mirror m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    const auto& img = *m.busybox;
    ASSERT_EQ(img.name, "busybox:latest");
    const std::string repo = "/docker.io/library/busybox";

    // The first request past the method check makes the token; the short one left is replaced.
    EXPECT_EQ(get(m.port, "/v2/" + std::string(31, 'a') + repo + "/manifests/latest"), NOT_FOUND);
    // Read only after the request above, as until then the file still holds the 31 characters.
    std::string token = testing_support::read_text(m.token_file);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    struct stat st {};
    ASSERT_EQ(::stat(m.token_file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits, so only the owner may read or write the token.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string base = "/v2/" + token + repo;

    // This answer is the reference for the requests below: by HEAD, by digest, with a query, and
    // after the restart.
    auto by_tag = get(m.port, base + "/manifests/latest");
    ASSERT_TRUE(by_tag.starts_with("HTTP/1.1 200 OK\r\n")) << by_tag;
    std::string manifest = body_of(by_tag);
    std::string digest = header(by_tag, "Docker-Content-Digest");
    // The digest covers the exact bytes sent, so it is taken from the body as received and not
    // from the parsed JSON.
    EXPECT_EQ(digest, zarv_image::store::sha256_digest(manifest));
    EXPECT_EQ(header(by_tag, "Content-Type"), "application/vnd.oci.image.manifest.v1+json");
    EXPECT_EQ(header(by_tag, "Content-Length"), std::to_string(manifest.size()));
    auto j = nlohmann::json::parse(manifest);
    EXPECT_EQ(j["schemaVersion"], 2);
    EXPECT_EQ(j["mediaType"], "application/vnd.oci.image.manifest.v1+json");
    EXPECT_EQ(j["config"]["digest"], img.config_digest);
    EXPECT_EQ(j["config"]["mediaType"], "application/vnd.oci.image.config.v1+json");
    // substr(7) cuts "sha256:" off the digest, leaving the hex digits that name the blob's file in
    // the store.
    EXPECT_EQ(j["config"]["size"], fs::file_size(m.data.path() / "blobs" / "sha256" / img.config_digest.substr(7)));
    // Must stop the test on a mismatch, because the loop indexes both lists by the same position.
    ASSERT_EQ(j["layers"].size(), img.layers.size());
    for (std::size_t i = 0; i < img.layers.size(); ++i) {
        EXPECT_EQ(j["layers"][i]["digest"], img.layers[i].digest);
        EXPECT_EQ(j["layers"][i]["mediaType"], img.layers[i].media_type);
        EXPECT_EQ(j["layers"][i]["size"], img.layers[i].size);
    }
    EXPECT_EQ(j.dump(), manifest);  // compact, members in name order

    // A client that sends half a head and then nothing holds only its own connection.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(silent, "GET /v2/", 8, MSG_NOSIGNAL), 8);
    // Sent while the silent connection is still open, so a mirror that serves one client at a time
    // would not answer it. The head must match that of the GET, Content-Length included, with no
    // body after it.
    EXPECT_EQ(get(m.port, base + "/manifests/latest", "HEAD"), head_of(by_tag));
    ::close(silent);
    EXPECT_EQ(get(m.port, base + "/manifests/" + digest), by_tag);
    EXPECT_EQ(get(m.port, base + "/manifests/latest?ns=docker.io"), by_tag);

    const auto& layer = img.layers.front();
    auto blob = get(m.port, base + "/blobs/" + layer.digest);
    // Only the start of the answer is printed on failure, as the rest is the binary layer.
    ASSERT_TRUE(blob.starts_with("HTTP/1.1 200 OK\r\n")) << blob.substr(0, 200);
    EXPECT_EQ(header(blob, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(header(blob, "Docker-Content-Digest"), layer.digest);
    EXPECT_EQ(body_of(blob).size(), layer.size);
    EXPECT_EQ(zarv_image::store::sha256_digest(body_of(blob)), layer.digest);
    EXPECT_EQ(get(m.port, base + "/blobs/" + layer.digest, "HEAD"), head_of(blob));
    auto config = get(m.port, base + "/blobs/" + img.config_digest);
    EXPECT_EQ(zarv_image::store::sha256_digest(body_of(config)), img.config_digest);

    std::string upper_token = token;
    for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string wrong_token = token;
    // Changing one digit to another keeps the length and the alphabet valid, so only the
    // comparison with the real token can refuse it.
    wrong_token[0] = wrong_token[0] == '0' ? '1' : '0';
    std::string upper_digest = layer.digest;
    // Starts after "sha256:" so that the algorithm name stays valid and only the hex digits change
    // case.
    for (std::size_t i = 7; i < upper_digest.size(); ++i)
        upper_digest[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_digest[i])));

    struct Case {
        std::string request;
        std::string_view answer;
    };
    // The two alpine cases ask for digests the store does hold, under a repository it does not
    // have: knowing a digest is not enough without an image that contains it.
    const Case cases[] = {
        {"GET /v2/" + wrong_token + repo + "/manifests/latest HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET /v2/" + upper_token + repo + "/manifests/latest HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET /v2" + repo + "/manifests/latest HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET /v2/ HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET /v2/" + token + " HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET /v2/" + token + "/ HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET " + base + "/manifests/nope HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET " + base + "/manifests/latest/x HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET " + base + "/manifests/ HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET /v2/" + token + "/docker.io/library/alpine/blobs/" + layer.digest + " HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET /v2/" + token + "/docker.io/library/alpine/manifests/" + digest + " HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET " + base + "/blobs/" + upper_digest + " HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET " + base + "/blobs/sha256:" + std::string(64, '0') + " HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"GET " + base + "/blobs/../../images.json HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"POST " + base + "/manifests/latest HTTP/1.1\r\nContent-Length: 0\r\n\r\n", NOT_ALLOWED},
        {"get " + base + "/manifests/latest HTTP/1.1\r\n\r\n", NOT_ALLOWED},
        {"\r\n\r\n", NOT_ALLOWED},
        // A head that does not fit in 16 KiB, or that is not text, gets no answer at all.
        {"GET " + base + "/manifests/latest HTTP/1.1\r\nX-Pad: " + std::string(17 * 1024, 'x') + "\r\n\r\n", ""},
        {"GET " + base + "/manifests/latest\xff HTTP/1.1\r\n\r\n", ""},
    };
    // Sent through talk() because get() would add a Host header and always form a proper request
    // line.
    for (const auto& c : cases) EXPECT_EQ(talk(m.port, c.request), c.answer) << c.request.substr(0, 120);

    // From a container, through the guest-to-host relay.
    auto wget = m.engine->docker({"run", "--rm", "busybox", "wget", "-q", "-O-",
                                  "http://198.19.248.254:" + std::to_string(m.port) + base + "/manifests/latest"});
    EXPECT_EQ(wget.status, 0) << wget.err;
    // wget writes only the body to its output, so it is compared with the manifest and not with
    // the whole answer.
    EXPECT_EQ(wget.out, manifest);

    // A second daemon at the same time listens on a port of its own; the first keeps its token
    // across a restart.
    // Its token file holds 32 characters that are not a token of ours: they never reach a path or
    // the builder's configuration, a new token replaces them.
    Engine other(true);
    ASSERT_TRUE(eventually([&] { return !logged_ports(other).empty(); }, 30s));
    auto other_port = logged_ports(other).front();
    EXPECT_NE(other_port, m.port);
    fs::path other_file = other.log().parent_path().parent_path() / "build-mirror-token";
    // The quoted part is 18 characters and the padding 14, which gives the 32 of a real token. A
    // check of the length alone would accept it; the characters have to be checked too.
    const std::string odd = "\"]\n[registry.\"x\"]\n" + std::string(14, 'a');
    ASSERT_EQ(odd.size(), 32u);
    std::ofstream(other_file) << odd;
    // The path is refused, yet the request is enough to have the token replaced before the file is
    // read.
    EXPECT_EQ(get(other_port, "/v2/x"), NOT_FOUND);
    std::string other_token = testing_support::read_text(other_file);
    EXPECT_NE(other_token, odd);
    EXPECT_TRUE(get(other_port, "/v2/" + other_token + repo + "/manifests/latest").starts_with("HTTP/1.1 200 OK\r\n"));
    m.engine->restart();
    // The restarted daemon adds its line to the same log, so the second entry tells that its
    // mirror is listening. Its port may differ from m.port and is therefore read again.
    ASSERT_TRUE(eventually([&] { return logged_ports(*m.engine).size() == 2; }, 30s));
    // The path still carries the token from before the restart, so an equal answer shows that the
    // daemon took it back from the file.
    EXPECT_EQ(get(logged_ports(*m.engine).back(), base + "/manifests/latest"), by_tag);
    EXPECT_EQ(testing_support::read_text(m.token_file), token);
}

}  // namespace
