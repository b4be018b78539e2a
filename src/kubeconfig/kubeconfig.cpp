/*
 * Adds, replaces and removes one named cluster, context and user in a kubeconfig by moving whole
 * lines, without a YAML parser. `install` resolves links with `real`, reads the file, has `merge`
 * build the new text and hands it to `write`; `without` builds the text for a removal but leaves
 * the writing to its caller. Both split the text with `tops`, then a list with `items`, and find
 * the entry through `item_name`. The pieces are views into the input text, which must outlive
 * them. A refused layout ends the work before the file is touched.
 */
#include "kubeconfig/kubeconfig.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::kubeconfig {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view WS = " \t\r\n\f\v";

std::string_view ltrim(std::string_view s) {
    std::size_t i = s.find_first_not_of(WS);
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::size_t spaces(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == ' ') ++n;
    return n;
}

bool blank(std::string_view s) { return util::trim(s).empty(); }

bool is_list(std::string_view key) { return std::find(std::begin(LISTS), std::end(LISTS), key) != std::end(LISTS); }

// kubectl never writes JSON, and a JSON file rewritten by lines would no longer be JSON.
util::Result<void> refuse_json(std::string_view text, std::string_view shown) {
    std::string_view t = ltrim(text);
    if (!t.empty() && t.front() == '{')
        return util::fail(util::Kind::invalid_data, fmt::format("{}: a JSON kubeconfig; not changing it", shown));
    return {};
}

std::string_view line_end(std::string_view text) {
    return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// The ending follows the last line too, so the result ends in a line break whenever there is at
// least one line.
template <class Lines>
std::string join(const Lines& lines, std::string_view end) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += end;
    }
    return out;
}

util::Result<Items> items_of(const Top& top, std::string_view shown) {
    auto r = items(top);
    if (!r) return util::fail(util::with_context(std::move(r).error(), shown));
    return r;
}

// A name no other writer can have guessed beforehand: a link or file planted at a predictable name
// would otherwise make the write fail, or (without O_EXCL) send the cluster's key elsewhere.
std::string random_suffix() {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No entropy source at all: the time still differs between tries, and O_EXCL keeps it safe.
            auto t = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
            for (std::size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * (i % 8)));
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// The bytes in a fresh file with exactly 0600 (a narrow umask must not change it), synced; nothing is
// left behind on failure.
util::Result<void> put_new(const fs::path& target, std::string_view data) {
    util::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // No unlink here: with O_EXCL the open fails when the name exists, and that file belongs to
    // someone else.
    if (!fd) return util::fail_errno(errno, target.string());
    auto failed = [&](util::Error e) {
        fd.reset();
        ::unlink(target.c_str());
        return std::unexpected(std::move(e));
    };
    if (::fchmod(fd.get(), 0600) != 0) return failed(util::sys_error(errno, target.string()));
    if (auto r = util::write_all(fd.get(), data); !r) return failed(util::with_context(r.error(), target.string()));
    if (::fsync(fd.get()) != 0) return failed(util::sys_error(errno, target.string()));
    if (auto r = fd.close(); !r) return failed(util::with_context(r.error(), target.string()));
    return {};
}

}  // namespace

