// The probe: the image's start script, copied out of a container made from the image but never started.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/client.hpp"
#include "ui/emit.hpp"
#include "ui/needs/needs.hpp"

namespace zarv::ui::needs {

namespace {

using nlohmann::json;

// Used when the image sets no PATH. Order matters, since the first directory that yields a regular
// file ends the search.
constexpr std::string_view DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Counts archive reads for one candidate, so three links can be followed and a fourth gives the
// candidate up. This also ends link cycles.
constexpr int MAX_READS = 4;

// A missing key, a null or anything else that isn't an array counts as an empty list, and elements
// that aren't strings are dropped.
std::vector<std::string> texts(const json& config, const char* key) {
    std::vector<std::string> out;
    if (!config.is_object()) return out;
    auto it = config.find(key);
    if (it == config.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::string base(std::string_view arg) {
    auto slash = arg.rfind('/');
    return std::string(slash == std::string_view::npos ? arg : arg.substr(slash + 1));
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> l) { return std::find(l.begin(), l.end(), s) != l.end(); }

struct Script {
    std::optional<std::string> inline_text, path;
};

// Finds the script in the joined entry point and command. For {"/sbin/tini", "--", "/start.sh",
// "serve"} the wrapper and its dash option are skipped and the path is "/start.sh". With a shell
// in front, the result is the text after -c or the first argument without a dash. Both members
// stay empty when nothing is left to read.
Script start_script(const std::vector<std::string>& argv) {
    std::size_t i = 0;
    // Wrappers may be stacked, so the loop repeats, and comparing base names lets a full path
    // match too.
    while (i < argv.size() && one_of(base(argv[i]), {"tini", "tini-static", "dumb-init", "catatonit", "gosu", "su-exec"})) {
        ++i;
        while (i < argv.size() && !argv[i].empty() && argv[i].starts_with('-')) ++i;
    }
    if (i >= argv.size()) return {};
    if (one_of(base(argv[i]), {"sh", "bash", "dash", "ash"})) {
        for (std::size_t k = i + 1; k < argv.size(); ++k) {
            if (argv[k] == "-c") {
                if (k + 1 < argv.size()) return {argv[k + 1], std::nullopt};
                return {};
            }
            if (!argv[k].empty() && argv[k].starts_with('-')) continue;
            return {std::nullopt, argv[k]};
        }
        return {};
    }
    return {std::nullopt, argv[i]};
}

std::string strip_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The bytes as UTF-8, invalid sequences replaced.
std::string utf8(std::string_view bytes) { return json::parse(dump(json(std::string(bytes)))).get<std::string>(); }

// Tries the places where the path could resolve and reads through the archive endpoint, which
// works on a container that was never started. A failed read moves on to the next candidate, while
// a regular file settles the answer either way.
std::optional<std::string> read_script(const std::string& id, const std::string& path, const std::string& workdir,
                                       const std::vector<std::string>& env) {
    std::vector<std::string> candidates;
    if (path.starts_with('/')) {
        candidates.push_back(path);
    } else if (path.find('/') != std::string::npos) {
        // A working directory of "/" or none strips to nothing, so both give "/" plus the path.
        candidates.push_back(strip_slashes(workdir) + "/" + path);
    } else {
        std::string search(DEFAULT_PATH);
        for (const auto& e : env)
            if (e.starts_with("PATH=")) {
                search = e.substr(5);
                break;
            }
        std::size_t start = 0;
        while (start <= search.size()) {
            auto colon = search.find(':', start);
            std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!dir.empty()) candidates.push_back(strip_slashes(dir) + "/" + path);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    for (const auto& c : candidates) {
        std::string at = c;
        int reads = 0;
        for (;;) {
            auto r = client::app.send("GET", fmt::format("/containers/{}/archive?path={}", esc(id), esc(at)));
            // A tar header takes 512 bytes, so a shorter body can't hold an entry.
            if (!r || r->status < 200 || r->status > 299 || r->body.size() < 512) break;
            ++reads;
            auto e = first_entry(r->body);
            if (!e) break;
            if (e->link) {
                if (!e->data.empty() && e->data.starts_with('/')) {
                    at = e->data;
                } else {
                    auto slash = at.rfind('/');
                    // A relative target is resolved against the link's own directory:
                    // "/usr/bin/run" linking to "../lib/run.sh" becomes "/usr/bin/../lib/run.sh".
                    at = (slash == std::string::npos ? std::string() : at.substr(0, slash)) + "/" + e->data;
                }
                if (reads >= MAX_READS) break;
                continue;
            }
            std::string text = utf8(e->data);
            std::string first = text.substr(0, text.find('\n'));
            if (!first.empty() && first.back() == '\r') first.pop_back();
            // Only a first line such as "#!/bin/bash" or "#!/usr/bin/env sh" passes, which keeps
            // binaries and scripts for other interpreters away from the scanner.
            if (first.size() >= 2 && first.starts_with("#!") && first.find("sh") != std::string::npos) return text;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

util::Result<std::vector<Need>> probe(std::string_view image) {
    auto info = ZARV_TRY(client::app.get(fmt::format("/images/{}/json", esc(image))));
    json config = info.is_object() && info.contains("Config") ? info["Config"] : json();
    auto env = texts(config, "Env");
    auto argv = texts(config, "Entrypoint");
    // The command follows the entry point because the two form one argument list when the
    // container runs.
    for (auto& c : texts(config, "Cmd")) argv.push_back(std::move(c));
    std::string workdir = config.is_object() && config.contains("WorkingDir") && config["WorkingDir"].is_string()
                              ? config["WorkingDir"].get<std::string>()
                              : std::string();
    auto script = start_script(argv);
    // Inline text is already in the image's config, so no container is needed.
    if (script.inline_text) return scan(*script.inline_text, env);
    if (!script.path) return std::vector<Need>{};
    // This container exists only so that its files can be read; "true" replaces the entry point
    // and isn't run.
    json body = {{"Image", std::string(image)},
                 {"Entrypoint", json::array({"true"})},
                 {"Cmd", json::array()},
                 {"Labels", {{"io.zarv.probe", "1"}}},
                 {"NetworkDisabled", true}};
    auto made = ZARV_TRY(client::app.send_ok("POST", "/containers/create", body));
    // With exceptions off, malformed JSON gives a discarded value that fails the is_object test
    // below.
    auto v = json::parse(made.body, nullptr, false);
    std::string id = v.is_object() && v.contains("Id") && v["Id"].is_string() ? v["Id"].get<std::string>() : std::string();
    // The text must be read before the container is deleted below, and the deletion comes before
    // the check for a missing script so that this outcome leaves no container behind.
    auto text = read_script(id, *script.path, workdir, env);
    (void)client::app.send("DELETE", fmt::format("/containers/{}?force=1&v=1", esc(id)));
    if (!text) return std::vector<Need>{};
    return scan(*text, env);
}

// Reads a tar number: "644" gives 6*64 + 4*8 + 4 = 420. An empty field, a character outside 0 to 7
// or an overflow gives no value.
std::optional<std::uint64_t> octal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        // A value up to UINT64_MAX >> 3 can still be multiplied by 8 and take a digit of 7 without
        // wrapping.
        if (c < '0' || c > '7' || v > (UINT64_MAX >> 3)) return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Header fields have a fixed width, so the NUL padding goes first and the blanks around the text
// after it.
std::string field(std::string_view h, std::size_t at, std::size_t n) {
    std::string_view f = h.substr(at, n);
    while (!f.empty() && f.back() == '\0') f.remove_suffix(1);
    std::string s = utf8(f);
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// Slash, colon and at sign stay as they are so that image references and file paths keep their
// form, while "?", "&" and "%" are encoded and can't alter the request: "a b" becomes "a%20b".
std::string esc(std::string_view text) {
    std::string out;
    for (char ch : text) {
        // std::isalnum is undefined for negative values, which a plain char may hold for bytes
        // above 0x7F.
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_') out.push_back(ch);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::optional<Entry> first_entry(std::string_view tar) {
    std::size_t at = 0;
    while (at + 512 <= tar.size()) {
        std::string_view h = tar.substr(at, 512);
        // A block of zeros marks the end of the archive.
        if (h.find_first_not_of('\0') == std::string_view::npos) return std::nullopt;
        auto size = octal(field(h, 124, 12));
        if (!size) return std::nullopt;
        char type = h[156];
        if (type == '1' || type == '2') return Entry{true, field(h, 157, 100)};
        if (type == '\0' || type == '0') {
            // The loop condition guarantees that at + 512 fits, so the subtraction can't wrap; a
            // body cut short is refused.
            if (*size > tar.size() - at - 512) return std::nullopt;
            return Entry{false, std::string(tar.substr(at + 512, *size))};
        }
        // Other entry types are skipped with their data, which is padded to whole blocks: 700
        // bytes take (700 + 511) / 512 * 512 = 1024. The size field's twelve octal digits keep it
        // below 2^36, so the sum can't wrap.
        std::uint64_t next = at + 512 + (*size + 511) / 512 * 512;
        if (next + 512 > tar.size()) return std::nullopt;
        at = next;
    }
    return std::nullopt;
}

// The id is looked up apart from the probe, so it can be present while the list is empty, and a
// failed lookup leaves it as an empty string.
std::string event(std::string_view image) {
    std::string id;
    if (auto info = client::app.get(fmt::format("/images/{}/json", esc(image))); info && info->is_object())
        if (auto it = info->find("Id"); it != info->end() && it->is_string()) id = it->get<std::string>();
    auto found = probe(image);
    json vars = json::array();
    if (found)
        for (const auto& n : *found) vars.push_back(json{{"alts", n.alts}, {"instead", n.instead}, {"name", n.name}, {"why", n.why}});
    return dump(json{{"id", id}, {"image", std::string(image)}, {"type", "needs"}, {"vars", vars}});
}

}  // namespace zarv::ui::needs
