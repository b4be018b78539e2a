// Removal of secrets, the home folder and the user name from text that is logged, shown or sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::diag::redact {

inline constexpr std::string_view REDACTED = "[redacted]";

// Every secret recognised by its shape replaced by "[redacted]"; pure, any thread.
std::string patterns(std::string_view text);

// Whether a key name (JSON member, query parameter, header, option) denotes a secret.
bool sensitive(std::string_view key);

// The string value of every member with a sensitive key replaced; `quote` is "\"" or "\\\"".
std::string json_values(std::string_view text, std::string_view quote);

// The token prefixes searched by the last stage of `patterns`, in order.
const std::vector<std::string_view>& token_prefixes();

// One way of writing the home folder.
struct HomeForm {
    std::string text;
    bool ignore_case = false;
};

// Built once per job from the home folder and the user's own secrets; immutable after that.
struct Redactor {
    std::vector<HomeForm> homes;
    std::vector<std::string> secrets;

    // Secrets shorter than 8 bytes are dropped; an absent or unusable home gives no home forms.
    static Redactor create(std::optional<std::string_view> home, std::vector<std::string> secrets);

    // Secrets, then home forms (as "~"), then `patterns`.
    std::string apply(std::string_view text) const;
};

// The length of the Unicode white-space character at s[i], or 0 when there is none there.
std::size_t white_space_at(std::string_view s, std::size_t i);
// The text without Unicode white space at either end, or at its end only.
std::string_view trim_white(std::string_view s);
std::string_view trim_white_end(std::string_view s);

}  // namespace zarv::diag::redact
