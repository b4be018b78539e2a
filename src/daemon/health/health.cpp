/*
 * Converts health records to and from JSON, picks the command a check runs, keeps the probe log
 * bounded and formats durations. The Fields tables tie each JSON key to its struct member, and all
 * reading and writing goes through them, so a key is changed in one place. Reading text reports an
 * error, while from_json only answers with nothing. Durations are nanoseconds, and values of zero
 * or less fall back to defaults.
 */
#include "daemon/health/health.hpp"

#include <fmt/format.h>

#include "util/json_record.hpp"

namespace hl = zarv::daemon::health;

// The quoted names are the keys of the written form: renaming a C++ member leaves stored records
// readable, changing a key does not.
template <>
struct util::json_record::Fields<hl::Healthcheck> {
    using T = hl::Healthcheck;
    static constexpr std::string_view name = "struct Healthcheck";
    static constexpr auto members =
        std::tuple{when_set("Test", &T::test),          when_set("Interval", &T::interval),
                   when_set("Timeout", &T::timeout),    when_set("StartPeriod", &T::start_period),
                   when_set("StartInterval", &T::start_interval), when_set("Retries", &T::retries)};
};

template <>
struct util::json_record::Fields<hl::Probe> {
    using T = hl::Probe;
    static constexpr std::string_view name = "struct Probe";
    static constexpr auto members = std::tuple{required("Start", &T::start), required("End", &T::end),
                                               required("ExitCode", &T::exit_code), required("Output", &T::output)};
};

template <>
struct util::json_record::Fields<hl::Health> {
    using T = hl::Health;
    static constexpr std::string_view name = "struct Health";
    static constexpr auto members = std::tuple{required("Status", &T::status),
                                               required("FailingStreak", &T::failing_streak), optional("Log", &T::log)};
};

