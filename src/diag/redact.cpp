#include "diag/redact.hpp"

#include <algorithm>
#include <array>

namespace zarv::diag::redact {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_token(char c) {
    return is_word(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}
bool is_key(char c) { return is_word(c) || c == '-' || c == '.' || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool one_of(char c, std::string_view set) { return set.find(c) != npos; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && is_blank(s[i])) ++i;
    return i;
}
std::size_t skip_white(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        std::size_t n = white_space_at(s, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

// The end of a value that runs up to white space or one of `stops`.
std::size_t value_end(std::string_view s, std::size_t i, std::string_view stops) {
    while (i < s.size() && white_space_at(s, i) == 0 && !one_of(s[i], stops)) ++i;
    return i;
}

// A quoted value runs through the next same quote, or to the end of the text.
std::size_t quoted_end(std::string_view s, std::size_t open) {
    std::size_t close = s.find(s[open], open + 1);
    return close == npos ? s.size() : close + 1;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && is_quote(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_quote(v.back())) v.remove_suffix(1);
    return v;
}

// Writes "[redacted]" in place of a value, keeping its quotes when it was quoted.
void put_value(std::string& out, std::string_view s, std::size_t vs) {
    if (vs < s.size() && is_quote(s[vs])) {
        out += s[vs];
        out += REDACTED;
        out += s[vs];
    } else {
        out += REDACTED;
    }
}

std::string private_keys(std::string_view s) {
    constexpr std::string_view begin = "-----BEGIN ";
    std::string out;
    std::size_t copy = 0, pos = 0;
    while (true) {
        std::size_t b = s.find(begin, pos);
        if (b == npos) break;
        std::size_t after = b + begin.size();
        std::size_t e = s.find("-----", after);
        if (e == npos) break;
        std::string_view label = s.substr(after, e - after);
        if (label.size() >= 11 && label.ends_with("PRIVATE KEY")) {
            out.append(s.substr(copy, b - copy));
            out += REDACTED;
            std::string end = "-----END " + std::string(label) + "-----";
            std::size_t f = s.find(end, e + 5);
            if (f == npos) {
                copy = s.size();
                break;
            }
            copy = pos = f + end.size();
        } else {
            pos = after;
        }
    }
    out.append(s.substr(copy));
    return out;
}

std::string url_credentials(std::string_view s) {
    std::string out;
    std::size_t copy = 0, pos = 0;
    while (true) {
        std::size_t c = s.find("://", pos);
        if (c == npos) break;
        std::size_t start = c + 3;
        std::size_t end = value_end(s, start, "/?#<>\\\"'");
        std::size_t at = s.substr(start, end - start).rfind('@');
        if (at == npos) {
            pos = start;
            continue;
        }
        at += start;
        if (s.substr(start, at - start) == REDACTED) {
            pos = start;
            continue;
        }
        out.append(s.substr(copy, start - copy));
        out += REDACTED;
        copy = pos = at;
    }
    out.append(s.substr(copy));
    return out;
}

std::string bearer_tokens(std::string_view s) {
    std::string low = lower(s);
    std::string out;
    std::size_t copy = 0, pos = 0;
    while (true) {
        std::size_t b = low.find("bearer", pos);
        if (b == npos) break;
        std::size_t word_end = b + 6;
        std::size_t ts = skip_blanks(s, word_end);
        std::size_t te = ts;
        while (te < s.size() && is_token(s[te])) ++te;
        bool skip = (b > 0 && (is_word(s[b - 1]) || s[b - 1] == '_')) || ts == word_end || te - ts < 8;
        if (!skip) {
            out.append(s.substr(copy, ts - copy));
            out += REDACTED;
            copy = te;
        }
        pos = std::max(te, word_end);
    }
    out.append(s.substr(copy));
    return out;
}

std::string authorization_values(std::string_view s) {
    constexpr std::string_view header = "authorization:";
    std::string low = lower(s);
    std::string out;
    std::size_t copy = 0, pos = 0;
    while (true) {
        std::size_t a = low.find(header, pos);
        if (a == npos) break;
        std::size_t after = a + header.size();
        std::size_t w1s = skip_blanks(s, after), w1e = w1s;
        while (w1e < s.size() && is_token(s[w1e])) ++w1e;
        std::size_t w2s = skip_blanks(s, w1e), w2e = w2s;
        while (w2e < s.size() && is_token(s[w2e])) ++w2e;
        if (s.substr(w2s).starts_with(REDACTED)) {
            pos = after;
            continue;
        }
        std::size_t rs, re;
        if (w2e > w2s) {
            rs = w2s, re = w2e;
        } else if (w1e > w1s) {
            rs = w1s, re = w1e;
        } else {
            pos = after;
            continue;
        }
        out.append(s.substr(copy, rs - copy));
        out += REDACTED;
        copy = pos = re;
    }
    out.append(s.substr(copy));
    return out;
}

std::string key_value_pairs(std::string_view s) {
    std::string out;
    std::size_t copy = 0, i = 0;
    while (true) {
        std::size_t e = s.find('=', i);
        if (e == npos) break;
        i = e + 1;
        if (e + 1 < s.size() && s[e + 1] == '=') continue;
        std::size_t ks = e;
        while (ks > copy && is_key(s[ks - 1])) --ks;
        if (ks == e) continue;
        std::size_t vs = e + 1;
        std::size_t ve = vs < s.size() && is_quote(s[vs]) ? quoted_end(s, vs) : value_end(s, vs, "&,;)#<>\"'");
        std::string_view value = s.substr(vs, ve - vs);
        if (value.empty() || value == REDACTED || !sensitive(s.substr(ks, e - ks))) continue;
        out.append(s.substr(copy, vs - copy));
        put_value(out, s, vs);
        copy = i = ve;
    }
    out.append(s.substr(copy));
    return out;
}

std::string name_value_pairs(std::string_view s) {
    std::string out;
    std::size_t copy = 0, i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        char sep = s[i];
        if (sep != ':' && sep != '=') {
            ++i;
            continue;
        }
        std::size_t at = i;
        i = at + 1;  // the next byte, unless a value is replaced below
        std::size_t ke = at;
        while (ke > copy && is_blank(s[ke - 1])) --ke;
        std::size_t ks = ke;
        while (ks > copy && is_key(s[ks - 1])) --ks;
        if (ks == ke) continue;
        char before = at > 0 ? s[at - 1] : '\0';
        char after = at + 1 < n ? s[at + 1] : '\0';
        if (sep == ':' && (after == '/' || after == ':' || before == ':')) continue;
        if (sep == '=' && ((!is_blank(before) && !is_blank(after)) || after == '=' || one_of(before, "!<=>")))
            continue;
        std::string key = lower(s.substr(ks, ke - ks));
        if (key == "authorization" || key == "proxy-authorization" || !sensitive(key)) continue;
        std::size_t vs = skip_blanks(s, at + 1);
        if (vs == n || s[vs] == '\n' || s[vs] == '\r') continue;
        std::size_t ve;
        if (is_quote(s[vs])) {
            ve = quoted_end(s, vs);
        } else if (key.ends_with("cookie")) {
            ve = s.find_first_of("\r\n", vs);
            if (ve == npos) ve = n;
        } else {
            ve = value_end(s, vs, "&),;<>\"'");
        }
        std::string_view value = strip_quotes(s.substr(vs, ve - vs));
        if (ve == vs || (value.size() >= REDACTED.size() && value.starts_with(REDACTED))) continue;
        out.append(s.substr(copy, vs - copy));
        put_value(out, s, vs);
        copy = i = ve;
    }
    out.append(s.substr(copy));
    return out;
}

std::string options(std::string_view s) {
    std::string out;
    std::size_t copy = 0, pos = 0;
    const std::size_t n = s.size();
    while (true) {
        std::size_t d = s.find("--", pos);
        if (d == npos) break;
        std::size_t ns = d + 2, ne = ns;
        while (ne < n && is_key(s[ne])) ++ne;
        std::size_t vs = skip_blanks(s, ne);
        pos = ne;
        if ((d > 0 && is_key(s[d - 1])) || !sensitive(s.substr(d, ne - d)) || vs == ne || vs >= n) continue;
        std::size_t ve;
        if (is_quote(s[vs])) {
            ve = quoted_end(s, vs);
        } else {
            ve = vs;
            while (ve < n && white_space_at(s, ve) == 0) ++ve;
        }
        if (s[vs] == '-' || strip_quotes(s.substr(vs, ve - vs)) == REDACTED) continue;
        out.append(s.substr(copy, vs - copy));
        put_value(out, s, vs);
        copy = pos = ve;
    }
    out.append(s.substr(copy));
    return out;
}

std::string web_tokens(std::string_view s) {
    std::string out;
    std::size_t copy = 0, pos = 0;
    while (true) {
        std::size_t j = s.find("eyJ", pos);
        if (j == npos) break;
        std::size_t k = j;
        int dots = 0;
        std::size_t dot1 = npos, dot2 = npos;
        while (k < s.size()) {
            char c = s[k];
            if (is_word(c) || c == '-' || c == '_') {
                ++k;
            } else if (c == '.' && dots < 2) {
                (dots == 0 ? dot1 : dot2) = k;
                ++dots;
                ++k;
            } else {
                break;
            }
        }
        bool ok = dots == 2 && !(j > 0 && (is_word(s[j - 1]) || s[j - 1] == '_')) && k - j >= 24;
        if (ok) {
            std::string_view second = s.substr(dot1 + 1, dot2 - dot1 - 1);
            ok = second.size() >= 3 && second.starts_with("eyJ");
        }
        if (ok) {
            out.append(s.substr(copy, j - copy));
            out += REDACTED;
            copy = k;
        }
        pos = std::max(k, j + 3);
    }
    out.append(s.substr(copy));
    return out;
}

std::string email_addresses(std::string_view s) {
    std::string out;
    std::size_t copy = 0, pos = 0;
    while (true) {
        std::size_t at = s.find('@', pos);
        if (at == npos) break;
        std::size_t ls = at;
        while (ls > copy && (is_word(s[ls - 1]) || one_of(s[ls - 1], "%+-._"))) --ls;
        std::size_t de = at + 1;
        while (de < s.size() && (is_word(s[de]) || s[de] == '-' || s[de] == '.')) ++de;
        while (de > at + 1 && s[de - 1] == '.') --de;
        std::string_view local = s.substr(ls, at - ls);
        std::string_view domain = s.substr(at + 1, de - at - 1);
        std::size_t last_dot = domain.rfind('.');
        bool skip = local.empty() || local == "git" || last_dot == npos;
        if (!skip) {
            std::string_view label = domain.substr(last_dot + 1);
            skip = label.size() < 2 || !std::ranges::all_of(label, is_letter);
        }
        if (skip) {
            pos = at + 1;
            continue;
        }
        out.append(s.substr(copy, ls - copy));
        out += REDACTED;
        copy = pos = de;
    }
    out.append(s.substr(copy));
    return out;
}

std::string prefixed_tokens(std::string_view s, std::string_view prefix) {
    std::string out;
    std::size_t copy = 0, pos = 0;
    while (true) {
        std::size_t p = s.find(prefix, pos);
        if (p == npos) break;
        std::size_t bs = p + prefix.size(), be = bs;
        while (be < s.size() && (is_word(s[be]) || s[be] == '_' || s[be] == '-')) ++be;
        bool skip = (p > 0 && (is_word(s[p - 1]) || s[p - 1] == '_')) || be - bs < 12;
        if (!skip) {
            out.append(s.substr(copy, bs - copy));
            out += REDACTED;
            copy = be;
        }
        pos = be;
    }
    out.append(s.substr(copy));
    return out;
}

// Replaces every counted occurrence of a home form by "~".
std::string replace_home(std::string_view s, const HomeForm& form) {
    std::string low_text, low_form;
    std::string_view hay = s, needle = form.text;
    if (form.ignore_case) {
        low_text = lower(s);
        low_form = lower(form.text);
        hay = low_text;
        needle = low_form;
    }
    std::string out;
    std::size_t copy = 0, pos = 0;
    while (true) {
        std::size_t f = hay.find(needle, pos);
        if (f == npos) break;
        std::size_t end = f + needle.size();
        bool counts = end == s.size() || !(is_word(s[end]) || s[end] == '-' || s[end] == '.' || s[end] == '_');
        if (counts) {
            out.append(s.substr(copy, f - copy));
            out += '~';
            copy = end;
        }
        pos = end;
    }
    out.append(s.substr(copy));
    return out;
}

std::string replace_all(std::string_view s, std::string_view what, std::string_view with) {
    std::string out;
    std::size_t copy = 0;
    while (true) {
        std::size_t f = s.find(what, copy);
        if (f == npos) break;
        out.append(s.substr(copy, f - copy));
        out += with;
        copy = f + what.size();
    }
    out.append(s.substr(copy));
    return out;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::size_t white_space_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned c = b(i);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;
    if (c == 0xE2 && b(i + 1) == 0x80) {
        unsigned d = b(i + 2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;
    if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
    return 0;
}

std::string_view trim_white_end(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = 0;
        for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
            if (white_space_at(s, s.size() - len) == len) {
                n = len;
                break;
            }
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

std::string_view trim_white(std::string_view s) {
    std::size_t start = skip_white(s, 0);
    return trim_white_end(s.substr(start));
}

bool sensitive(std::string_view key) {
    while (!key.empty() && key.front() == '-') key.remove_prefix(1);
    std::string k = lower(key);
    std::ranges::replace(k, '-', '_');
    std::ranges::replace(k, '.', '_');
    if (k == "authorization" || k == "pgpass" || k == "auth" || k == "pass") return true;
    if (k.size() >= 5 && k.ends_with("_pass")) return true;
    static constexpr std::array<std::string_view, 13> words = {
        "token",      "password",         "passwd", "passphrase", "secret", "apikey", "api_key",
        "access_key", "private_key", "credential", "crashreporterkey", "cookie", "session"};
    return std::ranges::any_of(words, [&](std::string_view w) { return k.find(w) != npos; });
}

std::string json_values(std::string_view s, std::string_view quote) {
    const std::size_t ql = quote.size();
    std::string out;
    std::size_t copy = 0, search = 0;
    while (true) {
        std::size_t q1 = s.find(quote, search);
        if (q1 == npos) break;
        std::size_t q2 = s.find(quote, q1 + ql);
        if (q2 == npos) break;
        std::string_view key = s.substr(q1 + ql, q2 - q1 - ql);
        search = q2;
        if (key.empty() || key.size() > 64 || key.find_first_of("\"\\") != npos) continue;
        std::size_t colon = skip_white(s, q2 + ql);
        if (colon >= s.size() || s[colon] != ':') continue;
        std::size_t vs = skip_white(s, colon + 1);
        search = vs;
        if (!sensitive(key) || !s.substr(vs).starts_with(quote)) continue;
        std::size_t cs = vs + ql, ce = npos;
        // A JSON string never holds a raw line feed: a value cut off before its closing quote (a
        // text cut to size) ends at the line's end, or the text's.
        std::size_t line_end = std::min(s.find('\n', std::min(cs, s.size())), s.size());
        if (ql == 1) {
            for (std::size_t i = cs; i < line_end;) {
                if (s[i] == '\\') {
                    i += 2;
                } else if (s[i] == '"') {
                    ce = i;
                    break;
                } else {
                    ++i;
                }
            }
        } else {
            ce = s.find(quote, cs);
            if (ce != npos && ce > line_end) ce = npos;
        }
        if (ce == npos) {
            if (cs >= line_end) continue;
            out.append(s.substr(copy, cs - copy));
            out += REDACTED;
            copy = search = line_end;
            continue;
        }
        out.append(s.substr(copy, cs - copy));
        out += REDACTED;
        copy = ce;
        search = ce + ql;
    }
    out.append(s.substr(copy));
    return out;
}

const std::vector<std::string_view>& token_prefixes() {
    static const std::vector<std::string_view> table = {
        // the program's own share sign-in tokens
        "zs_",
        // GitHub: personal, OAuth, user-to-server, server-to-server, refresh; fine-grained
        "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_",
        // GitLab: personal access and pipeline trigger tokens
        "glpat-", "glptt-",
        // Docker Hub personal access tokens
        "dckr_pat_",
        // AWS access key ids, long-term and temporary
        "AKIA", "ASIA",
        // Stripe secret and restricted keys, live and test
        "sk_live_", "sk_test_", "rk_live_", "rk_test_",
        // Slack bot, user, app and refresh tokens
        "xoxb-", "xoxp-", "xoxa-", "xoxr-",
        // Anthropic keys; OpenAI project and service-account keys
        "sk-ant-", "sk-proj-", "sk-svcacct-",
        // Google Cloud API keys
        "AIza",
        // npm and PyPI publishing tokens
        "npm_", "pypi-",
    };
    return table;
}

std::string patterns(std::string_view text) {
    if (text.empty()) return {};
    std::string s = private_keys(text);
    s = url_credentials(s);
    s = bearer_tokens(s);
    s = authorization_values(s);
    s = json_values(s, "\"");
    s = json_values(s, "\\\"");
    s = key_value_pairs(s);
    s = name_value_pairs(s);
    s = options(s);
    s = web_tokens(s);
    s = email_addresses(s);
    for (std::string_view prefix : token_prefixes()) s = prefixed_tokens(s, prefix);
    return s;
}

Redactor Redactor::create(std::optional<std::string_view> home, std::vector<std::string> secrets) {
    Redactor r;
    if (home) {
        std::string_view h = *home;
        while (!h.empty() && (h.back() == '/' || h.back() == '\\')) h.remove_suffix(1);
        if (h.size() >= 3 && is_letter(h[0]) && h[1] == ':' && (h[2] == '\\' || h[2] == '/')) {
            std::string_view drive = h.substr(0, 2);
            std::vector<std::string_view> parts;
            std::string_view rest = h.substr(2);
            while (!rest.empty()) {
                std::size_t cut = rest.find_first_of("\\/");
                std::string_view part = rest.substr(0, cut);
                if (!part.empty()) parts.push_back(part);
                if (cut == npos) break;
                rest.remove_prefix(cut + 1);
            }
            r.homes.push_back({std::string(drive) + "\\\\" + join(parts, "\\\\"), true});
            r.homes.push_back({std::string(drive) + "\\" + join(parts, "\\"), true});
            r.homes.push_back({std::string(drive) + "/" + join(parts, "/"), true});
            r.homes.push_back({"/mnt/" + lower(drive.substr(0, 1)) + "/" + join(parts, "/"), true});
            if (!parts.empty() && parts.back().size() >= 2)
                r.homes.push_back({"/home/" + std::string(parts.back()), true});
        } else if (h.size() >= 2 && h[0] == '/') {
            r.homes.push_back({std::string(h), false});
        }
    }
    for (auto& s : secrets)
        if (s.size() >= 8) r.secrets.push_back(std::move(s));
    return r;
}

std::string Redactor::apply(std::string_view text) const {
    std::string s(text);
    for (const auto& secret : secrets) s = replace_all(s, secret, REDACTED);
    for (const auto& form : homes) s = replace_home(s, form);
    return patterns(s);
}

}  // namespace zarv::diag::redact
