// The engine client against a scripted engine on a unix socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "client/client.hpp"
#include "diag/log.hpp"
#include "support/process.hpp"

namespace {

using namespace testing_support;
namespace client = zarv::client;

// Answers each connection with the next canned reply and keeps what it was sent.
class FakeEngine {
public:
    // Listening and the environment variable are both in place before the thread starts, so a
    // client call made right after construction finds this engine. The variable belongs to the
    // whole process, so two of these must not be alive at once.
    explicit FakeEngine(std::vector<std::string> replies) : replies_(std::move(replies)) {
        path_ = dir_ / "engine.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path_.c_str());
        // The address was zeroed first, so the path is terminated even though the length passed
        // covers the whole structure.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(fd_, 8);
        ::setenv("ZARV_SOCKET", path_.c_str(), 1);
        // One connection is served at a time and closed after its reply. The order of the replies
        // is therefore the order of the client's calls, and the close is what ends a body sent
        // without a length.
        thread_ = std::thread([this] {
            for (auto& reply : replies_) {
                int c = ::accept(fd_, nullptr, nullptr);
                // Reached when the destructor shuts the socket down while replies are still left
                // over.
                if (c < 0) return;
                std::string req;
                char buf[4096];
                // The request is small: read until its head (and declared body) is in.
                while (req.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    // Leaves the reading loop, not the thread: a request cut short is still
                    // recorded and answered.
                    if (n <= 0) break;
                    req.append(buf, n);
                }
                // A request without this header, such as a plain GET, has no body to wait for.
                auto cl = req.find("Content-Length: ");
                if (cl != std::string::npos) {
                    std::size_t len = std::stoul(req.substr(cl + 16));
                    // Counts the bytes after the blank line. For a body of 15, a head that came
                    // with 6 of them leaves 9 to read.
                    while (req.size() - (req.find("\r\n\r\n") + 4) < len) {
                        ssize_t n = ::read(c, buf, sizeof buf);
                        if (n <= 0) break;
                        req.append(buf, n);
                    }
                }
                {
                    // Recorded before the reply is written, so once a client call has returned
                    // with its answer, request(i) already holds what was sent.
                    std::lock_guard lk(mu_);
                    requests_.push_back(req);
                }
                (void)!::write(c, reply.data(), reply.size());
                ::close(c);
            }
        });
    }
    // The socket goes first because the thread may be waiting in accept; joining before that could
    // wait forever.
    ~FakeEngine() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        ::unsetenv("ZARV_SOCKET");
    }
    // Returns a copy made under the lock, as the thread may still be adding requests. An index not
    // yet reached gives an empty string, which fails a comparison instead of reading past the end.
    std::string request(std::size_t i) {
        std::lock_guard lk(mu_);
        return i < requests_.size() ? requests_[i] : std::string();
    }

private:
    // Declared before the path and the thread, so the directory is destroyed after them.
    TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
    // Needs no lock: after construction it is read by the serving thread alone.
    std::vector<std::string> replies_;
    // Guards requests_, which the serving thread and the test both touch.
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

TEST(Client, RequestHeadersInTheirOrder) {
    FakeEngine e({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
    // The id has to be set before the call, because the X-Zarv-Op line is taken from the scope
    // that is open when the request is made. It stands after the caller's own lines.
    zarv::diag::OpScope op(std::string("pull-0a3f"));
    // The keys are given as b, a and sent as a, b: the JSON object keeps them sorted, so the text
    // and its length of 15 do not depend on the order written here.
    auto r = client::send("POST", "/x", nlohmann::json{{"b", 1}, {"a", "z"}}, "X-Zarv-Background: 1\r\n");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(e.request(0),
              "POST /x HTTP/1.1\r\nHost: zarv\r\nConnection: close\r\nX-Zarv-Background: 1\r\nX-Zarv-Op: pull-0a3f\r\n"
              "Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"a\":\"z\",\"b\":1}");
}

// Each form a caller sends, byte for byte.
TEST(Client, RequestTextsOfEveryForm) {
    // The scope is open for all three cases, yet the id shows up just in the one whose lines came
    // from call_lines: request_text adds neither the id nor Connection: close by itself.
    zarv::diag::OpScope op(std::string("pull-0a3f"));
    struct Case {
        // A missing body and an empty one differ: nullopt sends no content headers, while an empty
        // string sends the type and a length of 0. The last member is the Host value, zarv when
        // left out.
        client::Request request;
        std::string text;
    };
    // Built while the scope is open. It wraps the caller's line between Connection: close and the
    // operation id.
    std::string pull_lines = client::call_lines("X-Registry-Auth: e30=\r\n");
    std::vector<Case> cases{
        {{"GET", "/events", client::BACKGROUND, std::nullopt},
         "GET /events HTTP/1.1\r\nHost: zarv\r\nX-Zarv-Background: 1\r\n\r\n"},
        {{"POST", "/images/create?fromImage=a&tag=b", pull_lines, ""},
         "POST /images/create?fromImage=a&tag=b HTTP/1.1\r\nHost: zarv\r\nConnection: close\r\n"
         "X-Registry-Auth: e30=\r\nX-Zarv-Op: pull-0a3f\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
        {{"POST", "/v1.41/containers/create", "Connection: close\r\n", "{}", "docker"},
         "POST /v1.41/containers/create HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n"
         "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(client::request_text(c.request), c.text);
}

TEST(Client, StreamsAndExecStartsCarryTheCallersLines) {
    // Three replies for three connections: the stream, the accepted exec and the refused one.
    FakeEngine e({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                  "HTTP/1.1 101 UPGRADED\r\n\r\nout",
                  "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"});
    auto s = client::Stream::open("/events", client::BACKGROUND, std::chrono::seconds(5));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(e.request(0), "GET /events HTTP/1.1\r\nHost: zarv\r\nX-Zarv-Background: 1\r\n\r\n");
    // The lines passed to start_exec stand in place of its default ones, so a caller that adds the
    // background mark has to add the upgrade lines too, or the request would not ask for the
    // switch.
    std::string lines = fmt::format("{}{}", client::BACKGROUND, client::UPGRADE);
    auto x = client::start_exec("e1", lines, {.read = std::chrono::seconds(30)});
    ASSERT_TRUE(x) << x.error().text();
    EXPECT_EQ(e.request(1), "POST /exec/e1/start HTTP/1.1\r\nHost: zarv\r\nX-Zarv-Background: 1\r\nConnection: Upgrade\r\n"
                            "Upgrade: tcp\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
                            "{\"Detach\":false,\"Tty\":true}");
    // These bytes were written together with the head and may have been read along with it. rest()
    // has to hand them over, or the start of the command's output would be lost.
    EXPECT_EQ(x->rest().value_or("?"), "out");
    auto refused = client::start_exec("e2");
    // A 500 in place of the upgrade is an error here, unlike in send, and with an empty body the
    // status is what is left to report.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "exec: HTTP 500");
}

// The status reaches the caller; a body the caller could not hold is refused by its bound; a text
// that is not UTF-8 is sent with replacement characters rather than thrown out of the call.
TEST(Client, StatusBoundsAndBodiesThatAreNotUtf8) {
    FakeEngine e({"HTTP/1.1 404 Not Found\r\nContent-Length: 23\r\n\r\n{\"message\":\"No such x\"}",
                  "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n123456789",
                  "HTTP/1.1 409 Conflict\r\nContent-Length: 2\r\n\r\n{}"});
    // The byte ff cannot occur in UTF-8, and the JSON library throws on it by default. It goes out
    // as the three bytes ef bf bd, the replacement character.
    auto nf = client::send("POST", "/x", nlohmann::json{{"env", {std::string("A=\xff")}}});
    // A 404 is still a successful exchange for send: the result holds a response, and the caller
    // looks at ok() or the status.
    ASSERT_TRUE(nf) << nf.error().text();
    EXPECT_EQ(nf->status, 404);
    EXPECT_FALSE(nf->ok());
    EXPECT_EQ(client::Response::error(nf->body), "No such x");
    EXPECT_THAT(e.request(0), ::testing::EndsWith("{\"env\":[\"A=\xef\xbf\xbd\"]}"));
    // Nine bytes are declared against a bound of four, so the call fails with its own kind of
    // error instead of returning a shortened body.
    auto big = client::send("GET", "/y", std::nullopt, {}, {.body_bytes = 4});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, util::Kind::too_large);
    EXPECT_EQ(big.error().text(), "the engine's answer is too large");
    // send_ok makes an error of the status 409. The body has no message member, so the body itself
    // becomes the text.
    auto conflict = client::app.send_ok("DELETE", "/z");
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "{}");
}

struct BodyCase {
    // Becomes the end of the test's name, so it must be unique in the suite and made of letters,
    // digits and underscores.
    const char* name;
    std::string reply;
    std::uint16_t status;
    std::string body;
};

class Bodies : public ::testing::TestWithParam<BodyCase> {};

// One exchange per case; the framing headers decide how much of the reply belongs to the body.
TEST_P(Bodies, AreReadAsFramed) {
    const auto& c = GetParam();
    FakeEngine e({c.reply});
    auto r = client::send("GET", "/x");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
}

// The size 1A is hexadecimal for the 26 letters, and what follows the semicolon is skipped. A 204
// has no body whatever its length says, so the client must not wait for nine bytes. Of two lengths
// the later counts: 2 takes ok out of okay.
INSTANTIATE_TEST_SUITE_P(Client, Bodies, ::testing::Values(
    BodyCase{"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
    BodyCase{"no_content_ignores_length", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, ""},
    BodyCase{"until_close", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nall of it", 200, "all of it"},
    BodyCase{"chunked_with_extension",
             "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n1A;name=v\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nend\r\n0\r\n\r\n",
             200, "abcdefghijklmnopqrstuvwxyzend"},
    BodyCase{"plus_sign_status", "HTTP/1.1 +404 Not Found\r\ncontent-length: 1\r\n\r\nx", 404, "x"},
    BodyCase{"later_header_wins", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nContent-Length: 2\r\n\r\nokay", 200, "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    std::string reply;
    std::string error;
};

class Malformed : public ::testing::TestWithParam<BadCase> {};

// The whole error text is compared, so a size refused while parsing is told apart from one that
// parsed but whose data did not arrive.
TEST_P(Malformed, FailsWithoutTrustingTheSizes) {
    FakeEngine e({GetParam().reply});
    auto r = client::send("GET", "/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), GetParam().error);
}

// The chunk_overflow size is 2 to the power 64, one more than 64 bits hold, so it is refused as a
// number. The huge_chunk size still fits; it parses, and the failure comes from the data ending
// after three bytes.
INSTANTIATE_TEST_SUITE_P(Client, Malformed, ::testing::Values(
    BadCase{"status", "HTTP/1.1 OK\r\n\r\n", "bad status line"},
    BadCase{"chunk_size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "bad chunk"},
    BadCase{"chunk_overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx", "bad chunk"},
    // An announced size far beyond what arrives: an early end, not an allocation of 8 EiB.
    BadCase{"huge_length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc", "failed to fill whole buffer"},
    BadCase{"huge_chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFF0\r\nabc", "failed to fill whole buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Client, GetAndErrorTexts) {
    FakeEngine e({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK",
                  "HTTP/1.1 404 Not Found\r\nContent-Length: 27\r\n\r\n{\"message\":\"no such thing\"}",
                  "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nplain"});
    auto ok = client::get("/_ping");
    ASSERT_TRUE(ok);
    // The body OK is not JSON. A successful status with such a body gives a null value, not an
    // error.
    EXPECT_TRUE(ok->is_null());
    auto nf = client::get_background("/x");
    ASSERT_FALSE(nf);
    // The message member is taken out of a JSON error body; the plain text body further down is
    // used as it stands.
    EXPECT_EQ(nf.error().text(), "no such thing");
    EXPECT_THAT(e.request(1), ::testing::HasSubstr("\r\nX-Zarv-Background: 1\r\n"));
    auto plain = client::get("/y");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text(), "plain");
}

TEST(Client, StreamNeedsAChunkedOk) {
    FakeEngine e({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nline\r\n0\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    auto s = client::Stream::open("/events");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(e.request(0), "GET /events HTTP/1.1\r\nHost: zarv\r\n\r\n");
    // Two layers: the outer one says whether the read worked, the inner one whether there was a
    // chunk.
    auto c = s->chunk();
    ASSERT_TRUE(c && *c);
    EXPECT_EQ(**c, "line");
    auto end = s->chunk();
    ASSERT_TRUE(end);
    // The zero-sized chunk is the orderly end, told by an empty inner value, so a reader can tell
    // it from a broken connection.
    EXPECT_FALSE(*end);
    // The status is 200, but a reply with a fixed length is not a stream, so open refuses it.
    auto bad = client::Stream::open("/events");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "/events: HTTP 200");
}

TEST(Client, ExecCollectsOutputAndExitCode) {
    // exec makes three calls in a row: create, which gives the id e1, start, whose output runs
    // until the connection closes, and a last one for the exit code. The replies must stand in
    // that order.
    FakeEngine e({"HTTP/1.1 201 Created\r\nContent-Length: 11\r\n\r\n{\"Id\":\"e1\"}",
                  "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\n\r\nline one\r\nline two\r\n",
                  "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"ExitCode\":3}"});
    std::vector<std::string> cmd{"sh", "-c", "x"};
    auto r = client::exec("web", cmd);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 3);
    // A terminal ends its lines with a carriage return and a newline; exec gives back plain
    // newlines.
    EXPECT_EQ(r->output, "line one\nline two\n");
    EXPECT_THAT(e.request(0), ::testing::EndsWith(
        "\r\n\r\n{\"AttachStderr\":true,\"AttachStdout\":true,\"Cmd\":[\"sh\",\"-c\",\"x\"],\"Tty\":true}"));
    EXPECT_EQ(e.request(1), "POST /exec/e1/start HTTP/1.1\r\nHost: zarv\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n"
                            "Content-Type: application/json\r\nContent-Length: 27\r\n\r\n{\"Detach\":false,\"Tty\":true}");
}

}  // namespace