std::optional<fs::path> path() {
    if (auto list = util::env("KUBECONFIG")) {
        std::string_view rest = *list;
        // Empty entries are skipped, so ":/a/config:/b/config" gives "/a/config"; a value with
        // nothing but colons leaves the loop and falls through to HOME.
        while (true) {
            std::size_t colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            if (!entry.empty()) return fs::path(std::string(entry));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    auto home = util::env("HOME");
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / ".kube" / "config";
}

// `rename` replaces a link itself, not the file it points to, so `install` resolves the path
// first. When the chain cannot be followed, the path comes back as given.
fs::path real(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::canonical(path, ec);
    if (!ec) return target;
    // A link to a file not made yet: the file is created where the link points, so the link still serves.
    fs::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        if (!fs::is_symlink(fs::symlink_status(p, ec))) {
            if (ec && ec != std::errc::no_such_file_or_directory) return path;
            fs::path full = fs::weakly_canonical(p, ec);
            return ec ? path : full;
        }
        fs::path next = fs::read_symlink(p, ec);
        if (ec) return path;
        // A relative link counts from the folder that holds it: "/h/.kube/config" pointing to
        // "../k/config" becomes "/h/.kube/../k/config", and `weakly_canonical` tidies that once
        // the chain ends.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return path;
}

std::vector<Top> tops(std::string_view text) {
    // The preamble exists even for empty text, so `out.back()` is valid from the first line on and
    // `merge` may start its search at `begin() + 1`.
    std::vector<Top> out(1);
    for (std::string_view line : util::lines(text)) {
        char c = line.empty() ? '\0' : line.front();
        // A key line starts at column 0 and holds a colon. The dash is excluded because kubectl
        // writes list items at column 0, and those must stay with the key above; any other line, a
        // "---" included, joins the block before it.
        bool starts = c != '\t' && c != ' ' && c != '#' && c != '-' && !blank(line) &&
                      line.find(':') != std::string_view::npos;
        if (starts) out.push_back(Top{std::string(util::trim(line.substr(0, line.find(':')))), {}});
        out.back().lines.push_back(line);
    }
    return out;
}

util::Result<Items> items(const Top& top) {
    std::string_view key_line = top.lines.empty() ? std::string_view() : top.lines.front();
    std::size_t colon = key_line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : key_line.substr(colon + 1);
    // A comment after the key is cut off first, so "clusters: # mine" counts as empty, while a
    // flow list with entries or an anchor is refused.
    value = util::trim(value.substr(0, value.find(" #")));
    if (!(value.empty() || value == "~" || value == "[]" || value == "null"))
        return util::fail(util::Kind::invalid_data,
                          fmt::format("`{}` is not a list kubectl writes; not changing it", top.key));
    Items out;
    std::size_t first = top.lines.size();
    for (std::size_t i = 1; i < top.lines.size(); ++i) {
        std::string_view t = ltrim(top.lines[i]);
        if (t.empty() || t.front() == '#') continue;
        if (t.front() == '-') {
            first = i;
            break;
        }
    }
    for (std::size_t i = 1; i < std::min(first, top.lines.size()); ++i) out.head.push_back(top.lines[i]);
    if (first == top.lines.size()) return out;
    out.indent = spaces(top.lines[first]);
    for (std::size_t i = first; i < top.lines.size(); ++i) {
        std::string_view line = top.lines[i];
        // Only a dash at the first item's indentation opens a new item; deeper dashes, as in a
        // user's `args` list, stay inside it. The line at `first` passes this test, so
        // `items.back()` has an item to append to.
        if (spaces(line) == out.indent && ltrim(line).starts_with('-')) out.items.emplace_back();
        out.items.back().push_back(line);
    }
    return out;
}

std::optional<std::string_view> item_name(std::span<const std::string_view> item, std::size_t indent) {
    if (item.empty()) return std::nullopt;
    std::string_view first = item.front();
    std::string_view rest = first.substr(std::min(indent + 1, first.size()));
    // The item's own keys line up with the first one after the dash: "- context:" with indent 0
    // has one space after the dash, so `column` is 2. "  name: dev" then matches, while a "
    // name:" nested in the context is passed over.
    std::size_t column = indent + 1 + spaces(rest);
    if (std::string_view t = ltrim(rest); t.starts_with("name:")) return scalar(t.substr(5));
    for (std::string_view line : item.subspan(1)) {
        if (spaces(line) != column) continue;
        if (std::string_view t = ltrim(line); t.starts_with("name:")) return scalar(t.substr(5));
    }
    return std::nullopt;
}

// True for a line that has something other than white space or a comment; `merge` and `trailing`
// use it to find where an entry really ends.
bool is_content(std::string_view line) {
    std::string_view t = util::trim(line);
    return !t.empty() && t.front() != '#';
}

// The scan stops at the dash line, so an item never counts as trailing as a whole. When an entry
// is dropped these lines are kept, because a comment below it may belong to the next entry.
std::span<const std::string_view> trailing(std::span<const std::string_view> item) {
    std::size_t end = item.size();
    while (end > 1 && !is_content(item[end - 1])) --end;
    return item.subspan(end);
}

std::string_view scalar(std::string_view text) {
    std::string_view t = util::trim(text);
    // A quoted value ends at the next quote of the same kind, so `"dev" # mine` gives dev; without
    // a closing quote the rest of the text is taken.
    if (!t.empty() && (t.front() == '"' || t.front() == '\'')) {
        std::string_view inner = t.substr(1);
        return inner.substr(0, inner.find(t.front()));
    }
    return util::trim(t.substr(0, t.find(" #")));
}

util::Result<void> put_private(const fs::path& path, std::string_view text, std::string_view name) {
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string base = name.empty() ? path.filename().string() : std::string(name);
    // The temporary file sits in the target's own folder because `rename` cannot move a file
    // across file systems.
    fs::path tmp = dir / fmt::format(".{}.zarv-{}-{}", base, ::getpid(), random_suffix());
    ZARV_TRY(put_new(tmp, text));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        util::Error e = util::sys_error(errno, path.string());
        ::unlink(tmp.c_str());
        return util::fail(std::move(e));
    }
    // Syncing the folder makes the rename itself last through a power cut. Its failure is not
    // reported, as the new file is already in place.
    util::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.get());
    return {};
}