namespace zarv::daemon::health {

namespace jrec = util::json_record;

namespace {

constexpr std::int64_t SECOND = 1000000000;

// "{}.{}" with the remainder written with `digits` digits, trailing zeros removed.
std::string decimal(std::int64_t whole, std::int64_t rem, int digits) {
    // Returned early because stripping the zeros of a zero remainder would leave a bare point, as
    // in "1.".
    if (rem == 0) return std::to_string(whole);
    // The padding keeps the place value: 1050 ns gives whole 1 and remainder 50, padded to "050"
    // and stripped to "05", so "1.05" and not "1.5".
    std::string r = fmt::format("{:0{}}", rem, digits);
    while (!r.empty() && r.back() == '0') r.pop_back();
    return fmt::format("{}.{}", whole, r);
}

template <class T>
util::Result<T> read_text(std::string_view text) {
    auto r = jrec::read<T>(text);
    if (!r) return util::fail(util::Kind::invalid_data, r.error().text());
    return std::move(*r);
}

template <class T>
std::optional<T> lenient(const nlohmann::json& value) {
    // Anything but an object, JSON null included, gives nothing before decoding is tried.
    if (!value.is_object()) return std::nullopt;
    return jrec::decode<T>(value);
}

}  // namespace

// These stand below the Fields specialisations, which must be declared before the templates that
// use them are instantiated.
const util::json_reader::Record HEALTHCHECK = jrec::RECORD<Healthcheck>;
const util::json_reader::Record HEALTH = jrec::RECORD<Health>;
const util::json_reader::Record PROBE = jrec::RECORD<Probe>;

std::optional<std::vector<std::string>> Healthcheck::probe(const std::vector<std::string>& test,
                                                           const std::vector<std::string>& shell) {
    // A lone "CMD" has nothing to run, so it counts as no probe, as does any other first word than
    // the two below.
    if (test.size() < 2) return std::nullopt;
    if (test[0] == "CMD") return std::vector<std::string>(test.begin() + 1, test.end());
    if (test[0] == "CMD-SHELL") {
        // The given shell replaces the default whole, its flag included. With an empty shell,
        // ["CMD-SHELL", "true"] becomes ["/bin/sh", "-c", "true"].
        std::vector<std::string> cmd = shell.empty() ? std::vector<std::string>{"/bin/sh", "-c"} : shell;
        cmd.insert(cmd.end(), test.begin() + 1, test.end());
        return cmd;
    }
    return std::nullopt;
}

nlohmann::json Healthcheck::to_json() const { return jrec::to_json(*this); }
std::optional<Healthcheck> Healthcheck::from_json(const nlohmann::json& value) { return lenient<Healthcheck>(value); }
void Healthcheck::write(std::string& out) const { jrec::write(out, *this); }
util::Result<Healthcheck> Healthcheck::read(std::string_view text) { return read_text<Healthcheck>(text); }

nlohmann::json Probe::to_json() const { return jrec::to_json(*this); }
void Probe::write(std::string& out) const { jrec::write(out, *this); }
util::Result<Probe> Probe::read(std::string_view text) { return read_text<Probe>(text); }

// Drops the oldest probes first, so the log never ends above LOG_KEEP. It loops because a log read
// from JSON may be longer. Status and failing streak are left as they are.
void Health::record(Probe p) {
    while (log.size() >= LOG_KEEP) log.pop_front();
    log.push_back(std::move(p));
}

nlohmann::json Health::to_json() const { return jrec::to_json(*this); }
std::optional<Health> Health::from_json(const nlohmann::json& value) { return lenient<Health>(value); }
void Health::write(std::string& out) const { jrec::write(out, *this); }
util::Result<Health> Health::read(std::string_view text) { return read_text<Health>(text); }

// Uses the largest unit that fits, and from one minute on splits into parts: 1500000 gives
// "1.5ms", 90 seconds "1m30s". There is no unit above hours, so 25 hours read "25h0m0s".
std::string go_duration(std::int64_t ns) {
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // The magnitude as unsigned, so that the most negative value has one too.
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    std::string sign = neg ? "-" : "";
    auto dec = [](std::uint64_t whole, std::uint64_t rem, int digits) {
        // The casts lose nothing, since both parts come from a division or remainder by at least
        // 60 and fit a signed value.
        return decimal(static_cast<std::int64_t>(whole), static_cast<std::int64_t>(rem), digits);
    };
    if (u < 1000) return fmt::format("{}{}ns", sign, u);
    if (u < 1000000) return sign + dec(u / 1000, u % 1000, 3) + "µs";
    if (u < 1000000000) return sign + dec(u / 1000000, u % 1000000, 6) + "ms";
    std::uint64_t secs = u / SECOND;
    // Only the seconds carry the fraction: 5405.5 seconds leave 5 and 500000000, so "5.5", and the
    // whole reads "1h30m5.5s".
    std::string s = dec(secs % 60, u % SECOND, 9);
    if (secs >= 3600) return fmt::format("{}{}h{}m{}s", sign, secs / 3600, (secs / 60) % 60, s);
    if (secs >= 60) return fmt::format("{}{}m{}s", sign, secs / 60, s);
    return sign + s + "s";
}

// A negative interval counts as unset, just like 0.
std::int64_t interval_or_default(const Healthcheck& h) { return h.interval > 0 ? h.interval : 30 * SECOND; }
std::int64_t timeout_or_default(const Healthcheck& h) { return h.timeout > 0 ? h.timeout : 30 * SECOND; }
std::int64_t start_interval_or_default(const Healthcheck& h) {
    return h.start_interval > 0 ? h.start_interval : 5 * SECOND;
}
std::uint32_t retries_or_default(const Healthcheck& h) {
    if (h.retries <= 0) return 3;
    // Capped instead of cut to 32 bits, where 4294967296 would turn into 0 retries.
    return h.retries > std::int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(h.retries);
}

}  // namespace zarv::daemon::health
