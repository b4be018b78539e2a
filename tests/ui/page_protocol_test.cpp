// The page's messages as the dispatcher reads them, and what may reach an engine request path.
#include <gtest/gtest.h>

#include <set>

#include "diag/log.hpp"
#include "ui/app/dispatch.hpp"
#include "ui/app/pulls.hpp"
#include "ui/app/watch.hpp"
#include "ui/bridge.hpp"
#include "ui/emit.hpp"
#include "ui/trace.hpp"

using namespace zarv;

TEST(PageProtocol, MessagesAreReadAsTheirSevenFields) {
    struct Case {
        std::string text;
        std::string error;  // the start of the reader's error ("*": any); empty: read
        std::string id;
    };
    // The id is kept as text whether it came as a number or a string, and null or an array gives
    // an empty id rather than an error. Other fields are stricter: a null name is refused, and so
    // is a repeated one. Unknown fields are ignored. Space around the object is fine, but a second
    // object after it is not.
    const Case cases[] = {
        {R"({"cmd":"shareopen","id":3})", "", "3"},
        {R"({"cmd":"shareopen","id":"+3"})", "", "+3"},
        {R"({"cmd":"x","id":-4})", "", "-4"},
        {R"({"cmd":"x","id":1.5})", "", "1.5"},
        {R"({"cmd":"x","id":null,"extra":{"a":[1]}})", "", ""},
        {R"( {"cmd":"x","id":[1]} )", "", ""},
        {R"({"name":"nginx"})", "missing field `cmd`", ""},
        {R"({"cmd":"pull","name":"a","name":"b"})", "duplicate field `name`", ""},
        {R"({"cmd":"open","name":null})", "invalid type", ""},
        {R"({"cmd":"refresh"}{"cmd":"refresh"})", "*", ""},
        {R"("refresh")", "invalid type", ""},
    };
    for (const auto& c : cases) {
        auto m = ui::read_page_cmd(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(m) << c.text << ": " << m.error().text();
            EXPECT_EQ(m->id, c.id) << c.text;
        } else {
            ASSERT_FALSE(m) << c.text;
            if (c.error != "*") {
                EXPECT_TRUE(m.error().text().starts_with(c.error)) << m.error().text();
            }
        }
    }
    auto str = ui::read_page_cmd(R"("refresh")");
    // The type error names the expected structure, which tells a bare string from an object with a
    // bad field.
    EXPECT_NE(str.error().text().find("struct PageCmd"), std::string::npos) << str.error().text();
}

TEST(PageProtocol, UnreadableMessagesAreLoggedWithoutTheirValues) {
    // A message that cannot be read may still hold a secret; its log line keeps only the shape.
    for (std::string text : {R"({"cmd":"login","value":{"secret":"hunter2"} x)", R"("hunter2")", "hunter2"}) {
        // Three ways for the secret to get into the reader's error: text that breaks off after it,
        // a valid JSON string of the wrong type, and a bare word that isn't JSON.
        auto m = ui::read_page_cmd(text);
        ASSERT_FALSE(m);
        EXPECT_EQ(ui::without_values(m.error().text()).find("hunter2"), std::string::npos) << m.error().text();
    }
}

TEST(PageProtocol, NamesFromThePageStayInsideTheirPathSegment) {
    struct Case {
        std::string in, escaped, segment;
    };
    // The escaped form keeps slashes, so a name may span several path segments; the segment form
    // turns them into %2F. A segment that is just ".." has its dots escaped, or it could climb out
    // of the path. In "..%2Fcontainers%2Fabc" the dots stay, since they are no longer a segment of
    // their own. Other characters are escaped byte by byte, so the two bytes of "é" give %C3%A9.
    const Case cases[] = {
        {"library/nginx:1.27", "library/nginx:1.27", "library%2Fnginx:1.27"},
        {"a b", "a%20b", "a%20b"},
        {"\xC3\xA9", "%C3%A9", "%C3%A9"},
        {"../containers/abc", "%2E%2E/containers/abc", "..%2Fcontainers%2Fabc"},
        {"x?force=1#y", "x%3Fforce%3D1%23y", "x%3Fforce%3D1%23y"},
        {"..", "%2E%2E", "%2E%2E"},
        {"", "", ""},
        {"<img src=x onerror=alert(1)>", "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E",
         "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::path_escape(c.in), c.escaped) << c.in;
        EXPECT_EQ(ui::path_segment(c.in), c.segment) << c.in;
    }
    // Line breaks, NUL and DEL must not reach a request line. The NUL case passes its length of 3,
    // because a plain literal would end at the "a".
    for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("a\x7f")})
        EXPECT_FALSE(ui::checked_path(bad, true));
}

