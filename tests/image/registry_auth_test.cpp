// Registry authentication, platforms, errors and the connection race, as tables of cases.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <fmt/format.h>

#include "image/b64.hpp"
#include "image/connect.hpp"
#include "image/registry.hpp"
#include "support/process.hpp"

namespace {

using namespace zarv_image;
using Params = std::map<std::string, std::string>;

// Whether thread `tid` of this process sits in system call `nr`.
bool blocked_in(pid_t tid, long nr) {
    // The kernel puts the call number first in this file while the thread is blocked, and a word
    // such as "running" otherwise.
    std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
    long got = -1;
    // The stream has to be tested too: a failed read stores 0 in `got`, and 0 can be a real call
    // number.
    return bool(in >> got) && got == nr;
}

TEST(RegistryAuth, ParseChallenge) {
    struct Case {
        const char* text;
        Params want;
    };
    // A comma inside quotes does not split a value, an unquoted value runs to the next comma with
    // its trailing space, keys become lower case and the last duplicate wins. A stray comma ends
    // up in the next key, as in ", service". Just the Bearer scheme is taken off, so a Basic
    // challenge yields the key "basic realm".
    const Case cases[] = {
        {R"(Bearer realm="https://auth.example/token",service="reg",scope="repository:a/b:pull")",
         {{"realm", "https://auth.example/token"}, {"service", "reg"}, {"scope", "repository:a/b:pull"}}},
        {R"(bearer realm="https://a/t?x=1,y=2",service="s")", {{"realm", "https://a/t?x=1,y=2"}, {"service", "s"}}},
        {"Bearer realm=plain value ,service=s", {{"realm", "plain value "}, {"service", "s"}}},
        {R"(Bearer REALM="r", Service="s")", {{"realm", "r"}, {"service", "s"}}},
        {R"(Bearer realm="r", , service="s")", {{"realm", "r"}, {", service", "s"}}},
        {R"(Bearer realm="unclosed)", {{"realm", "unclosed"}}},
        {R"(Bearer realm="a",realm="b")", {{"realm", "b"}}},
        {"Bearer", {}},
        {"", {}},
        {R"(Basic realm="basic-realm")", {{"basic realm", "basic-realm"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(registry::parse_challenge(c.text), c.want) << c.text;
}

TEST(RegistryAuth, WithoutScope) {
    // The challenge is written anew from its parts, so "BEARER" comes back as "Bearer". Without a
    // realm, or with another scheme, there is no result.
    EXPECT_EQ(registry::without_scope(R"(Bearer realm="https://a/t",service="s",scope="repository:x:pull")"),
              R"(Bearer realm="https://a/t",service="s")");
    EXPECT_EQ(registry::without_scope(R"(BEARER realm="https://a/t")"), R"(Bearer realm="https://a/t")");
    EXPECT_EQ(registry::without_scope(R"(Bearer service="s")"), std::nullopt);
    EXPECT_EQ(registry::without_scope(R"(Basic realm="r")"), std::nullopt);
}

TEST(RegistryAuth, Base64) {
    EXPECT_EQ(b64::encode(""), "");
    EXPECT_EQ(b64::encode("A"), "QQ==");
    // The last six bits are all ones, which is "/" in the standard alphabet and "_" in the
    // URL-safe one; the decoding table below accepts both.
    EXPECT_EQ(b64::encode("ab?"), "YWI/");
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // Padding is optional and white space is skipped. A single "Q" holds six bits, too few for a
    // byte, so it fails. "QR" gives "A" like "QQ": the four bits left over after the first byte
    // are dropped without being checked.
    const Case cases[] = {
        {"QQ", "A"}, {"QQ==", "A"}, {"Q", std::nullopt}, {"YWI/", "ab?"}, {"YWI_", "ab?"}, {" Y W\nI / ", "ab?"},
        {"====", ""}, {"YW*I", std::nullopt}, {"QR", "A"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(b64::decode(c.in), c.out) << c.in;
}

TEST(RegistryAuth, CredentialsFromHeader) {
    auto header = [](const std::string& json) { return b64::encode(json); };
    // Encoded twice: the inner text is user and password, the outer one the JSON around it. The
    // split is at the first colon, so "bob:pa:ss" keeps "pa:ss" as the password.
    auto c = registry::Credentials::from_header(header(R"({"auth":")" + b64::encode("bob:pa:ss") + R"("})"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->username, "bob");
    EXPECT_EQ(c->password, "pa:ss");
    EXPECT_FALSE(registry::Credentials::from_header(header(R"({"auth":")" + b64::encode("nocolon") + R"("})")));
    // URL-safe alphabet without padding reads like the standard form.
    std::string std_form = header(R"({"username":"u?>","password":"p"})");
    std::string url_form = std_form;
    // The "?" in the user name is the third byte of its group and encodes to "/", so this
    // replacement really changes the text.
    for (char& ch : url_form) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    while (url_form.ends_with('=')) url_form.pop_back();
    EXPECT_EQ(registry::Credentials::from_header(std_form), registry::Credentials::from_header(url_form));
    // White space around the header is allowed, but a character outside both alphabets makes the
    // whole header unusable.
    EXPECT_TRUE(registry::Credentials::from_header("  " + std_form + "\n"));
    EXPECT_FALSE(registry::Credentials::from_header("*" + std_form));
    // A repeated field and a value of the wrong type are both refused. A registry token is enough
    // without a user name, but an empty object is not.
    EXPECT_FALSE(registry::Credentials::from_header(header(R"({"username":"a","username":"b"})")));
    EXPECT_FALSE(registry::Credentials::from_header(header(R"({"username":1})")));
    EXPECT_TRUE(registry::Credentials::from_header(header(R"({"registrytoken":"t"})")));
    EXPECT_FALSE(registry::Credentials::from_header(header(R"({})")));
    registry::Credentials who{.username = "u", .password = "p"};
    // "dTpw" is the Base64 form of "u:p".
    EXPECT_EQ(who.basic(), "Basic dTpw");
}

TEST(RegistryAuth, TokenCacheLifetimes) {
    // The caches belong to the process, so they are cleared before and after, to keep tests from
    // seeing one another's tokens.
    registry::clear_caches();
    // A clock that moves only when the test moves it.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // The lambda holds its own shared pointer to the time, so moving `*now` in the test moves the
    // clock that the cache reads.
    registry::set_token_clock([now] { return *now; });
    registry::Client::remember_token("k1", "Bearer a", std::chrono::seconds(300));
    EXPECT_EQ(registry::Client::cached_token("k1"), "Bearer a");
    registry::Client::remember_token("k2", "Bearer b", std::chrono::milliseconds(10));  // kept 9 ms
    *now += std::chrono::milliseconds(8);
    // 8 ms have passed, still inside the 9 ms. One more millisecond reaches the end exactly, and
    // that already counts as expired.
    EXPECT_EQ(registry::Client::cached_token("k2"), "Bearer b");
    *now += std::chrono::milliseconds(1);
    EXPECT_EQ(registry::Client::cached_token("k2"), std::nullopt);
    EXPECT_EQ(registry::Client::cached_token("k1"), "Bearer a");
    // Takes the test's clock out again, since it would otherwise stay in place for later tests in
    // this process.
    registry::set_token_clock(nullptr);
    auto anon = registry::Client::make();
    auto with = anon;
    with.credentials = registry::Credentials{.username = "u", .password = "p"};
    // who() gives "-" without credentials and otherwise a "sha256:" text. A different password
    // alone changes that text, so two logins of one user are told apart.
    EXPECT_EQ(anon.who(), "-");
    EXPECT_TRUE(with.who().starts_with("sha256:"));
    auto other = with;
    other.credentials->password = "q";
    EXPECT_NE(with.who(), other.who());
    registry::clear_caches();
}

TEST(RegistryAuth, BasicChallengeWithoutCredentials) {
    auto c = registry::Client::make();
    // The scheme is matched in any case. Without credentials the answer is a 401 error made on
    // this side, with a hint for the user.
    auto a = c.answer(R"(BASIC realm="x")", "repository:a:pull", "127.0.0.1:1");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().status, 401);
    EXPECT_EQ(a.error().body, "unauthorized: authentication required (docker login)");
    c.credentials = registry::Credentials{.username = "u", .password = "p"};
    // Basic needs no token request: the header comes from the credentials alone, so "r" need not
    // be a reachable registry.
    EXPECT_EQ(c.answer("basic", "", "r")->header, "Basic dTpw");
    // An empty challenge has no realm to ask for a token, so it fails as a network error even
    // though credentials are set.
    auto none = c.answer("", "s", "r");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "network error: registry sent no token realm");
}

TEST(RegistryPlatform, Parse) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // The variant after the architecture is dropped, a bare architecture is taken as linux, and
    // "aarch64", "x86_64" and "x86-64" get their common names. An empty half is refused. Upper
    // case is kept as it is.
    const Case cases[] = {
        {"linux/arm64/v8", "linux/arm64"}, {"aarch64", "linux/arm64"}, {"linux/x86-64", "linux/amd64"},
        {"x86_64", "linux/amd64"},         {"linux/", std::nullopt},   {"/amd64", std::nullopt},
        {"", std::nullopt},                {"Linux/AMD64", "Linux/AMD64"},
    };
    for (const auto& c : cases) {
        auto p = registry::Platform::parse(c.in);
        EXPECT_EQ(p ? std::optional(p->to_string()) : std::nullopt, c.out) << c.in;
    }
}

TEST(RegistryError, Display) {
    // The body is cut after 200 characters to keep the message short.
    std::string body(300, 'x');
    EXPECT_EQ(registry::Error::status_error("http://r/v2/", 500, body).display(),
              "http://r/v2/ returned HTTP 500: " + std::string(200, 'x'));
    std::string wide;
    // 250 characters of two bytes each make 500 bytes. The cut counts characters, so 200 of them,
    // or 400 bytes, remain and none is split in the middle.
    for (int i = 0; i < 250; ++i) wide += "\u00e9";
    EXPECT_EQ(registry::Error::status_error("u", 500, wide).display(), "u returned HTTP 500: " + wide.substr(0, 400));
    EXPECT_EQ(registry::Error::status_error("u", 404, "").display(), "u returned HTTP 404");
    registry::Error np{registry::ErrorKind::no_platform};
    np.wanted = "linux/s390x";
    // With no platforms recorded the list after "available: " is empty, but the words stay.
    EXPECT_EQ(np.display(), "no linux/s390x image; available: ");
    EXPECT_EQ(registry::Error::cancelled().display(), "pull cancelled");
    EXPECT_EQ(registry::Error::manifest("m").to_util().message, "unexpected manifest: m");
}

TEST(ConnectRace, OrderAndFailures) {
    // Dereferences the result at once, so it is meant for valid address literals. Port 1 is a
    // placeholder, as no connection is opened.
    auto a = [](const char* ip) { return *http1::Address::from_ip(ip, 1); };
    std::vector<http1::Address> in{a("10.0.0.1"), a("10.0.0.2"), a("::1"), a("::2"), a("::3")};
    std::vector<std::string> order;
    for (const auto& x : connect::interleave(in)) order.push_back(x.text());
    // The families take turns, starting with that of the first address, and keep their own order.
    // When the IPv4 addresses run out, the remaining IPv6 ones follow.
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1:1", "[::1]:1", "10.0.0.2:1", "[::2]:1", "[::3]:1"}));

    using S = std::shared_ptr<int>;
    // The callback must not run for an empty list. ADD_FAILURE records the fault without stopping,
    // so the lambda still has to return a value.
    auto empty = connect::race<S>({}, std::nullopt, [](const http1::Address&, connect::Clock::duration) -> util::Result<S> {
        ADD_FAILURE() << "no attempt expected";
        return std::make_shared<int>(0);
    });
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "no addresses to connect to");
    EXPECT_EQ(empty.error().kind, util::Kind::addr_not_available);

    // A refused first attempt lets the second start at once, not after the 250 ms gap.
    auto t0 = connect::Clock::now();
    auto second = connect::race<S>(std::vector{a("10.0.0.1"), a("10.0.0.2")}, std::nullopt,
                                   [](const http1::Address& ad, connect::Clock::duration) -> util::Result<S> {
                                       if (ad.text() == "10.0.0.1:1") return util::fail(util::Kind::connection_refused, "refused");
                                       return std::make_shared<int>(2);
                                   });
    ASSERT_TRUE(second);
    EXPECT_EQ(**second, 2);
    // Below the 250 ms gap, so a race that waited for its timer after the refusal would fail here.
    EXPECT_LT(connect::Clock::now() - t0, std::chrono::milliseconds(200));

    // A silent first address: the second starts 250 ms later and wins. The first stays silent
    // until the race is decided, whenever that is.
    std::promise<void> decided;
    t0 = connect::Clock::now();
    // The first attempt is released after race() has returned, so a race that waited for its
    // losers would hang here. The lambda owns a copy of the shared future, which keeps the state
    // alive for an attempt still waiting at that time.
    auto slow = connect::race<S>(std::vector{a("10.0.0.1"), a("10.0.0.2")}, std::nullopt,
                                 [silent = decided.get_future().share()](const http1::Address& ad,
                                                                         connect::Clock::duration) -> util::Result<S> {
                                     if (ad.text() == "10.0.0.1:1") {
                                         silent.wait();
                                         return std::make_shared<int>(1);
                                     }
                                     return std::make_shared<int>(2);
                                 });
    // Measured before the silent attempt is released, so its end cannot affect the time.
    auto took = connect::Clock::now() - t0;
    decided.set_value();
    ASSERT_TRUE(slow);
    EXPECT_EQ(**slow, 2);
    // 10 ms of tolerance below the 250 ms gap. The upper limit is wide to allow for a busy
    // machine.
    EXPECT_GE(took, std::chrono::milliseconds(240));
    EXPECT_LT(took, std::chrono::milliseconds(1500));

    auto all_fail = connect::race<S>(std::vector{a("10.0.0.1")}, std::nullopt,
                                     [](const http1::Address&, connect::Clock::duration) -> util::Result<S> {
                                         return util::fail(util::Kind::connection_refused, "last one");
                                     });
    ASSERT_FALSE(all_fail);
    // When no attempt succeeds, the caller gets the attempt's own error and not a general one.
    EXPECT_EQ(all_fail.error().message, "last one");
}

TEST(Cancel, WatchSleepAndEnter) {
    // enter() makes a token current until its guard is destroyed. Guards nest: leaving the inner
    // block brings `outer` back, and leaving the outer one leaves no current token.
    cancel::Cancel outer, inner;
    EXPECT_FALSE(cancel::Cancel::current());
    {
        auto g1 = outer.enter();
        {
            auto g2 = inner.enter();
            EXPECT_TRUE(cancel::Cancel::current()->same(inner));
        }
        EXPECT_TRUE(cancel::Cancel::current()->same(outer));
    }
    EXPECT_FALSE(cancel::Cancel::current());

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto sock = std::make_shared<cancel::Socket>(fds[0]);
    cancel::Cancel t;
    // watch() takes no token and uses the current one, so this guard has to be alive for the calls
    // below.
    auto g = t.enter();
    // Watching the same socket twice is allowed.
    EXPECT_TRUE(cancel::watch(sock));
    EXPECT_TRUE(cancel::watch(sock));
    auto t0 = std::chrono::steady_clock::now();
    // The token is cancelled once this thread is blocked in its read.
    std::thread canceller([&, reader = ::gettid()] {
        // Waits until the reader is really blocked; a cancel before that would not show that a
        // blocked read is woken. The thread id is taken in the lambda's capture, which is
        // evaluated on the reading thread, not on the new one.
        testing_support::eventually([&] { return blocked_in(reader, SYS_recvfrom); });
        t.cancel();
    });
    char b;
    EXPECT_EQ(::recv(fds[0], &b, 1, 0), 0);  // the blocked read ends with the end of the stream
    // The token is already cancelled, so the sleep returns early. A full 2 s would break the limit
    // of one second below.
    t.sleep(std::chrono::seconds(2));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    // After the cancel, a socket can no longer be put under watch: the call fails instead of
    // leaving it unwatched.
    auto again = cancel::watch(sock);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "pull cancelled");
    ::close(fds[1]);
}

}  // namespace
