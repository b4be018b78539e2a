// The API's request reader on the one HTTP/1 module: what it accepts, and hostile input.
#include "daemon/http/request.hpp"
#include "daemon/api/router.hpp"
#include "support/pieces.hpp"

namespace {

using testing_support::Pieces;

namespace http = zarv::daemon::http;
using zarv::daemon::api::streams_body;

// Every request the wire holds, then "<end>" for a clean end or "<error: text>".
std::vector<std::string> read_all(const std::string& wire, std::size_t step = 1 << 20) {
    // step sets the size of the pieces the wire arrives in, so one request can be tried with its
    // delimiters split at different places.
    Pieces src(wire, step);
    http1::Reader reader(src, 8192);
    std::vector<std::string> out;
    // One reader serves the whole wire. Bytes it has buffered beyond a request are the start of
    // the next one, so a new reader for each request would lose them.
    for (;;) {
        // The result has three levels: an error, an empty optional when the peer closed between
        // requests, or a request, which may itself carry a refusal.
        auto r = http::read_request(reader, streams_body);
        if (!r) {
            out.push_back("<error: " + r.error().text() + ">");
            return out;
        }
        if (!*r) {
            out.push_back("<end>");
            return out;
        }
        // Answered by the reader, and the connection ends.
        if ((*r)->refused) {
            out.push_back(fmt::format("<{}: {}>", (*r)->refused, (*r)->refusal));
            return out;
        }
        // Pairs are written in their order of arrival, so duplicates and empty values stay visible
        // in the expected text.
        std::string q;
        for (const auto& [k, v] : (*r)->pairs) q += "(" + k + "," + v + ")";
        // The brackets make an empty body show as []. With no query there are two spaces before
        // them, as in "GET /info  []".
        out.push_back((*r)->method + " " + (*r)->path + " " + q + " [" + (*r)->body + "]");
    }
}

using Lines = std::vector<std::string>;

TEST(RequestReader, LinesTargetsAndQueries) {
    // One byte at a time splits every line end and separator across reads; 8192 delivers this
    // request whole. The version prefix is dropped from the path in each case.
    for (std::size_t step : {1, 3, 8192}) {
        EXPECT_EQ(read_all("GET /v1.47/containers/json?all=1 HTTP/1.1\r\nHost: x\r\n\r\n", step),
                  (Lines{"GET /containers/json (all,1) []", "<end>"}));
    }
    // The empty part between the two & signs is skipped, and b without = gets an empty value. In
    // c, %2F becomes a slash and + a space; %zz is no valid escape and stays as written.
    EXPECT_EQ(read_all("GET /x?a=1&&b&c=x%2Fy+z&d=%zz HTTP/1.1\r\n\r\n"), (Lines{"GET /x (a,1)(b,)(c,x/y z)(d,%zz) []", "<end>"}));
    // The version word is not read; white space of any kind separates the words.
    EXPECT_EQ(read_all("get\t/v/info\r\n\r\n"), (Lines{"get /info  []", "<end>"}));
    // The bytes c2 a0 are a no-break space in UTF-8, which separates words too. Bare newlines end
    // lines as well as CRLF does.
    EXPECT_EQ(read_all("GET\xc2\xa0/_ping HTTP/9\n\n"), (Lines{"GET /_ping  []", "<end>"}));
    // A version with nothing after it is not a prefix, so the path stays whole.
    EXPECT_EQ(read_all("GET /v1.47 HTTP/1.1\r\n\r\n"), (Lines{"GET /v1.47  []", "<end>"}));
    EXPECT_EQ(read_all("GET /v1.x/info HTTP/1.1\r\n\r\n"), (Lines{"GET /v1.x/info  []", "<end>"}));
    // A header line without a colon is passed over. The line of two spaces counts as blank and
    // ends the head; otherwise the wire would run out inside the headers and give an error.
    EXPECT_EQ(read_all("GET /volumes HTTP/1.1\r\nno colon here\r\n  \r\n"), (Lines{"GET /volumes  []", "<end>"}));
    EXPECT_EQ(read_all("GET\r\n\r\n"), (Lines{"<error: bad request line>"}));
    // A blank line before the request is not skipped; it is taken as the request line and fails.
    EXPECT_EQ(read_all("\r\nGET / HTTP/1.1\r\n\r\n"), (Lines{"<error: bad request line>"}));
    EXPECT_EQ(read_all("GET /\xff HTTP/1.1\r\n\r\n"), (Lines{"<error: stream did not contain valid UTF-8>"}));
    // Closing before the first byte is a clean end, while closing inside a head is an error.
    EXPECT_EQ(read_all(""), (Lines{"<end>"}));
}

TEST(RequestReader, BodiesAndTheirBudgets) {
    const std::string post = "POST /containers/create HTTP/1.1\r\n";
    // The wire, and each line read_all must give for it. In the "Wikiped" case the size "+3 " is
    // accepted, and the two bytes after a chunk's data are passed over unread, which is why XX can
    // stand there. The budget is the sum of all chunks: 0x400000 + 0x400001 = 8388609, one byte
    // above the limit of 8388608. Hexadecimal 10000000000000000 is 2^64 and does not fit in 64
    // bits.
    struct Case {
        std::string wire;
        Lines want;
    } cases[] = {
        {post + "Content-Length: 5\r\n\r\nhelloGET /_ping HTTP/1.1\r\n\r\n",
         {"POST /containers/create  [hello]", "GET /_ping  []", "<end>"}},
        // The first Transfer-Encoding decides, and only as the whole value "chunked".
        {post + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\nhello", {"POST /containers/create  [hello]", "<end>"}},
        {post + "Transfer-Encoding: CHUNKED\r\nTransfer-Encoding: gzip\r\n\r\n4;ext=1\r\nWiki\r\n+3 \r\npedXX0\r\n\r\n",
         {"POST /containers/create  [Wikiped]", "<end>"}},
        // A length that does not parse is refused, never taken as no body: what follows would
        // be read as the next request. Streamed bodies too.
        {post + "Content-Length: abc\r\n\r\nGET /_ping HTTP/1.1\r\n\r\n", {"<400: invalid Content-Length \"abc\">"}},
        {post + "Content-Length: -1\r\n\r\n", {"<400: invalid Content-Length \"-1\">"}},
        {post + "Content-Length: 18446744073709551616\r\n\r\n", {"<400: invalid Content-Length \"18446744073709551616\">"}},
        {post + "Content-Length:\r\n\r\n", {"<400: invalid Content-Length \"\">"}},
        {"POST /images/load HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", {"<400: invalid Content-Length \"1x\">"}},
        // Chunked framing decides; a length beside it is not read.
        {post + "Transfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n2\r\nok\r\n0\r\n\r\n", {"POST /containers/create  [ok]", "<end>"}},
        {post + "Content-Length: +2\r\n\r\nokGET /x HTTP/1.1\r\n\r\n", {"POST /containers/create  [ok]", "GET /x  []", "<end>"}},
        {post + "Transfer-Encoding: chunked\r\n\r\n-4\r\nabcd\r\n0\r\n\r\n", {"<error: bad chunk size>"}},
        {post + "Transfer-Encoding: chunked\r\n\r\n+\r\n", {"<error: bad chunk size>"}},
        {post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(70, '0') + "1\r\nx\r\n0\r\n\r\n", {"<error: bad chunk size>"}},
        {post + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", {"<error: bad chunk size>"}},
        {post + "Transfer-Encoding: chunked\r\n\r\n800001\r\n", {"<413: request body too large: the limit is 8388608 bytes>"}},
        {post + "Transfer-Encoding: chunked\r\n\r\n400000\r\n" + std::string(0x400000, 'a') + "\r\n400001\r\n",
         {"<413: request body too large: the limit is 8388608 bytes>"}},
        {post + "Content-Length: 8388609\r\n\r\n", {"<413: request body too large: the limit is 8388608 bytes>"}},
        {post + "Content-Length: 10\r\n\r\nshort", {"<error: request body cut short>"}},
        {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", {"<error: request body cut short>"}},
        {post + "Host: x\r\n", {"<error: headers too large or cut short>"}},
        // Streamed bodies stay on the connection for the handler.
        {"PUT /containers/x/archive HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", {"PUT /containers/x/archive  []", "<error: headers too large or cut short>"}},
        {"POST /containers/x/archive HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", {"POST /containers/x/archive  [abc]", "<end>"}},
    };
    // Where the reads are split must not change the outcome, for errors and refusals as much as
    // for bodies.
    for (const auto& c : cases)
        for (std::size_t step : {1, 7, 1 << 20}) EXPECT_EQ(read_all(c.wire, step), c.want) << c.wire.substr(0, 120) << " step " << step;

    // A body of exactly the limit is accepted. Sizes are compared instead of text, so that a
    // failure does not print eight mebibytes.
    std::string big = post + "Content-Length: 8388608\r\n\r\n" + std::string(8388608, 'b');
    auto got = read_all(big, 1 << 16);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), std::string("POST /containers/create  []").size() + 8388608);
}

TEST(RequestReader, HeadBudget) {
    // Builds a head of exactly total bytes. The 4 taken off are the two line ends that close it,
    // so the blank line counts towards the budget.
    auto head_of = [](std::size_t total) {
        std::string start = "GET /_ping HTTP/1.1\r\nX: ";
        return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
    };
    // 65536 bytes is the last size that passes; one more is refused.
    EXPECT_EQ(read_all(head_of(65536), 1000), (Lines{"GET /_ping  []", "<end>"}));
    EXPECT_EQ(read_all(head_of(65537), 1000), (Lines{"<error: headers too large or cut short>"}));
    // A head that never ends is refused at the budget, without reading on.
    Pieces endless("GET / HTTP/1.1\r\n" + std::string(1 << 22, 'h'), 4096);
    http1::Reader reader(endless, 8192);
    EXPECT_FALSE(http::read_request(reader, streams_body));
    // The budget of 65536 plus one reader buffer of 8192 is 73728, so 80000 leaves a little room
    // while staying far below the 4 MiB on offer.
    EXPECT_LT(endless.pos, 80000u);
}

TEST(RequestReader, StreamedBody) {
    // Two-byte pieces, a chunk extension, a trailer line and the first bytes of whatever follows
    // on the connection.
    Pieces src("5\r\nhello\r\n3;x\r\nabc\r\n0\r\nTrailer: 1\r\n\r\nNEXT", 2);
    http1::Reader reader(src, 8192);
    // The body is built from headers and a reader directly, as a handler of a streamed request
    // would use it; no head is parsed here.
    http::Body body({{"Transfer-Encoding", "chunked"}}, reader);
    EXPECT_EQ(body.read_all().value(), "helloabc");
    EXPECT_TRUE(body.done());
    // The trailer and its blank line are consumed, but nothing of the next message is. Only the N
    // is checked because the small pieces may not have brought in the rest yet.
    EXPECT_TRUE(reader.buffered().starts_with("N"));

    Pieces cut("abc", 1);
    http1::Reader r2(cut, 8192);
    // The lower-case name shows that header names match in any case. Three of the five promised
    // bytes arrive, which must be an error and not a short body.
    http::Body sized({{"content-length", "5"}}, r2);
    auto all = sized.read_all();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), "request body cut short");

