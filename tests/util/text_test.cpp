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

}  // namespace
