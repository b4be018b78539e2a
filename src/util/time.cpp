/*
 * Converts between system time and RFC 3339 text with its own calendar arithmetic. `rfc3339`
 * splits the time into days and seconds of the day and turns the days into a date; `parse_unix`
 * reads fields at fixed positions, turns the date back into days and takes the UTC offset off. The
 * date arithmetic counts years from March, which puts the leap day at a year's end.
 */
#include "util/time.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace util::time {

namespace {

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (eras of 146,097 days from 0000-03-01).
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    // Division rounds toward zero, so a negative day is shifted first to get the era below it;
    // `doe` then lies within 0 to 146,096.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<std::int64_t>(z - era * 146097);
    // Leap days are taken out before dividing by 365. The last term matters on an era's final day:
    // 146096 gives 145999 / 365 = 399, where 146000 would give 400.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year. Day 0 becomes 719468: era 4, yoe 369, doy
    // 306, mp 10, hence 1 January of 1969 + 1.
    return {y + (m <= 2), m, d};
}

// The inverse; fields out of their ranges carry over arithmetically.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool char_boundary(std::string_view s, std::size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// A signed decimal field: digits with an optional leading "+" or "-".
std::optional<std::int64_t> field(std::string_view s, std::size_t from, std::size_t to) {
    if (to > s.size() || !char_boundary(s, from) || !char_boundary(s, to)) return std::nullopt;
    std::string_view f = s.substr(from, to - from);
    bool neg = false;
    if (!f.empty() && (f.front() == '+' || f.front() == '-')) {
        neg = f.front() == '-';
        f.remove_prefix(1);
    }
    // One sign is already off, so "+-5" fails here; from_chars alone would accept the minus.
    if (f.empty() || f.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc() || p != f.data() + f.size()) return std::nullopt;
    return neg ? -v : v;
}

}  // namespace

std::string rfc3339(SystemTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = 0, nanos = 0;
    if (ns > 0) {
        secs = ns / 1'000'000'000;
        nanos = ns % 1'000'000'000;
    }
    Civil c = civil_from_days(secs / 86400);
    std::int64_t sod = secs % 86400;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", c.year, c.month, c.day, sod / 3600,
                       sod / 60 % 60, sod % 60, nanos);
}

std::int64_t parse_unix(std::string_view text) {
    if (text.size() < 19) return 0;
    auto year = field(text, 0, 4), month = field(text, 5, 7), day = field(text, 8, 10);
    auto hour = field(text, 11, 13), minute = field(text, 14, 16), second = field(text, 17, 19);
    if (!year || !month || !day || !hour || !minute || !second) return 0;
    std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    // Starting at 19 passes over the date's own hyphens; a "Z" has no sign and leaves the time as
    // UTC.
    std::size_t p = text.find_first_of("+-", 19);
    if (p != std::string_view::npos) {
        auto oh = field(text, p + 1, p + 3), om = field(text, p + 4, p + 6);
        if (oh && om) {
            std::int64_t off = *oh * 3600 + *om * 60;
            // A "+" offset means local time is ahead of UTC: 1970-01-01T01:00:00+01:00 gives 3600
            // - 3600 = 0.
            secs += text[p] == '+' ? -off : off;
        }
    }
    return secs;
}

}  // namespace util::time
