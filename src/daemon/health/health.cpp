#include "daemon/health/health.hpp"

#include <fmt/format.h>

namespace zarv::daemon::health {

namespace jr = util::json_reader;

namespace {

constexpr std::int64_t SECOND = 1000000000;

std::string quoted(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bad_type(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", jr::describe(v), expected);
}

std::expected<std::int64_t, std::string> read_i64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            return std::unexpected(fmt::format("invalid value: {}, expected i64", jr::describe(v)));
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::unexpected(bad_type(v, "i64"));
}

std::expected<std::string, std::string> read_text(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(bad_type(v, "a string"));
    return v.get<std::string>();
}

// The members of a record given as an object or as a positional array: one pointer per member
// (null when absent), or the error of a value that is neither.
using Members = std::vector<const nlohmann::json*>;
std::expected<Members, std::string> members(const nlohmann::json& v, std::initializer_list<std::string_view> keys,
                                            std::string_view name) {
    Members out(keys.size(), nullptr);
    if (v.is_object()) {
        std::size_t i = 0;
        for (auto k : keys) {
            if (auto it = v.find(std::string(k)); it != v.end()) out[i] = &*it;
            ++i;
        }
        return out;
    }
    if (v.is_array()) {
        for (std::size_t i = 0; i < keys.size() && i < v.size(); ++i) out[i] = &v[i];
        return out;
    }
    return std::unexpected(bad_type(v, name));
}

// The error for a required member that is absent: named in the object form, counted in the
// positional one.
std::string missing(const nlohmann::json& v, std::string_view key, std::string_view name, std::size_t n) {
    if (v.is_array()) return fmt::format("invalid length {}, expected {} with {} elements", v.size(), name, n);
    return fmt::format("missing field `{}`", key);
}

// "{}.{}" with the remainder written with `digits` digits, trailing zeros removed.
std::string decimal(std::int64_t whole, std::int64_t rem, int digits) {
    if (rem == 0) return std::to_string(whole);
    std::string r = fmt::format("{:0{}}", rem, digits);
    while (!r.empty() && r.back() == '0') r.pop_back();
    return fmt::format("{}.{}", whole, r);
}

}  // namespace

const jr::Field HEALTHCHECK_FIELDS[] = {
    jr::texts("Test"),
    {"Interval", jr::Type::any},
    {"Timeout", jr::Type::any},
    {"StartPeriod", jr::Type::any},
    {"StartInterval", jr::Type::any},
    {"Retries", jr::Type::any},
};
const jr::Record HEALTHCHECK{"struct Healthcheck", HEALTHCHECK_FIELDS};

const jr::Field PROBE_FIELDS[] = {
    jr::text("Start", jr::Need::required),
    jr::text("End", jr::Need::required),
    {"ExitCode", jr::Type::any, jr::Need::required},
    jr::text("Output", jr::Need::required),
};
const jr::Record PROBE{"struct Probe", PROBE_FIELDS};

const jr::Field HEALTH_FIELDS[] = {
    jr::text("Status", jr::Need::required),
    {"FailingStreak", jr::Type::any, jr::Need::required},
    jr::records("Log", PROBE),
};
const jr::Record HEALTH{"struct Health", HEALTH_FIELDS};

std::optional<std::vector<std::string>> Healthcheck::probe(const std::vector<std::string>& test,
                                                           const std::vector<std::string>& shell) {
    if (test.size() < 2) return std::nullopt;
    if (test[0] == "CMD") return std::vector<std::string>(test.begin() + 1, test.end());
    if (test[0] == "CMD-SHELL") {
        std::vector<std::string> cmd = shell.empty() ? std::vector<std::string>{"/bin/sh", "-c"} : shell;
        cmd.insert(cmd.end(), test.begin() + 1, test.end());
        return cmd;
    }
    return std::nullopt;
}

nlohmann::json Healthcheck::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    if (!test.empty()) j["Test"] = test;
    if (interval != 0) j["Interval"] = interval;
    if (timeout != 0) j["Timeout"] = timeout;
    if (start_period != 0) j["StartPeriod"] = start_period;
    if (start_interval != 0) j["StartInterval"] = start_interval;
    if (retries != 0) j["Retries"] = retries;
    return j;
}