    Pieces none("", 1);
    http1::Reader r3(none, 8192);
    // A length that does not parse leaves nothing to read here; read_request has to refuse such a
    // request before a handler gets that far.
    EXPECT_TRUE(http::Body({{"Content-Length", "x"}}, r3).done());

    // A size line with no end in sight must be given up early. The position checked below shows
    // that less than 2000 of its 5000 digits were taken.
    Pieces longline(std::string(5000, '1') + "\r\n", 100);
    http1::Reader r4(longline, 8192);
    http::Body chunked({{"Transfer-Encoding", "chunked"}}, r4);
    char buf[16];
    auto n = chunked.read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "bad chunk size");
    EXPECT_LT(longline.pos, 2000u);
}

TEST(RequestQuery, FlagsAndValues) {
    http::Request r;
    // The first value of a name decides: force is "yes", which is not a true value, and the later
    // "1" does not change that. Values ignore case, as "True" shows, but names do not.
    r.pairs = {{"force", "yes"}, {"v", "True"}, {"names", "a"}, {"names", "b"}, {"force", "1"}};
    EXPECT_FALSE(r.flag("force"));
    EXPECT_TRUE(r.flag("v"));
    EXPECT_FALSE(r.flag("V"));
    EXPECT_EQ(r.query("names"), "a");
    EXPECT_EQ(r.queries("names"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.query("t"), std::nullopt);
    // Three escapes join into one euro sign, + becomes a space, the lone byte ff turns into the
    // replacement character, and the cut-off %4 is kept as text.
    EXPECT_EQ(http::percent_decode("%e2%82%ac+%ff%4"), "\u20ac \ufffd%4");
}

}  // namespace