util::Result<void> write(const fs::path& path, std::optional<std::string_view> backup, std::string_view text) {
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Folders as the user's tools make them (the umask decides), not the program's private mode.
    ZARV_TRY(util::create_dirs(dir, 0777));
    std::string name = path.filename().string();
    if (name.empty() || !util::valid_utf8(name)) name = "config";
    // The backup too goes through a temporary file: an older backup stays whole until the new one is.
    if (backup) ZARV_TRY(put_private(dir / (name + ".bak.zarv"), *backup, name));
    return put_private(path, text, name);
}

std::string from_k3s(std::string_view line, std::string_view context, std::uint16_t port) {
    std::size_t cut = line.find_first_not_of(" \t");
    if (cut == std::string_view::npos) cut = line.size();
    std::string_view indent = line.substr(0, cut), t = line.substr(cut);
    // The value is cut off by its length, 7 for "default": "- name: default" has 15 characters,
    // the first 8 are kept and the context follows. Lines must match in full, so "name: default-x"
    // is left alone.
    if (t == "name: default" || t == "- name: default" || t == "user: default" || t == "cluster: default")
        return fmt::format("{}{}{}", indent, t.substr(0, t.size() - 7), context);
    if (t == "current-context: default") return fmt::format("current-context: {}", context);
    constexpr std::string_view server = "server: https://127.0.0.1:";
    if (t.starts_with(server)) return fmt::format("{}{}{}", indent, server, port);
    return std::string(line);
}

util::Result<std::string> merge(std::string_view old, std::string_view ours, std::string_view context, bool use,
                                std::string_view shown) {
    ZARV_TRY(refuse_json(old, shown));
    if (blank(old)) return std::string(ours);

    // Our item of each list, moved to column 0.
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> mine;
    std::vector<Top> new_tops = tops(ours);
    for (std::string_view key : LISTS) {
        auto top = std::find_if(new_tops.begin() + 1, new_tops.end(), [&](const Top& t) { return t.key == key; });
        if (top == new_tops.end()) continue;
        Items list = ZARV_TRY(items_of(*top, shown));
        for (const auto& item : list.items) {
            if (item_name(item, list.indent) != context) continue;
            std::vector<std::string_view> lines;
            // Cutting the list's indentation makes the item start with its dash at column 0; later
            // `prefix` moves it to the indentation of the user's list. `min` guards blank lines
            // shorter than the indent.
            for (std::string_view l : item) lines.push_back(util::trim_end(l.substr(std::min(list.indent, l.size()))));
            mine.emplace_back(key, std::move(lines));
            break;
        }
    }
    auto mine_for = [&](std::string_view key) -> const std::vector<std::string_view>* {
        for (const auto& [k, lines] : mine)
            if (k == key) return &lines;
        return nullptr;
    };

    std::vector<std::string> out;
    std::vector<std::string> seen;
    bool current_set = false;
    for (const Top& top : tops(old)) {
        if (use && top.key == "current-context") {
            out.push_back(fmt::format("current-context: {}", context));
            out.insert(out.end(), top.lines.begin() + 1, top.lines.end());
            current_set = true;
            continue;
        }
        const auto* lines = top.lines.empty() ? nullptr : mine_for(top.key);
        if (!lines) {
            out.insert(out.end(), top.lines.begin(), top.lines.end());
            continue;
        }
        seen.push_back(top.key);
        Items list = ZARV_TRY(items_of(top, shown));
        // The key line is written anew because "clusters: null" or "clusters: []" cannot have
        // items beneath it.
        out.push_back(fmt::format("{}:", top.key));
        std::vector<std::string_view> body(list.head.begin(), list.head.end());
        for (const auto& item : list.items) {
            if (item_name(item, list.indent) == context) {
                // The old entry goes, but not the comments and blank lines after it; the
                // replacement is added further down, so a renewed entry moves to the end of its
                // list.
                auto keep = trailing(item);
                body.insert(body.end(), keep.begin(), keep.end());
            } else {
                body.insert(body.end(), item.begin(), item.end());
            }
        }
        // Our entry goes right after the last content line. With the body "- name: a", "", "#
        // note", `at` is 1 and the blank line and the note stay below it; without content `at` is
        // 0.
        std::size_t at = 0;
        for (std::size_t i = 0; i < body.size(); ++i)
            if (is_content(body[i])) at = i + 1;
        // A list without items has no indentation to follow, so the entry goes to column 0.
        // Otherwise the dashes must line up, or YAML would read a different structure.
        std::string prefix(list.items.empty() ? 0 : list.indent, ' ');
        // One step more than the body has lines, so an entry that belongs at the very end, or in
        // an empty body, is still written.
        for (std::size_t i = 0; i < body.size() + 1; ++i) {
            if (i == at)
                for (std::string_view l : *lines) out.push_back(l.empty() ? std::string() : prefix + std::string(l));
            if (i < body.size()) out.emplace_back(body[i]);
        }
    }
    for (const auto& [key, lines] : mine) {
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        out.push_back(fmt::format("{}:", key));
        out.insert(out.end(), lines.begin(), lines.end());
    }
    if (use && !current_set) out.push_back(fmt::format("current-context: {}", context));
    return join(out, line_end(old));
}