std::optional<Healthcheck> Healthcheck::from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    Healthcheck h;
    if (auto t = value.find("Test"); t != value.end() && t->is_array())
        for (const auto& e : *t)
            if (e.is_string()) h.test.push_back(e.get<std::string>());
    auto num = [&](const char* key) -> std::int64_t {
        auto it = value.find(key);
        if (it == value.end()) return 0;
        if (it->is_number_unsigned())
            return it->get<std::uint64_t>() > std::uint64_t(INT64_MAX) ? 0 : static_cast<std::int64_t>(it->get<std::uint64_t>());
        if (it->is_number_integer()) return it->get<std::int64_t>();
        return 0;
    };
    h.interval = num("Interval");
    h.timeout = num("Timeout");
    h.start_period = num("StartPeriod");
    h.start_interval = num("StartInterval");
    h.retries = num("Retries");
    return h;
}

void Healthcheck::write(std::string& out) const {
    out += '{';
    bool first = true;
    auto sep = [&] {
        if (!first) out += ',';
        first = false;
    };
    if (!test.empty()) {
        sep();
        out += "\"Test\":";
        out += nlohmann::json(test).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    auto num = [&](const char* key, std::int64_t v) {
        if (v == 0) return;
        sep();
        out += fmt::format("\"{}\":{}", key, v);
    };
    num("Interval", interval);
    num("Timeout", timeout);
    num("StartPeriod", start_period);
    num("StartInterval", start_interval);
    num("Retries", retries);
    out += '}';
}

std::expected<Healthcheck, std::string> Healthcheck::read(const nlohmann::json& value) {
    auto m = members(value, {"Test", "Interval", "Timeout", "StartPeriod", "StartInterval", "Retries"},
                     "struct Healthcheck");
    if (!m) return std::unexpected(m.error());
    Healthcheck h;
    if (const auto* t = (*m)[0]) {
        if (!t->is_array()) return std::unexpected(bad_type(*t, "a sequence"));
        for (const auto& e : *t) {
            auto s = read_text(e);
            if (!s) return std::unexpected(s.error());
            h.test.push_back(std::move(*s));
        }
    }
    std::int64_t* nums[] = {&h.interval, &h.timeout, &h.start_period, &h.start_interval, &h.retries};
    for (std::size_t i = 0; i < 5; ++i) {
        if (const auto* v = (*m)[i + 1]) {
            auto n = read_i64(*v);
            if (!n) return std::unexpected(n.error());
            *nums[i] = *n;
        }
    }
    return h;
}

nlohmann::json Probe::to_json() const {
    return {{"Start", start}, {"End", end}, {"ExitCode", exit_code}, {"Output", output}};
}

void Probe::write(std::string& out) const {
    out += fmt::format("{{\"Start\":{},\"End\":{},\"ExitCode\":{},\"Output\":{}}}", quoted(start), quoted(end),
                       exit_code, quoted(output));
}

std::expected<Probe, std::string> Probe::read(const nlohmann::json& value) {
    static constexpr std::string_view NAME = "struct Probe";
    auto m = members(value, {"Start", "End", "ExitCode", "Output"}, NAME);
    if (!m) return std::unexpected(m.error());
    const char* keys[] = {"Start", "End", "ExitCode", "Output"};
    for (std::size_t i = 0; i < 4; ++i)
        if (!(*m)[i]) return std::unexpected(missing(value, keys[i], NAME, 4));
    Probe p;
    auto start = read_text(*(*m)[0]);
    if (!start) return std::unexpected(start.error());
    auto end = read_text(*(*m)[1]);
    if (!end) return std::unexpected(end.error());
    auto code = read_i64(*(*m)[2]);
    if (!code) return std::unexpected(code.error());
    auto output = read_text(*(*m)[3]);
    if (!output) return std::unexpected(output.error());
    return Probe{std::move(*start), std::move(*end), *code, std::move(*output)};
}

void Health::record(Probe p) {
    while (log.size() >= LOG_KEEP) log.pop_front();
    log.push_back(std::move(p));
}

nlohmann::json Health::to_json() const {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& p : log) entries.push_back(p.to_json());
    return {{"Status", status}, {"FailingStreak", failing_streak}, {"Log", std::move(entries)}};
}

