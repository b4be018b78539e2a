// Health checks: the definition a container carries, the state its probes leave, one probe's
// record, and the duration text of a probe's timeout message.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace zarv::daemon::health {

inline constexpr std::size_t LOG_KEEP = 5;

struct Healthcheck {
    std::vector<std::string> test;
    std::int64_t interval = 0;  // nanoseconds; 0 or less means the default, here and below
    std::int64_t timeout = 0;
    std::int64_t start_period = 0;
    std::int64_t start_interval = 0;
    std::int64_t retries = 0;

    // The command to run, or nothing when the definition asks for no probe.
    static std::optional<std::vector<std::string>> probe(const std::vector<std::string>& test,
                                                         const std::vector<std::string>& shell);

    // The API form. Reading it is lenient: a member of the wrong type reads as its default;
    // nothing when the value is not an object.
    nlohmann::json to_json() const;
    static std::optional<Healthcheck> from_json(const nlohmann::json& value);

    // The container-file form, the same members: those that are 0 or empty are left out ("{}"
    // when all are). It is read with the container file's rules (HEALTHCHECK below).
    void write(std::string& out) const;
    static util::Result<Healthcheck> read(std::string_view text);

    bool operator==(const Healthcheck&) const = default;
};

struct Probe {
    std::string start;  // RFC 3339 with nine fraction digits
    std::string end;
    std::int64_t exit_code = 0;
    std::string output;

    nlohmann::json to_json() const;
    void write(std::string& out) const;
    static util::Result<Probe> read(std::string_view text);

    bool operator==(const Probe&) const = default;
};

struct Health {
    std::string status = "starting";
    std::uint32_t failing_streak = 0;
    std::deque<Probe> log;

    // Adds a probe, dropping the oldest ones so that at most five are kept.
    void record(Probe p);

    // The API form and the container-file form have the same members: Status, FailingStreak, Log.
    nlohmann::json to_json() const;
    static std::optional<Health> from_json(const nlohmann::json& value);  // lenient, as Healthcheck's
    void write(std::string& out) const;
    static util::Result<Health> read(std::string_view text);

    bool operator==(const Health&) const = default;
};

// How the container file's reader describes these records, in their object or positional form;
// a value it has checked reads exactly with `from_json`.
extern const util::json_reader::Record HEALTHCHECK;
extern const util::json_reader::Record HEALTH;
extern const util::json_reader::Record PROBE;

// A duration as Go writes it: "0s", "1.5µs", "250ms", "1m30s", "1h0m0s".
std::string go_duration(std::int64_t nanoseconds);

// The effective numbers of a definition.
std::int64_t interval_or_default(const Healthcheck& h);
std::int64_t timeout_or_default(const Healthcheck& h);
std::int64_t start_interval_or_default(const Healthcheck& h);
std::uint32_t retries_or_default(const Healthcheck& h);

}  // namespace zarv::daemon::health
