#include "diag/redact.hpp"

#include <random>

#include <gtest/gtest.h>

namespace zarv::diag::redact {
namespace {

struct Case {
    std::string name;
    std::string in;
    std::string want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string R = "[redacted]";
const std::string RSA_BEGIN = "-----BEGIN RSA PRIVATE KEY-----";
const std::string RSA_END = "-----END RSA PRIVATE KEY-----";
const std::string CERT = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\n-----END CERTIFICATE-----";
// Three parts, the first two beginning "eyJ", 40 bytes in all.
const std::string JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.abcdefg";

class Patterns : public ::testing::TestWithParam<Case> {};

TEST_P(Patterns, RedactsByShape) {
    const Case& c = GetParam();
    EXPECT_EQ(patterns(c.in), c.want) << c.in;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Patterns,
    ::testing::Values(
        Case{"empty", "", ""},
        Case{"plain", "nothing to see here: 42 items, a=b", "nothing to see here: 42 items, a=b"},
        Case{"private_key_block", "before\n" + RSA_BEGIN + "\nMIIEow\nAAAA\n" + RSA_END + "\nafter",
             "before\n" + R + "\nafter"},
        Case{"private_key_unterminated", "x " + RSA_BEGIN + "\nMIIEow\nmore", "x " + R},
        Case{"certificate_kept_key_replaced", CERT + "\n-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----",
             CERT + "\n" + R},
        Case{"begin_without_closing_hyphens", "-----BEGIN PRIVATE KEY and more", "-----BEGIN PRIVATE KEY and more"},
        Case{"url_credentials", "see https://al:s3cret@example.com/path", "see https://" + R + "@example.com/path"},
        Case{"url_already_redacted", "https://[redacted]@example.com", "https://[redacted]@example.com"},
        Case{"url_empty_user", "ssh://@host", "ssh://" + R + "@host"},
        Case{"url_at_in_path", "https://example.com/a@b", "https://example.com/a@b"},
        Case{"url_last_at", "ftp://a@b@host/x", "ftp://" + R + "@host/x"},
        Case{"bearer", "Bearer abcdefghij0123456789", "Bearer " + R},
        Case{"bearer_any_case", "got BEARER\tabcdefgh!", "got BEARER\t" + R + "!"},
        Case{"bearer_short", "bearer abcdefg", "bearer abcdefg"},
        Case{"bearer_letter_before", "xbearer abcdefghij0123456789", "xbearer abcdefghij0123456789"},
        Case{"bearer_no_blank", "bearerabcdefghij0123456789", "bearerabcdefghij0123456789"},
        Case{"authorization_basic", "Authorization: Basic dXNlcjpwYXNzd29yZA==\nnext",
             "Authorization: Basic " + R + "\nnext"},
        Case{"authorization_single_word", "authorization: abc", "authorization: " + R},
        Case{"authorization_bearer_once", "Authorization: Bearer abcdefghij0123456789",
             "Authorization: Bearer " + R},
        Case{"proxy_authorization", "Proxy-Authorization: Basic Zm9vOmJhcg==", "Proxy-Authorization: Basic " + R},
        Case{"authorization_empty", "authorization:", "authorization:"},
        Case{"json_nested", R"({"a":{"password" : "hunter2"},"n":1})", R"({"a":{"password" : "[redacted]"},"n":1})"},
        Case{"json_non_string", R"({"password":12,"token":true,"secret":null,"apiKey":{"x":"y"}})",
             R"({"password":12,"token":true,"secret":null,"apiKey":{"x":"y"}})"},
        Case{"json_empty_value", R"({"token":""})", R"({"token":"[redacted]"})"},
        Case{"json_escaped_quote_in_value", R"({"token":"ab\"cd","x":"y"})", R"({"token":"[redacted]","x":"y"})"},
        Case{"json_in_json", R"({"body":"{\"token\":\"abc\",\"n\":1}"})", R"({"body":"{\"token\":\"[redacted]\",\"n\":1}"})"},
        Case{"json_key_too_long", "{\"" + std::string(57, 'a') + "password\":\"v\"}",
             "{\"" + std::string(57, 'a') + "password\":\"v\"}"},
        Case{"json_key_64", "{\"" + std::string(56, 'a') + "password\":\"v\"}",
             "{\"" + std::string(56, 'a') + "password\":\"[redacted]\"}"},
        Case{"kv_pair", "password=hunter2 user=al", "password=" + R + " user=al"},
        Case{"kv_query", "https://x.io/?api_key=abc123&page=2", "https://x.io/?api_key=" + R + "&page=2"},
        Case{"kv_single_quoted", "token='a b c' rest", "token='" + R + "' rest"},
        Case{"kv_double_equal", "a==b", "a==b"},
        Case{"kv_empty_value", "password=", "password="},
        Case{"kv_unclosed_quote", "password=\"hunter2 and the rest", "password=\"" + R + "\""},
        Case{"nv_colon", "password: hunter2", "password: " + R},
        Case{"nv_spaced_equal", "password = hunter2", "password = " + R},
        Case{"nv_cookie_line", "Cookie: a=1; b=2; c=3\nnext: line", "Cookie: " + R + "\nnext: line"},
        Case{"nv_set_cookie", "Set-Cookie: id=abc; Path=/", "Set-Cookie: " + R},
        Case{"nv_not_equal", "password != hunter2", "password != hunter2"},
        Case{"nv_equal_equal", "password == hunter2", "password == hunter2"},
        Case{"nv_double_colon", "token::value", "token::value"},
        Case{"nv_at_line_end", "token: \nnext", "token: \nnext"},
        Case{"nv_url_scheme", "token://host", "token://host"},
        Case{"option", "run --password hunter2 now", "run --password " + R + " now"},
        Case{"option_quoted", "--token \"a b\" x", "--token \"" + R + "\" x"},
        Case{"option_next_option", "--token --verbose", "--token --verbose"},
        Case{"option_equals_pass7", "--password=hunter2", "--password=" + R},
        Case{"option_word_before", "x--token abcdef", "x--token abcdef"},
        Case{"option_before_line_break", "--password \nnext", "--password " + R + "\nnext"},
        Case{"jwt", "jwt " + JWT + " end", "jwt " + R + " end"},
        Case{"jwt_short", "eyJhbGciOi.eyJzdWIi.ab", "eyJhbGciOi.eyJzdWIi.ab"},
        Case{"jwt_one_dot", "eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIx.abcdefg", "eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIx.abcdefg"},
        Case{"jwt_second_part", "eyJhbGciOiJIUzI1NiJ9.abJzdWIiOiIx.abcdefg",
             "eyJhbGciOiJIUzI1NiJ9.abJzdWIiOiIx.abcdefg"},
        Case{"email", "mail al.smith+x@mail.example.com now", "mail " + R + " now"},
        Case{"email_trailing_stop", "write to al@example.org.", "write to " + R + "."},
        Case{"email_git", "git@github.com:o/r.git", "git@github.com:o/r.git"},
        Case{"email_no_dot", "al@localhost", "al@localhost"},
        Case{"email_short_label", "al@example.c", "al@example.c"},
        Case{"email_digit_label", "al@example.c0m", "al@example.c0m"},
        Case{"prefix_own", "zs_abcdefghijkl", "zs_" + R},
        Case{"prefix_own_short", "zs_abcdefghijk", "zs_abcdefghijk"},
        Case{"prefix_letter_before", "xzs_abcdefghijkl _zs_abcdefghijkl", "xzs_abcdefghijkl _zs_abcdefghijkl"},
        Case{"prefix_dash_or_space_before", "-zs_abcdefghijkl zs_abcdefghijkl", "-zs_" + R + " zs_" + R},
        Case{"prefix_github", "ghp_0123456789abcdefABCDEF", "ghp_" + R},
        Case{"prefix_aws", "key AKIAIOSFODNN7EXAMPLE", "key AKIA" + R}));

TEST(TokenPrefixes, TableHasTwentySixDistinctEntries) {
    const auto& t = token_prefixes();
    ASSERT_EQ(t.size(), 26u);
    EXPECT_EQ(t.front(), "zs_");
    std::vector<std::string_view> sorted(t.begin(), t.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (auto p : t) EXPECT_EQ(patterns(std::string(p) + "abcdefghijkl0123"), std::string(p) + R) << p;
}

TEST(Patterns, LeavesTextWithoutSecretsByteForByte) {
    const std::string texts[] = {"GET /v1.47/containers/json?all=1 HTTP/1.1", "engine ready ms=120 socket=unix:///x",
                                 "caf\xc3\xa9 \xe2\x80\x83 bytes \xff\xfe", "a: b, c = d; --verbose -- x"};
    for (const auto& t : texts) EXPECT_EQ(patterns(t), t);
}

// Random texts built from the pieces that the passes look for; run under AddressSanitizer this
// finds any read past the end of a text.
TEST(Patterns, SurvivesFragmentSoup) {
    const std::string_view pieces[] = {"--", "=", "==", ":", "\"", "\\\"", "'", "eyJ", "@", "://", "Bearer ",
                                       "authorization:", "password", "token", "cookie", "-----BEGIN ", "PRIVATE KEY",
                                       "-----END ", "-----", " ", "\t", "\n", "a", "0", ".", "_", "zs_", "AKIA",
                                       "\xc3\xa9", "\xc2", "\xe2\x80", "[redacted]", "git", "{", "}", "/"};
    std::mt19937 rng(1234);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
        std::string out = patterns(text);
        EXPECT_LE(out.size(), text.size() * 11 + 12) << text;
        (void)Redactor::create("/aa", {"password"}).apply(text);
        (void)Redactor::create("C:\\aa", {}).apply(text);
    }
}

TEST(Sensitive, Table) {
    for (std::string_view k : {"Password", "db-password", "X-Api-Key", "apiKey", "--api-key", "private.key",
                               "crashReporterKey", "Set-Cookie", "session_id", "user_pass", "PGPASS", "auth",
                               "Authorization", "x-csrf-token", "secretary", "tokenizer"})
        EXPECT_TRUE(sensitive(k)) << k;
    for (std::string_view k : {"author", "passport", "bypass", "", "--", "pas"}) EXPECT_FALSE(sensitive(k)) << k;
}

struct HomeCase {
    std::optional<std::string> home;
    std::string in;
    std::string want;
};

TEST(Redactor, HomeFolderTable) {
    const HomeCase cases[] = {
        {"/Users/al", "/Users/al/Library/x", "~/Library/x"},
        {"/Users/al", "/Users/al", "~"},
        {"/Users/al", "/Users/al: done", "~: done"},
        {"/Users/al", "/Users/alice", "/Users/alice"},
        {"/Users/al", "/Users/al.old /Users/al-2 /Users/al_x", "/Users/al.old /Users/al-2 /Users/al_x"},
        {"/Users/al", "/users/al", "/users/al"},
        {"/Users/al/", "/Users/al/x", "~/x"},
        {"/Users/al//", "/Users/al", "~"},
        {"/Users/al", "x/Users/al/y", "x~/y"},
        {"/Users/al", "/Users/al\xc3\xa9", "~\xc3\xa9"},
        {"/aa", "/aa/aab", "~/aab"},
        {"/aa", "/aab /aa", "/aab ~"},
        {"/", "/ x /", "/ x /"},
        {"", "text", "text"},
        {"al", "al/x", "al/x"},
        {std::nullopt, "/Users/al", "/Users/al"},
        {"C:\\Users\\al", "C:\\\\Users\\\\al\\\\x", "~\\\\x"},
        {"C:\\Users\\al", "c:\\users\\AL\\x", "~\\x"},
        {"C:\\Users\\al", "C:/Users/al/x", "~/x"},
        {"C:\\Users\\al", "/mnt/c/Users/al/x", "~/x"},
        {"C:\\Users\\al", "/home/al/x", "~/x"},
        {"D:\\u", "/home/u/x D:/u/y", "/home/u/x ~/y"},
        {"C:\\", "C:\\x C: c:", "C:\\x C: c:"},
        {"/Users/al", "", ""},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> home;
        if (c.home) home = *c.home;
        EXPECT_EQ(Redactor::create(home, {}).apply(c.in), c.want) << c.home.value_or("(none)") << " | " << c.in;
    }
}

TEST(Redactor, WindowsHomeForms) {
    auto r = Redactor::create("C:\\Users\\al", {});
    std::vector<std::string> forms;
    for (const auto& h : r.homes) {
        EXPECT_TRUE(h.ignore_case);
        forms.push_back(h.text);
    }
    EXPECT_EQ(forms, (std::vector<std::string>{"C:\\\\Users\\\\al", "C:\\Users\\al", "C:/Users/al",
                                                "/mnt/c/Users/al", "/home/al"}));
    EXPECT_EQ(Redactor::create("D:\\u", {}).homes.size(), 4u);
    auto unix_home = Redactor::create("/Users/al", {});
    ASSERT_EQ(unix_home.homes.size(), 1u);
    EXPECT_FALSE(unix_home.homes[0].ignore_case);
}

TEST(Redactor, Secrets) {
    // 7 bytes are too short to be a secret; 8 are enough.
    auto r = Redactor::create(std::nullopt, {"abcdefg", "abcdefgh", ""});
    EXPECT_EQ(r.secrets, std::vector<std::string>{"abcdefgh"});
    EXPECT_EQ(Redactor::create(std::nullopt, {"abcdefg"}).apply("x abcdefg y"), "x abcdefg y");
    EXPECT_EQ(r.apply("x abcdefgh abcdefghabcdefgh"), "x [redacted] [redacted][redacted]");
    // In list order, each on the result of the one before.
    EXPECT_EQ(Redactor::create(std::nullopt, {"longsecret1", "secret1x"}).apply("longsecret1x"), "[redacted]x");
    EXPECT_EQ(Redactor::create(std::nullopt, {"secret1x", "longsecret1"}).apply("longsecret1x"), "long[redacted]");
    // Secrets go first, so one holding the home path goes whole.
    EXPECT_EQ(Redactor::create("/Users/al", {"/Users/al/key-1234"}).apply("at /Users/al/key-1234 and /Users/al/x"),
              "at [redacted] and ~/x");
}

TEST(Redactor, EndsWithThePatterns) {
    auto r = Redactor::create("/home/al", {});
    EXPECT_EQ(r.apply("/home/al/.docker/config.json password=hunter2"), "~/.docker/config.json password=[redacted]");
}

TEST(WhiteSpace, TrimsUnicodeSpace) {
    EXPECT_EQ(trim_white(" \t\xc2\xa0x y\xe2\x80\x83\xe3\x80\x80\n"), "x y");
    EXPECT_EQ(trim_white_end("abc   \n"), "abc");
    EXPECT_EQ(trim_white_end("\xc3\xa9"), "\xc3\xa9");
    EXPECT_EQ(trim_white("   "), "");
}

}  // namespace
}  // namespace zarv::diag::redact