void Health::write(std::string& out) const {
    out += fmt::format("{{\"Status\":{},\"FailingStreak\":{},\"Log\":[", quoted(status), failing_streak);
    bool first = true;
    for (const auto& p : log) {
        if (!first) out += ',';
        first = false;
        p.write(out);
    }
    out += "]}";
}

std::expected<Health, std::string> Health::read(const nlohmann::json& value) {
    static constexpr std::string_view NAME = "struct Health";
    auto m = members(value, {"Status", "FailingStreak", "Log"}, NAME);
    if (!m) return std::unexpected(m.error());
    if (!(*m)[0]) return std::unexpected(missing(value, "Status", NAME, 3));
    if (!(*m)[1]) return std::unexpected(missing(value, "FailingStreak", NAME, 3));
    Health h;
    auto status = read_text(*(*m)[0]);
    if (!status) return std::unexpected(status.error());
    h.status = std::move(*status);
    const auto& streak = *(*m)[1];
    if (!streak.is_number_integer()) return std::unexpected(bad_type(streak, "u32"));
    if (!streak.is_number_unsigned() || streak.get<std::uint64_t>() > UINT32_MAX)
        return std::unexpected(fmt::format("invalid value: {}, expected u32", jr::describe(streak)));
    h.failing_streak = static_cast<std::uint32_t>(streak.get<std::uint64_t>());
    if (const auto* l = (*m)[2]) {
        if (!l->is_array()) return std::unexpected(bad_type(*l, "a sequence"));
        for (const auto& e : *l) {
            auto p = Probe::read(e);
            if (!p) return std::unexpected(p.error());
            h.log.push_back(std::move(*p));
        }
    }
    return h;
}

std::string go_duration(std::int64_t ns) {
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // The magnitude as unsigned, so that the most negative value has one too.
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    std::string sign = neg ? "-" : "";
    auto dec = [](std::uint64_t whole, std::uint64_t rem, int digits) {
        return decimal(static_cast<std::int64_t>(whole), static_cast<std::int64_t>(rem), digits);
    };
    if (u < 1000) return fmt::format("{}{}ns", sign, u);
    if (u < 1000000) return sign + dec(u / 1000, u % 1000, 3) + "µs";
    if (u < 1000000000) return sign + dec(u / 1000000, u % 1000000, 6) + "ms";
    std::uint64_t secs = u / SECOND;
    std::string s = dec(secs % 60, u % SECOND, 9);
    if (secs >= 3600) return fmt::format("{}{}h{}m{}s", sign, secs / 3600, (secs / 60) % 60, s);
    if (secs >= 60) return fmt::format("{}{}m{}s", sign, secs / 60, s);
    return sign + s + "s";
}

std::int64_t interval_or_default(const Healthcheck& h) { return h.interval > 0 ? h.interval : 30 * SECOND; }
std::int64_t timeout_or_default(const Healthcheck& h) { return h.timeout > 0 ? h.timeout : 30 * SECOND; }
std::int64_t start_interval_or_default(const Healthcheck& h) {
    return h.start_interval > 0 ? h.start_interval : 5 * SECOND;
}
std::uint32_t retries_or_default(const Healthcheck& h) {
    if (h.retries <= 0) return 3;
    return h.retries > std::int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(h.retries);
}

}  // namespace zarv::daemon::health