util::Result<std::optional<std::string>> read(const fs::path& path) {
    auto text = util::read_file(path.string());
    if (!text) {
        if (text.error().kind == util::Kind::not_found) return std::nullopt;
        util::Error e = std::move(text).error();
        if (!e.message.starts_with(path.string())) e = util::with_context(std::move(e), path.string());
        return util::fail(std::move(e));
    }
    if (!util::valid_utf8(*text))
        return util::fail(util::Kind::invalid_data, fmt::format("{}: not UTF-8 text; not changing it", path.string()));
    return std::move(*text);
}

util::Result<bool> install(const fs::path& path, std::string_view ours, std::string_view context, bool use) {
    fs::path file = real(path);
    auto old = ZARV_TRY(read(file));
    std::string result = ZARV_TRY(merge(old ? std::string_view(*old) : std::string_view(), ours, context, use,
                                        file.string()));
    // Nothing is written when the text is the same, which also leaves the earlier backup as it
    // was.
    if (old && result == *old) return false;
    ZARV_TRY(write(file, old ? std::optional<std::string_view>(*old) : std::nullopt, result));
    return true;
}

util::Result<std::optional<std::string>> without(std::string_view text, std::string_view context,
                                                 std::string_view shown) {
    ZARV_TRY(refuse_json(text, shown));
    if (blank(text)) return std::nullopt;
    bool changed = false;
    std::vector<std::string> out;
    for (const Top& top : tops(text)) {
        if (top.key == "current-context" && !top.lines.empty()) {
            std::string_view first = top.lines.front();
            // `scalar` removes quotes and comments, so `current-context: "dev" # mine` also
            // matches dev.
            if (scalar(first.substr(first.find(':') + 1)) == context) {
                out.emplace_back("current-context: \"\"");
                out.insert(out.end(), top.lines.begin() + 1, top.lines.end());
                changed = true;
                continue;
            }
        }
        if (top.lines.empty() || !is_list(top.key)) {
            out.insert(out.end(), top.lines.begin(), top.lines.end());
            continue;
        }
        Items list = ZARV_TRY(items_of(top, shown));
        std::size_t dropped = 0;
        std::vector<std::string_view> body;
        for (const auto& item : list.items) {
            if (item_name(item, list.indent) == context) {
                ++dropped;
                auto keep = trailing(item);
                body.insert(body.end(), keep.begin(), keep.end());
            } else {
                body.insert(body.end(), item.begin(), item.end());
            }
        }
        if (dropped == 0) {
            out.insert(out.end(), top.lines.begin(), top.lines.end());
            continue;
        }
        changed = true;
        // A list that lost all its items gets null, a form `items` accepts as empty, so a later
        // `merge` can fill it again; otherwise the user's own key line stays.
        if (dropped == list.items.size()) out.push_back(fmt::format("{}: null", top.key));
        else out.emplace_back(top.lines.front());
        out.insert(out.end(), list.head.begin(), list.head.end());
        out.insert(out.end(), body.begin(), body.end());
    }
    // Nothing of ours: the file is not rewritten, even where a rewrite would only add a final line end.
    if (!changed) return std::nullopt;
    std::string result = join(out, line_end(text));
    if (result == text) return std::nullopt;
    return result;
}

}  // namespace zarv::kubeconfig
