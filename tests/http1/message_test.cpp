// The HTTP/1.x head parser, body framing and chunked coding, with a mutation loop for sanitizers.
#include <random>

#include "http1/message.hpp"

namespace {

// Plays a fixed string through the Source interface, giving out at most step bytes per call. At
// the end of the data it returns 0, and pos lets a test see afterwards how much was taken.
struct StringSource final : http1::Source {
    std::string data;
    std::size_t pos = 0, step;
    explicit StringSource(std::string d, std::size_t s = 1 << 20) : data(std::move(d)), step(s) {}
    util::Result<std::size_t> read_some(std::span<char> buf) override {
        // With 11 bytes of data, step 3 and a larger buffer the calls return 3, 3, 3, 2 and then
        // 0. pos cannot pass data.size(), so the unsigned subtraction does not wrap.
        std::size_t n = std::min({buf.size(), step, data.size() - pos});
        std::copy_n(data.data() + pos, n, buf.data());
        pos += n;
        return n;
    }
};

struct HeadCase {
    const char* text;
    int status;  // 0: rejected
    const char* reason;
};

TEST(Http1Head, ResponseHeads) {
    const HeadCase cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 200, "OK"},
        {"HTTP/1.0 404 Not Found\n\n", 404, "Not Found"},
        {"HTTP/1.1 204\r\n\r\n", 204, ""},
        {"HTTP/1.1 200 \r\n\r\n", 200, ""},
        {"HTTP/1.1 200 OK\r\nX:  spaced value \t\r\n\r\n", 200, "OK"},
        {"HTTP/2 200 OK\r\n\r\n", 0, ""},
        {"HTTP/1.1 20 OK\r\n\r\n", 0, ""},
        {"HTTP/1.1 2000 OK\r\n\r\n", 0, ""},
        {"HTTP/1.1 099 OK\r\n\r\n", 0, ""},
        {"HTTP/1.1 abc OK\r\n\r\n", 0, ""},
        {"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", 0, ""},
        {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", 0, ""},
        {"HTTP/1.1 200 OK\r\n folded: x\r\n\r\n", 0, ""},
        {"HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", 0, ""},
                {"HTTP/1.1 200 OK\r\n", 0, ""},
        {"\r\n", 0, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        auto h = http1::parse_response_head(text);
        if (c.status == 0) {
            EXPECT_FALSE(h) << c.text;
            // EXPECT_FALSE records a failure and goes on, so error() is read only when the parse
            // did fail.
            if (!h) {
                EXPECT_EQ(h.error().kind, util::Kind::invalid_data);
            }
        } else {
            // ASSERT_TRUE leaves the test on failure, because the next lines dereference h.
            ASSERT_TRUE(h) << c.text << ": " << h.error().message;
            EXPECT_EQ(h->status, c.status);
            EXPECT_EQ(h->reason, c.reason);
        }
    }
    // The array and its explicit length carry the embedded NUL to the parser. Passed as a plain C
    // string, the text would stop after "X: a" and be refused for being cut short instead.
    const char nul[] = "HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n";
    EXPECT_FALSE(http1::parse_response_head(std::string_view(nul, sizeof nul - 1)));
    auto h = http1::parse_response_head("HTTP/1.1 200 OK\r\nX:  spaced value \t\r\n\r\n");
    // The lookup ignores case, and the value has lost the blanks and the tab around it but kept
    // its inner space.
    EXPECT_EQ(*http1::find_header(h->headers, "x"), "spaced value");
}

TEST(Http1Head, RequestHeadsAndLimits) {
    auto r = http1::parse_request_head("GET /v2/?a=b HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->target, "/v2/?a=b");
    // In turn: a doubled space, a fourth field, a bad character in the method, bytes after the
    // blank line, and a DEL in the target.
    for (const char* bad : {"GET  / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1 x\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n",
                            "GET / HTTP/1.1\r\n\r\nextra", "GET /\x7f HTTP/1.1\r\n\r\n"})
        EXPECT_FALSE(http1::parse_request_head(bad)) << bad;
    // Each of the 200 header lines is valid alone, so the refusal has to come from the total. The
    // whole head is about 1900 bytes.
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 200; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
    EXPECT_FALSE(http1::parse_request_head(many + "\r\n"));
    // A head that never ends is refused at the limit, without reading on.
    StringSource src("HTTP/1.1 200 OK\r\n" + std::string(200000, 'a'));
    http1::Reader reader(src, 1000);
    auto head = http1::read_head(reader, {.head_bytes = 4096});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message, "HTTP head too large");
    // The source holds 200017 bytes. Staying under 10000 shows that reading stopped near the 4096
    // limit, with room for read-ahead.
    EXPECT_LT(src.pos, 10000u);
}

TEST(Http1Body, FramingRules) {
    // Dereferences the parse result unchecked, so pass it valid heads. The method is a parameter
    // because the framing of a response depends on the request it answers.
    auto frame = [](const char* head, const char* method = "GET") {
        return http1::response_framing(*http1::parse_response_head(head), method);
    };
    EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")->length, 5u);
    // Equal repeated lengths collapse into one, while the differing pair on the next line is an
    // error.
    EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n")->length, 5u);
    EXPECT_FALSE(frame("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"));
    EXPECT_FALSE(frame("HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n"));
    EXPECT_FALSE(frame("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"));
    // In a response a final chunked coding wins over Content-Length. The request with the same
    // pair of fields is refused below.
    EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n")->framing,
              http1::Framing::chunked);
    EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n")->framing, http1::Framing::close);
    EXPECT_EQ(frame("HTTP/1.1 200 OK\r\n\r\n")->framing, http1::Framing::close);
    // A HEAD answer and a 304 have no body, whatever length they announce.
    EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HEAD")->framing, http1::Framing::none);
    EXPECT_EQ(frame("HTTP/1.1 304 OK\r\nContent-Length: 5\r\n\r\n")->framing, http1::Framing::none);
    auto req = [](const char* head) { return http1::request_framing(*http1::parse_request_head(head)); };
    EXPECT_FALSE(req("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"));
    // A response with an unchunked coding may run until the connection closes, but a request may
    // not. With neither field a request has no body at all.
    EXPECT_FALSE(req("POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"));
    EXPECT_EQ(req("POST / HTTP/1.1\r\n\r\n")->framing, http1::Framing::none);
}

