/*
 * Checks the writing of times as UTC text with nine decimals and the reading of such text back
 * into whole seconds, first by tables and then by a round trip through both. Text that cannot be
 * read gives 0, the same value as the epoch itself.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

namespace util::time {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The cast is needed because a clock with ticks coarser than a nanosecond takes no implicit
// conversion.
SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

// Times before 1970 come out as the epoch, nanoseconds dropped too. 2100 is no leap year, so
// 4107542400, 59 days into it, is 1 March.
TEST(Rfc3339, FormatTable) {
    struct Case {
        std::int64_t secs, nanos;
        const char* want;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00.000000000Z"},
        {0, 1, "1970-01-01T00:00:00.000000001Z"},
        {-1, 0, "1970-01-01T00:00:00.000000000Z"},
        {-86400 * 400, 5, "1970-01-01T00:00:00.000000000Z"},
        {951782400, 0, "2000-02-29T00:00:00.000000000Z"},
        {1709251199, 999999999, "2024-02-29T23:59:59.999999999Z"},
        {1735689599, 0, "2024-12-31T23:59:59.000000000Z"},
        {1769850902, 123000000, "2026-01-31T09:15:02.123000000Z"},
        {4107542400, 0, "2100-03-01T00:00:00.000000000Z"},
        {7258118399, 0, "2199-12-31T23:59:59.000000000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339(at(c.secs, c.nanos)), c.want) << c.secs;
}

// Fractions are cut off, not rounded, and an offset is subtracted: +02:00 takes 7200 seconds away,
// -05:30 adds 19800. A seconds field of "+5" reads as 5, which is 54 less than 59.
TEST(ParseUnix, Table) {
    struct Case {
        const char* text;
        std::int64_t want;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2024-02-29T23:59:59.999999999Z", 1709251199},
        {"2024-02-29T23:59:59.5", 1709251199},
        {"2024/02/29 23:59:59", 1709251199},
        {"2024-02-29T23:59:59+02:00", 1709251199 - 7200},
        {"2024-02-29T23:59:59.25-05:30", 1709251199 + 5 * 3600 + 1800},
        {"2024-02-29T23:59:59+0x:00", 1709251199},  // an offset that does not parse counts as UTC
        {"2024-04-31T00:00:00Z", 1714521600},       // 31 April is 1 May
        {"2024-12-31T23:59:60Z", 1735689600},       // second 60 is the next minute
        {"1969-12-31T23:59:59Z", -1},
        {"1900-01-01T00:00:00Z", -2208988800},
        {"2024-02-29T23:59:+5Z", 1709251145},
        {"2024-02-29T23:5", 0},
        {"2024-02-29T23:59:5", 0},  // 18 bytes
        {"2024-02-29T23:ab:59Z", 0},
        {"2024-02-29T23:--:59Z", 0},
        {"", 0},
        {"2024-02-29T23:5\xc3\xa9:59Z", 0},  // a field boundary inside a character
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unix(c.text), c.want) << c.text;
}

TEST(Rfc3339, RoundTripsToTheSecond) {
    // The values sit at edges such as the first and last second of 29 February 2000; with
    // 999999999 nanoseconds added, rounding up would show.
    for (std::int64_t secs : {0LL, 951782400LL, 951868799LL, 1709251199LL, 1735689599LL, 4102444799LL, 7258118399LL}) {
        EXPECT_EQ(parse_unix(rfc3339(at(secs, 999999999))), secs) << secs;
    }
}

}  // namespace
}  // namespace util::time
