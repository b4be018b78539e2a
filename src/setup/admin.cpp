/*
 * Turns a shell script and a prompt into one AppleScript statement, then reads that statement back
 * and runs it. The writing side quotes both texts as literals; the reading side undoes the
 * quoting, walks one string view from front to back and refuses anything left over. A statement
 * asking for administrator privileges goes to the platform's administrator runner, any other to
 * /bin/sh.
 */
#include "setup/admin.hpp"

#include <optional>
#include <sys/wait.h>

#include <fmt/format.h>

#include "platform/admin.hpp"
#include "util/command.hpp"

namespace zarv::setup {

namespace {

// Reads a string literal at the front of `s`, and moves past it.
std::optional<std::string> take_literal(std::string_view& s) {
    // On failure `s` is untouched, since its front is removed only once the closing quote is
    // found.
    if (s.empty() || s.front() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        if (c == '\\') {
            if (++i == s.size()) return std::nullopt;
            switch (s[i]) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                default: return std::nullopt;
            }
            continue;
        }
        out += c;
    }
    return std::nullopt;
}

// Skips blanks, then takes `word` only when a blank, a quote or the end follows it: "do" matches
// in `do shell` but not in `docker`. Leading blanks are gone even when the answer is false.
bool take_word(std::string_view& s, std::string_view word) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    if (!s.starts_with(word)) return false;
    std::string_view rest = s.substr(word.size());
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t' && rest.front() != '\n' && rest.front() != '"')
        return false;
    s = rest;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    return true;
}

}  // namespace

// Escapes the two characters that take_literal treats specially: `a"b` becomes `"a\"b"`. A newline
// goes in raw, and take_literal accepts it that way.
std::string apple_literal(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out += '"';
}

bool is_cancel(const util::Error& e) { return e.message.find("(-128)") != std::string::npos; }

util::Result<void> as_admin(std::string_view script, std::string_view prompt) {
    // Off the main thread the Mac must show the dialog from the main queue; pkexec and sudo have
    // no such tie, so the statement runs on the calling thread.
    return apple_script(fmt::format("do shell script {} with prompt {} with administrator privileges",
                                    apple_literal(script), apple_literal(prompt)));
}

util::Result<void> apple_script(std::string_view source) {
    std::string_view s = source;
    std::optional<std::string> script, prompt;
    bool admin = false;
    if (!take_word(s, "do") || !take_word(s, "shell") || !take_word(s, "script") || !(script = take_literal(s)))
        return util::fail(util::Kind::invalid_input, "bad AppleScript");
    while (take_word(s, "with")) {
        // In `with prompt "a" with prompt "b"` the second prompt fails on `!prompt`, and the
        // literal left at the front then fails the administrator test, so the statement is
        // refused.
        if (take_word(s, "prompt") && !prompt && (prompt = take_literal(s))) continue;
        if (take_word(s, "administrator") && take_word(s, "privileges") && !admin) {
            admin = true;
            continue;
        }
        return util::fail(util::Kind::invalid_input, "bad AppleScript");
    }
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
    if (!s.empty()) return util::fail(util::Kind::invalid_input, "bad AppleScript");
    if (admin) return platform::admin::run(*script, prompt.value_or(""));
    auto done = ZARV_TRY(util::run_capture({"/bin/sh", "-c", *script}, false, true, true));
    if (done.wait_status == 0) return {};
    // Death by a signal becomes 128 plus the signal's number, as shells report it: SIGTERM, 15,
    // gives 143.
    int status = WIFEXITED(done.wait_status) ? WEXITSTATUS(done.wait_status) : 128 + WTERMSIG(done.wait_status);
    std::string_view err = done.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.remove_suffix(1);
    return util::fail(util::Kind::other, fmt::format("{} ({})", err, status));
}

}  // namespace zarv::setup