TEST(PageProtocol, EventTextsAndNotices) {
    EXPECT_EQ(ui::json_str("\"\\\n\t</script>\xC3\xA9"), R"("\"\\\n\u0009</script>)" "\xC3\xA9\"");
    {
        // While this scope lives, error notices carry its operation id and "ok" notices don't.
        // Once the block has ended, the same error has no "op" field.
        diag::OpScope op(std::string("run-1a2b"));
        EXPECT_EQ(ui::toast("ok", "done"), R"({"type":"notice","kind":"ok","text":"done"})");
        EXPECT_EQ(ui::toast("error", "no"), R"({"type":"notice","kind":"error","text":"no","op":"run-1a2b"})");
    }
    EXPECT_EQ(ui::toast("error", "no"), R"({"type":"notice","kind":"error","text":"no"})");
}

TEST(PageProtocol, TheBridgesTableNamesEachMessageOnce) {
    // The totals are fixed here, so adding or removing a message means changing these numbers too.
    EXPECT_EQ(ui::bridge::COMMANDS.size(), 90u);
    EXPECT_EQ(ui::bridge::EVENTS.size(), 77u);
    // A set drops repeats, so equal sizes prove that no name occurs twice.
    EXPECT_EQ(std::set(ui::bridge::COMMANDS.begin(), ui::bridge::COMMANDS.end()).size(), ui::bridge::COMMANDS.size());
    EXPECT_EQ(std::set(ui::bridge::EVENTS.begin(), ui::bridge::EVENTS.end()).size(), ui::bridge::EVENTS.size());
    for (std::string_view known : {"refresh", "ready", "sharetraffic", "updaterestart"})
        EXPECT_TRUE(ui::bridge::known_command(known)) << known;
    // Names are matched exactly: a capital, a trailing space or an empty text makes a name
    // unknown.
    for (std::string_view unknown : {"Refresh", "refresh ", "", "lists", "logs-end"})
        EXPECT_FALSE(ui::bridge::known_command(unknown)) << unknown;
}

TEST(PageProtocol, LastLogLinesAreTheNonBlankOnes) {
    EXPECT_EQ(ui::lastlogs::lines("one\n   \nthree"), (std::vector<std::string>{"one", "three"}));
    // All carriage returns at the end of a line are dropped, not just one, and the empty line
    // after it is left out.
    EXPECT_EQ(ui::lastlogs::lines("a\r\r\n\n"), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(ui::lastlogs::lines("").empty());
}

TEST(PageProtocol, OnlyLocalAndFixedAddressesOpen) {
    // Plain http is accepted here for localhost and for names below zarv.localhost. The
    // documentation address may be followed by a simple path.
    for (std::string ok : {"http://localhost:8080/x", "https://web.zarv.internal/a?b", "http://a.b.zarv.localhost",
                           "https://docs.docker.com/go/some-page/x", "https://docs.docker.com/go/", "https://zarv.dev"})
        EXPECT_TRUE(ui::allowed_address(ok)) << ok;
    for (std::string no : {"http://localhost.evil.com/", "https://zarv.internal/", "https://docs.docker.com/go/a.b",
                           "https://docs.docker.com/go/a?b", "https://zarv.dev/", "file:///etc/passwd",
                           "javascript:alert(1)", "localhost", "http://evil.com/#.zarv.internal"})
        EXPECT_FALSE(ui::allowed_address(no)) << no;
}

TEST(PageProtocol, EventStreamLinesCountOnlyWhenWhole) {
    std::string pending = "{\"status\":\"start\"}\n\nnot json\n{\"a\":1}\n{\"half\":";
    // Four whole lines are taken off, of which the two that hold JSON count; the blank one and
    // "not json" don't. The unfinished fifth stays in the text, so that the next piece can
    // complete it.
    EXPECT_EQ(ui::complete_events(pending), 2);
    EXPECT_EQ(pending, "{\"half\":");
    pending += "true}\n";
    EXPECT_EQ(ui::complete_events(pending), 1);
    EXPECT_TRUE(pending.empty());
}

// Secret fields are found at any depth shown here, inside objects and arrays, and whatever the
// case of their names. The code is hidden in a "sharelogin" message, while the user name and the
// registry stay readable for whoever uses the trace.
TEST(PageProtocol, TheTraceKeepsNoSecrets) {
    auto in = nlohmann::json::parse(R"({"cmd":"login","name":"r.io","value":{"username":"u","secret":"s3"},
        "list":[{"Password":"p4"},{"accessToken":"t5"}],"type":"sharelogin","code":"ABCD-1234"})");
    auto out = ui::redacted(in).dump();
    for (std::string s : {"s3", "p4", "t5", "ABCD-1234"}) EXPECT_EQ(out.find(s), std::string::npos) << out;
    EXPECT_NE(out.find("\"username\":\"u\""), std::string::npos) << out;
    EXPECT_NE(out.find("r.io"), std::string::npos) << out;
}
