// The start-script scanner on the shell forms it knows, and on look-alikes it must pass over.
#include "ui/needs/needs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zarv::ui::needs {
namespace {

// Flattens the needs into one text, so that a failed comparison shows the whole result. The form
// is name[alternatives|values that lift the need] reason, as in "AUTH_PASS[|AUTH_MODE=none,]
// AUTH_PASS is required".
std::string show(const std::vector<Need>& needs) {
    std::string out;
    for (const auto& n : needs) {
        out += n.name + "[";
        for (const auto& a : n.alts) out += a + ",";
        out += "|";
        for (const auto& i : n.instead) out += i + ",";
        out += "] " + n.why + "\n";
    }
    return out;
}

TEST(NeedsScan, FindsWhatTheScriptStopsFor) {
    struct Case {
        const char* script;
        std::vector<std::string> env;
        const char* want;
    };
    // Two empty checks joined by && make the second variable an alternative of the first; joined
    // by || they make two needs. A variable already set in the environment, as the alternative is
    // in the fourth case, lifts the need. No need comes from a variable given a default by :=,
    // from a lower-case name, from a comment, from a -n test, or from a branch that exits with 0
    // or doesn't exit. The reason is the text printed before the exit, and is empty when nothing
    // is printed.
    const Case cases[] = {
        {"if [ -z $DB_HOST ]; then\necho 'Error: DB_HOST is required' >&2\nexit 1\nfi\n", {}, "DB_HOST[|] DB_HOST is required\n"},
        {"if [ -z $API_TOKEN ] && [ -z $API_TOKEN_FILE ]; then echo 'set one of them'; exit 1; fi", {},
         "API_TOKEN[API_TOKEN_FILE,|] set one of them\n"},
        {"if [ -z $API_TOKEN ] || [ -z $API_TOKEN_FILE ]; then echo 'set one of them'; exit 1; fi", {},
         "API_TOKEN[|] set one of them\nAPI_TOKEN_FILE[|] set one of them\n"},
        {"if [ -z $API_TOKEN ] && [ -z $API_TOKEN_FILE ]; then echo 'x'; exit 1; fi", {"API_TOKEN_FILE=/run/token"}, ""},
        {": ${SITE_URL:?must be set}", {}, "SITE_URL[|] must be set\n"},
        {"if [ $AUTH_MODE != none ] && [ -z $AUTH_PASS ]; then\ncat >&2 <<EOF\nAUTH_PASS is required\nEOF\nexit 1\nfi",
         {}, "AUTH_PASS[|AUTH_MODE=none,] AUTH_PASS is required\n"},
        {"fail() {\necho $* >&2\nexit 1\n}\n[ -z $SMTP_HOST ] && fail 'SMTP_HOST missing'", {}, "SMTP_HOST[|] SMTP_HOST missing\n"},
        {": ${DB_PORT:=5432}\n[ -z $DB_PORT ] && exit 1", {}, ""},
        {"[ -z $db_host ] && exit 1\n# if [ -z $X_Y ]; then exit 1; fi\nif [ -n $X_Y ]; then exit 1; fi", {}, ""},
        {"if [ -z $X_Y ]; then exit 0; fi\nif [ -z $X_Y ]; then\necho 'no X_Y'\nelse\nexit 1\nfi", {}, ""},
        {"[ -z $X_Y ] && {\necho 'X_Y please'\nexit 1\n}", {}, "X_Y[|] X_Y please\n"},
        {"[[ -z $A_B ]] && [ -z $C_D ] && exit 1\ntest -z $E_F && exit 2", {}, "A_B[|] \nE_F[|] \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(scan(c.script, c.env)), c.want) << c.script;
}

TEST(NeedsScan, TarEntriesSkipLongNamesAndFollowLinks) {
    // Builds a 512-byte tar header with the fields set here: size at offset 124, type at 156, link
    // target at 157. The checksum stays zero, so the reader is expected to accept headers without
    // a valid one.
    auto header = [](char type, std::size_t size, std::string_view link = {}) {
        std::string h(512, '\0');
        // Eleven octal digits, so the twelfth byte of the field stays zero and ends the number:
        // 700 becomes 00000001274.
        std::string sz = fmt::format("{:011o}", size);
        h.replace(124, sz.size(), sz);
        h[156] = type;
        h.replace(157, link.size(), link);
        return h;
    };
    // Entry data is padded to whole blocks: 700 bytes take two, hence 1024 bytes of filler. A
    // reader that skipped just 700 would look for the next header in the wrong place.
    std::string longname = header('L', 700) + std::string(1024, 'n');
    // Three bytes of data and 509 of padding fill one block; the result must hold the three alone.
    auto file = first_entry(longname + header('0', 3) + "abc" + std::string(509, '\0'));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->link);
    EXPECT_EQ(file->data, "abc");
    // A symbolic link has no data. Its target comes from the header and is returned in the same
    // field as a file's contents.
    auto link = first_entry(header('2', 0, "../lib/start.sh") + std::string(512, '\0'));
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->link);
    EXPECT_EQ(link->data, "../lib/start.sh");
    // The header announces 9000 bytes and none follow, so there is no entry to give.
    EXPECT_FALSE(first_entry(header('0', 9000)));
}

}  // namespace
}  // namespace zarv::ui::needs
