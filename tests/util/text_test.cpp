#include <gtest/gtest.h>

#include "util/text.hpp"

namespace {

TEST(Text, LinesSplitAtLineFeedsOnly) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"\n\n", {"", ""}},
        // A carriage return ends nothing by itself, and stays on a last line without a line feed.
        {"a\rb\n", {"a\rb"}},
        {"a\r", {"a\r"}},
    };
    for (const auto& c : cases) EXPECT_EQ(util::lines(c.text), c.lines) << util::debug_quote(c.text);
}

TEST(Text, SplitKeepsEmptyPartsAndPathPartsDropThem) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> split;  // on ','
        std::vector<std::string_view> path;   // the same text as a path, ',' read as '/'
    };
    const Case cases[] = {
        {"", {""}, {}},
        {",", {"", ""}, {}},
        {"a,,b", {"a", "", "b"}, {"a", "b"}},
        {",a,.,b,", {"", "a", ".", "b", ""}, {"a", "b"}},
        {"..,a,..", {"..", "a", ".."}, {"..", "a", ".."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::split(c.text, ','), c.split) << util::debug_quote(c.text);
        std::string path(c.text);
        for (char& ch : path)
            if (ch == ',') ch = '/';
        EXPECT_EQ(util::path_parts(path), c.path) << util::debug_quote(path);
    }
}

}  // namespace
