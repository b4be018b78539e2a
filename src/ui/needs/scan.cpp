// The start-script scanner: a line reader that knows a fixed set of shell forms, not a shell parser.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "ui/needs/needs.hpp"

namespace zarv::ui::needs {

namespace {

// One logical line, with its backslash continuations joined.
struct Line {
    std::string text;
    // Here-document lines are kept apart from the text so that they aren't read as commands; they
    // serve as message text.
    std::vector<std::string> here;
};

// What a condition says about empty variables, passed from zero_tests to Scanner::record.
struct Tests {
    std::vector<std::string> names;
    // True when one empty variable is enough to stop the script, as with "||"; false when all of
    // them must be empty, which makes them alternatives.
    bool separate = false;
    // NAME=value settings that keep the condition from being true, taken from its "!=" tests.
    std::vector<std::string> instead;
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Splits on blanks alone and ignores quotes, so a quoted phrase becomes several words with the
// quotes still attached.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && space(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !space(s[i])) ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

std::string first_word(std::string_view s) {
    auto w = words(s);
    return w.empty() ? std::string() : w[0];
}

// Strips runs of quotes from both ends without matching them in pairs. With single set to false,
// '$X' keeps its quotes and so isn't taken for an expansion.
std::string unquote(std::string_view s, bool single = true) {
    auto q = [&](char c) { return c == '"' || (single && c == '\''); };
    while (!s.empty() && q(s.front())) s.remove_prefix(1);
    while (!s.empty() && q(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Turns "&&" and "||" into ";" and then cuts at semicolons and braces, quoted or not. The text
// echo "${X}"; exit 1 gives the pieces echo "$, X, a lone quote and exit 1, which is enough to
// find the exit.
std::vector<std::string> statements(std::string_view text) {
    std::string t;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i + 1 < text.size() && ((text[i] == '&' && text[i + 1] == '&') || (text[i] == '|' && text[i + 1] == '|'))) {
            t.push_back(';');
            ++i;
        } else {
            t.push_back(text[i]);
        }
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i == t.size() || t[i] == ';' || t[i] == '{' || t[i] == '}') {
            auto piece = trim(std::string_view(t).substr(start, i - start));
            if (!piece.empty()) out.emplace_back(piece);
            start = i + 1;
        }
    }
    return out;
}

// True only for a literal non-zero code: "exit 1" counts, while "exit 0", a bare "exit" and "exit
// $rc" don't.
bool exits(std::string_view st) {
    auto w = words(st);
    if (w.size() < 2 || w[0] != "exit") return false;
    std::string n = unquote(w[1]);
    std::string_view v = n;
    if (v.starts_with('+')) v.remove_prefix(1);
    std::int32_t code = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
    if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return false;
    // One plus sign was removed above, so "+-1" would otherwise parse as -1.
    if (n.starts_with("+-") || n.starts_with("++")) return false;
    return code != 0;
}

// Takes the text after the dollar sign: both "DB_HOST" and "{DB_HOST:-}" give DB_HOST. A command
// substitution gives an empty name, which record drops.
std::string var_at(std::string_view s) {
    if (s.starts_with('{')) s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && name_char(s[n])) ++n;
    return std::string(s.substr(0, n));
}

// Demands two or more characters, a capital first and then capitals, digits or underscores, which
// leaves out positional parameters and lowercase script variables.
bool is_env_name(std::string_view s) {
    if (s.size() < 2 || s[0] < 'A' || s[0] > 'Z') return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Reads a condition that is true when variables are empty. [ -z "$DB_HOST" ] && [ "$MODE" !=
// "demo" ] gives the name DB_HOST and the setting MODE=demo. The whole condition is given up on a
// form that would make the reading doubtful, or when no -z test is found.
std::optional<Tests> zero_tests(std::string_view cond) {
    auto w = words(cond);
    Tests t;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const std::string& word = w[i];
        if (word == "-z") {
            // A negated -z is true for a set variable, the reverse of what is sought.
            if (i > 0 && w[i - 1] == "!") return std::nullopt;
            std::string next = i + 1 < w.size() ? unquote(w[i + 1]) : std::string();
            if (next.empty() || next[0] != '$') return std::nullopt;
            t.names.push_back(var_at(std::string_view(next).substr(1)));
            ++i;
        } else if (word == "-n" || word == "==" || word == "=") {
            return std::nullopt;
        } else if (word == "!=") {
            std::string before = i > 0 ? unquote(w[i - 1]) : std::string();
            std::string after = i + 1 < w.size() ? unquote(w[i + 1]) : std::string();
            std::string var, value;
            if (before.starts_with('$')) {
                var = before;
                value = after;
            } else {
                // The variable may also stand on the right, as in demo != $MODE, so the two sides
                // are swapped.
                if (after.empty()) return std::nullopt;
                value = before;
                var = after;
            }
            if (!var.starts_with('$')) return std::nullopt;
            std::string name = var_at(std::string_view(var).substr(1));
            // Only a fixed, non-empty value can be offered as a setting; a comparison with another
            // variable can't.
            if (!is_env_name(name) || value.empty() || value[0] == '$') return std::nullopt;
            t.instead.push_back(name + "=" + value);
            ++i;
        } else {
            std::string bare = unquote(word, false);
            // A variable alone in brackets tests for being non-empty, so it rules the condition
            // out just as -n does.
            if (bare.starts_with('$') && i + 1 < w.size() && w[i + 1].starts_with(']')) return std::nullopt;
        }
    }
    // With "||" or -o each empty variable triggers the branch by itself.
    t.separate = cond.find("||") != std::string_view::npos || std::find(w.begin(), w.end(), "-o") != w.end();
    if (t.names.empty()) return std::nullopt;
    return t;
}

bool alphabetic(std::string_view s) {
    for (unsigned char c : s)
        if (std::isalpha(c) || c >= 0x80) return true;
    return false;
}

// Picks the reason shown for a need: the first non-empty here-document line, or else the first
// usable quoted text. The line echo "Error: DB_HOST is required" gives "DB_HOST is required". The
// result is empty when neither exists.
std::string message(const std::vector<const Line*>& lines) {
    std::string m;
    bool found = false;
    for (const Line* l : lines) {
        for (const auto& h : l->here)
            if (!h.empty()) {
                m = h;
                found = true;
                break;
            }
        if (found) break;
    }
    if (!found) {
        for (const Line* l : lines) {
            auto q = l->text.find_first_of("'\"");
            if (q == std::string::npos) continue;
            // The closing quote must be the same character, so an apostrophe inside double quotes
            // doesn't end the text.
            auto end = l->text.find(l->text[q], q + 1);
            if (end == std::string::npos) continue;
            std::string inner = l->text.substr(q + 1, end - q - 1);
            // Text without a letter, or starting with an expansion, would explain nothing; the
            // search goes on with the next line.
            if (inner.empty() || !alphabetic(inner) || inner[0] == '$') continue;
            m = inner;
            break;
        }
    }
    std::string_view v = trim(m);
    for (std::string_view p : {"Error:", "error:", "ERROR:"})
        while (v.starts_with(p)) v.remove_prefix(p.size());
    v = trim(v);
    // At most 240 characters, counted as UTF-8 characters.
    std::size_t chars = 0, i = 0;
    while (i < v.size() && chars < 240) {
        auto c = static_cast<unsigned char>(v[i]);
        // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so that character takes two
        // bytes.
        i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        ++chars;
    }
    // A sequence cut off at the end can carry i past the text, hence the minimum.
    return std::string(v.substr(0, std::min(i, v.size())));
}

// State for one scan. The first two sets must be filled before the main walk, because record and
// stops depend on them. The environment is held by reference and must outlive the scanner.
struct Scanner {
    const std::vector<std::string>& env;
    // Names the script declares itself or gives a default with ":="; they are not reported as
    // needs.
    std::set<std::string> set_names;
    // Functions whose bodies stop the script, so a call to one counts as an exit.
    std::set<std::string> exiting;
    std::vector<Need> needs;

    bool stops(const std::string& st) const { return exits(st) || exiting.contains(first_word(st)); }
    // An entry with an empty value, such as "PORT=", doesn't count, since a -z test would still
    // find it empty.
    bool provided(const std::string& name) const {
        for (const auto& e : env)
            if (e.size() > name.size() + 1 && e.starts_with(name) && e[name.size()] == '=') return true;
        return false;
    }
    // Turns tested names into needs. If A and B must both be empty, one need A with the
    // alternative B is added, unless the image provides either. If they are separate, each one
    // that isn't provided becomes its own need.
    void record(const Tests& t, const std::string& why) {
        std::vector<std::string> kept;
        for (const auto& n : t.names)
            if (is_env_name(n) && !set_names.contains(n)) kept.push_back(n);
        if (kept.empty()) return;
        std::vector<std::vector<std::string>> groups;
        if (!t.separate) {
            for (const auto& n : kept)
                if (provided(n)) return;
            groups.push_back(kept);
        } else {
            for (const auto& n : kept)
                if (!provided(n)) groups.push_back({n});
        }
        for (auto& g : groups) {
            // The first need under a name wins and keeps its message, so later tests of that
            // variable add nothing.
            if (std::any_of(needs.begin(), needs.end(), [&](const Need& n) { return n.name == g[0]; })) continue;
            needs.push_back(Need{g[0], std::vector<std::string>(g.begin() + 1, g.end()), t.instead, why});
        }
    }
    // Finds expansions that stop the shell themselves: ${DB_PASS:?must be set} records DB_PASS
    // with "must be set" as the reason.
    void expansions(const std::string& text) {
        std::size_t at = 0;
        while ((at = text.find("${", at)) != std::string::npos) {
            std::size_t p = at + 2, n = p;
            while (n < text.size() && name_char(text[n])) ++n;
            std::string name = text.substr(p, n - p);
            std::size_t start = std::string::npos;
            if (text.compare(n, 2, ":?") == 0) start = n + 2;
            else if (text.compare(n, 1, "?") == 0) start = n + 1;
            if (start != std::string::npos) {
                auto close = text.find('}', start);
                std::string msg = unquote(text.substr(start, close == std::string::npos ? std::string::npos : close - start));
                record(Tests{{name}, false, {}}, msg);
            }
            // Moves past the opening only, so an expansion nested inside another one is found as
            // well.
            at += 2;
        }
    }
};

// Cuts the text into physical lines, then joins continuations, takes here-document bodies out and
// drops comment lines, so the later steps see commands only.
std::vector<Line> lines_of(std::string_view text) {
    std::vector<std::string> phys;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string l(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.pop_back();
        if (nl == std::string_view::npos) {
            if (!l.empty()) phys.push_back(std::move(l));
            break;
        }
        phys.push_back(std::move(l));
        start = nl + 1;
    }
    std::vector<Line> out;
    for (std::size_t i = 0; i < phys.size(); ++i) {
        std::string joined = phys[i];
        while (!joined.empty() && joined.back() == '\\') {
            joined.pop_back();
            if (i + 1 < phys.size()) joined += phys[++i];
            else break;
        }
        Line line{joined, {}};
        auto h = joined.find("<<");
        // Three less-than signs start a here-string, which has no body on the following lines.
        if (h != std::string::npos && (h + 2 >= joined.size() || joined[h + 2] != '<')) {
            std::size_t p = h + 2;
            while (p < joined.size() && joined[p] == '-') ++p;
            while (p < joined.size() && space(joined[p])) ++p;
            while (p < joined.size() && (joined[p] == '\'' || joined[p] == '"')) ++p;
            std::size_t q = p;
            while (q < joined.size() && name_char(joined[q])) ++q;
            std::string delim = joined.substr(p, q - p);
            if (!delim.empty()) {
                while (i + 1 < phys.size()) {
                    ++i;
                    // Trimming both accepts an indented end word and keeps indentation out of the
                    // messages.
                    if (trim(phys[i]) == delim) break;
                    line.here.emplace_back(trim(phys[i]));
                }
            }
        }
        if (trim(joined).starts_with('#')) continue;
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace

// Works in a fixed order: collect function bodies, find those that exit, collect the names the
// script sets, then walk the lines for needs. The last step relies on the results of the others.
std::vector<Need> scan(std::string_view script, const std::vector<std::string>& env) {
    auto lines = lines_of(script);
    // Functions, and which of them stop the script.
    std::vector<std::pair<std::string, std::vector<std::string>>> functions;
    // The function being read; its statements are gathered until the closing brace.
    std::optional<std::pair<std::string, std::vector<std::string>>> open;
    for (const auto& l : lines) {
        auto t = trim(l.text);
        if (t.ends_with('{')) {
            auto head = trim(t.substr(0, t.size() - 1));
            if (head.size() >= 2 && head.ends_with("()")) {
                std::string_view name = trim(head.substr(0, head.size() - 2));
                while (name.starts_with("function ")) name = trim(name.substr(9));
                open.emplace(std::string(name), std::vector<std::string>{});
                continue;
            }
        }
        // The untrimmed text is tested, so only a brace in the first column closes the function
        // and an indented one belongs to an inner block.
        if (l.text.starts_with('}')) {
            if (open) functions.push_back(std::move(*open));
            open.reset();
        } else if (open) {
            for (auto& s : statements(t)) open->second.push_back(std::move(s));
        }
    }
    Scanner sc{env, {}, {}, {}};
    // A function may stop the script through another one. Three passes resolve a chain such as
    // check calling fail, fail calling die and die calling exit, even if they are defined in the
    // order that resolves slowest.
    for (int pass = 0; pass < 3; ++pass)
        for (const auto& [name, body] : functions)
            if (!body.empty() && std::any_of(body.begin(), body.end(), [&](const std::string& s) {
                    return exits(s) || sc.exiting.contains(first_word(s));
                }))
                sc.exiting.insert(name);
    for (const auto& l : lines) {
        for (const auto& st : statements(l.text)) {
            auto w = words(st);
            if (w.empty() || (w[0] != "local" && w[0] != "declare" && w[0] != "typeset" && w[0] != "readonly")) continue;
            for (std::size_t k = 1; k < w.size(); ++k)
                if (!w[k].starts_with('-')) sc.set_names.insert(w[k].substr(0, w[k].find('=')));
        }
        for (std::size_t at = 0; (at = l.text.find("${", at)) != std::string::npos; at += 2) {
            std::size_t n = at + 2;
            while (n < l.text.size() && name_char(l.text[n])) ++n;
            // An expansion like ${PORT:=80} supplies its own value, so PORT can't be missing.
            if (l.text.compare(n, 2, ":=") == 0) sc.set_names.insert(l.text.substr(at + 2, n - at - 2));
        }
    }
    // Checks a one-line body given as text, a list of branch lines, or both.
    auto any_stops = [&](const std::vector<const Line*>& ls, const std::string* first) {
        if (first)
            for (const auto& s : statements(*first))
                if (sc.stops(s)) return true;
        for (const Line* l : ls)
            for (const auto& s : statements(l->text))
                if (sc.stops(s)) return true;
        return false;
    };
    for (std::size_t i = 0; i < lines.size();) {
        std::string t(trim(lines[i].text));
        if (t.size() >= 3 && t.starts_with("if ")) {
            std::string cond = t.substr(3);
            // Ends at the line that holds "then", which may come after a condition spread over
            // several lines.
            std::size_t j = i;
            while (cond.find("then") == std::string::npos && j + 1 < lines.size()) cond += " " + std::string(trim(lines[++j].text));
            std::string c, rest;
            if (auto th = cond.find("then"); th != std::string::npos) {
                c = std::string(trim(std::string_view(cond).substr(0, th)));
                rest = std::string(trim(std::string_view(cond).substr(th + 4)));
            } else {
                c = std::string(trim(cond));
            }
            while (!c.empty() && c.back() == ';') c.pop_back();
            // The whole statement sits on one line: in if [ -z "$X" ]; then die "no X"; fi the
            // body is what stands between "then" and "fi".
            if (rest.size() >= 2 && rest.ends_with("fi")) {
                std::string body = rest.substr(0, rest.size() - 2);
                if (any_stops({}, &body))
                    if (auto tests = zero_tests(c)) {
                        Line one{body, {}};
                        sc.record(*tests, message({&one}));
                    }
                i = j + 1;
                continue;
            }
            std::vector<const Line*> branch;
            // Counts open nested ifs, whose contents are kept out of this branch because they run
            // under a further condition.
            int depth = 0;
            for (std::size_t k = j + 1; k < lines.size(); ++k) {
                std::string lt(trim(lines[k].text));
                std::string w = first_word(lt);
                std::string_view rt = lines[k].text;
                while (!rt.empty() && space(rt.back())) rt.remove_suffix(1);
                // A nested if that closes on its own line has no separate "fi" to lower the depth
                // again, so it must not raise it.
                if (w == "if" && !(lines[k].text.find("; fi") != std::string::npos || rt.ends_with(" fi"))) {
                    ++depth;
                    continue;
                }
                if (w == "fi") {
                    if (depth == 0) break;
                    --depth;
                    continue;
                }
                // Only the first branch runs when the condition holds, so the reading stops here.
                if ((w == "else" || w == "elif") && depth == 0) break;
                if (depth == 0) branch.push_back(&lines[k]);
            }
            if (any_stops(branch, nullptr))
                if (auto tests = zero_tests(c)) sc.record(*tests, message(branch));
            sc.expansions(lines[i].text);
            // Moves one line, not past the block, so that nested ifs and expansions in the branch
            // get their own turn.
            ++i;
            continue;
        }
        // Handles the short form [ -z "$X" ] && die "no X", split at the first "&&" into condition
        // and action.
        if ((t.starts_with('[') || t.starts_with("test ")) && t.find("&&") != std::string::npos) {
            auto amp = t.find("&&");
            std::string c = t.substr(0, amp), action = t.substr(amp + 2);
            std::vector<const Line*> ls{&lines[i]};
            std::vector<std::string> sts = statements(action);
            // An action that only opens a brace group continues on the next lines, up to a closing
            // brace on its own line.
            if (trim(action) == "{")
                for (std::size_t k = i + 1; k < lines.size() && trim(lines[k].text) != "}"; ++k) {
                    ls.push_back(&lines[k]);
                    for (auto& s : statements(lines[k].text)) sts.push_back(std::move(s));
                }
            if (std::any_of(sts.begin(), sts.end(), [&](const std::string& s) { return sc.stops(s); }))
                if (auto tests = zero_tests(c)) sc.record(*tests, message(ls));
            sc.expansions(lines[i].text);
            ++i;
            continue;
        }
        sc.expansions(lines[i].text);
        ++i;
    }
    // A member isn't moved implicitly on return, so without std::move the list would be copied.
    return std::move(sc.needs);
}

}  // namespace zarv::ui::needs