// Reads a body until a read returns 0. The 5-byte buffer and the source's step split chunks at
// awkward places. On failure the bytes decoded so far are dropped, and err is filled if given.
std::string read_body(const std::string& wire, http1::BodyFrame frame, std::size_t step, util::Error* err = nullptr) {
    StringSource src(wire, step);
    http1::Reader reader(src, 7);
    http1::BodyReader body(frame);
    std::string out;
    char buf[5];
    for (;;) {
        auto n = body.read(reader, buf);
        if (!n) {
            if (err) *err = n.error();
            return "<error>";
        }
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

TEST(Http1Body, ChunkedAndSizedBodiesInPieces) {
    // Sizes are hexadecimal: E is 14 bytes, so the line breaks inside that chunk are data. The
    // extension and the trailer must not show up in the output.
    std::string wire = "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n";
    for (std::size_t step : {1, 2, 3, 64})
        EXPECT_EQ(read_body(wire, {http1::Framing::chunked, 0}, step), "Wikipedia in\r\n\r\nchunks.") << step;
    util::Error e;
    EXPECT_EQ(read_body("5\r\nab", {http1::Framing::chunked, 0}, 1, &e), "<error>");
    EXPECT_EQ(e.kind, util::Kind::unexpected_eof);
    EXPECT_EQ(read_body("fffffffffffffffffff\r\n", {http1::Framing::chunked, 0}, 64, &e), "<error>");
    EXPECT_EQ(e.message, "chunk size out of range");
    // After the three announced bytes an X stands where the line end belongs.
    EXPECT_EQ(read_body("3\r\nabcX\r\n", {http1::Framing::chunked, 0}, 64, &e), "<error>");
    EXPECT_EQ(read_body("hello world", {http1::Framing::length, 5}, 1), "hello");
    EXPECT_EQ(read_body("hel", {http1::Framing::length, 5}, 1, &e), "<error>");
    EXPECT_EQ(e.kind, util::Kind::unexpected_eof);
    EXPECT_EQ(read_body("to the end", {http1::Framing::close, 0}, 3), "to the end");
    EXPECT_EQ(http1::chunk("abc"), "3\r\nabc\r\n");
    // An empty piece encodes to the bytes that end a chunked body, so a sender must not pass one
    // in mid-stream.
    EXPECT_EQ(http1::chunk(""), "0\r\n\r\n");
}

// Random mutations of valid messages: the parser must reject or accept, never misbehave.
TEST(Http1Fuzz, MutatedMessages) {
    const std::string seeds[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n",
        "GET /v2/test/manifests/1 HTTP/1.1\r\nHost: a:5000\r\nAccept: */*\r\n\r\n",
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\nT: 1\r\n\r\n",
    };
    // A fixed seed repeats the same messages on every run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    // The NUL before the last byte belongs to the alphabet; the "- 1" where it is indexed drops
    // just the literal's terminator.
    const char alphabet[] = "\r\n :;0123456789abcdefABCDEF,HTTP/1.\t\0\xff";
    for (int round = 0; round < 20000; ++round) {
        std::string m = seeds[round % 4];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            // Erasing may have emptied m. Position 0 avoids a modulo by zero and is still valid
            // for an insert.
            std::size_t at = m.empty() ? 0 : rng() % m.size();
            switch (rng() % 3) {
                case 0: if (!m.empty()) m[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
                case 1: m.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
                case 2: if (!m.empty()) m.erase(at, 1 + rng() % 3); break;
            }
        }
        StringSource src(m, 1 + rng() % 9);
        http1::Reader reader(src, 16);
        auto head = http1::read_head(reader, {.head_bytes = 1024});
        if (!head) continue;
        http1::BodyFrame frame;
        // The edited text picks the parser, not the seed, so a response with a damaged start goes
        // through the request parser.
        if (m.starts_with("HTTP")) {
            auto h = http1::parse_response_head(*head);
            if (!h) continue;
            auto f = http1::response_framing(*h, "GET");
            if (!f) continue;
            frame = *f;
        } else {
            auto h = http1::parse_request_head(*head);
            if (!h) continue;
            auto f = http1::request_framing(*h);
            if (!f) continue;
            frame = *f;
        }
        http1::BodyReader body(frame);
        char buf[3];
        // Messages stay under 100 bytes, so a body that ends does so long before 1000 reads. The
        // cap keeps one that does not from hanging the test.
        for (int i = 0; i < 1000; ++i) {
            auto n = body.read(reader, buf);
            if (!n || *n == 0) break;
        }
    }
}

}  // namespace
