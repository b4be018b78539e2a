/*
 * Reads back what finished scans left in their run folders and shapes it for callers. A name is
 * first resolved to its stored image and scan folder; run files are then opened for reading
 * through one helper that refuses links and non-regular files, and read under a size cap. A full
 * read parses the report, counts the SBOM's components and condenses both with the image detail
 * into a summary, whose advisory addresses join a process-wide set behind a mutex. History reduces
 * summaries to rows and caches them beside the report, so a run served from its cache adds no
 * addresses.
 */
#include "scan/reports.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "builds/image.hpp"
#include "image/store.hpp"
#include "scan/folders.hpp"
#include "scan/scanner.hpp"
#include "util/command.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"

namespace zarv::scan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The scanner version the program pins, whatever scanner wrote a report.

struct Links {
    std::mutex mutex;
    // Only grows: nothing takes an address out before the process ends. `std::less<>` lets a
    // string_view be looked up without building a string first.
    std::set<std::string, std::less<>> urls;
};

// A function-local static is built on first use, and once only even when two threads arrive
// together.
Links& links() {
    static Links l;
    return l;
}

// Returns by value, so a caller's `const json&` extends the life of a temporary of its own and
// never points into the document it came from.
json at_key(const json& v, const char* key) { return builds::field(v, key); }

// Lower sorts first: "Critical" is 0 and "Unknown" 5. A value that is no string, or a name outside
// the list, gets 9 and so lands behind "Unknown".
int severity_rank(const json& severity) {
    static constexpr std::string_view ORDER[] = {"Critical", "High", "Medium", "Low", "Negligible", "Unknown"};
    if (!severity.is_string()) return 9;
    const auto& s = severity.get_ref<const std::string&>();
    for (int i = 0; i < 6; ++i)
        if (s == ORDER[i]) return i;
    return 9;
}

// Indexing a const json needs the key to exist; summarize puts "fixed" into each finding before
// its sort calls this.
bool fixable(const json& finding) {
    const json& f = finding["fixed"];
    return f.is_array() && !f.empty();
}

// The image, its scan folder and its detail, as every operation here starts.
struct Found {
    builds::Stored stored;
    fs::path dir;
};

util::Result<Found> find(std::string_view name) {
    auto root = ZARV_TRY(paths::data_dir());
    auto store = ZARV_TRY(zarv_image::store::Store::open(root));
    builds::Stored s = ZARV_TRY(builds::stored(store, name));
    // Worked out before `s` is moved into the result, because the digest is read from it.
    fs::path dir = ZARV_TRY(scan_dir(s.image.config_digest));
    return Found{std::move(s), std::move(dir)};
}

// Opens a file of a run folder for reading, following no link below the scan folder, so a planted
// link cannot make a read reach outside it. Only a regular file opens (a FIFO cannot hold the read).
util::Result<util::UniqueFd> open_run_file(const fs::path& dir, std::uint64_t time, std::string_view file) {
    // The `::` is needed: this namespace has its own `open`, which an unqualified call would find.
    // The scan folder itself may be reached through a link; the two steps below it may not.
    util::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return util::fail_errno(errno, dir.string());
    std::string run = std::to_string(time);
    // The run name is decimal digits only, so it can hold neither a slash nor "..". Opening
    // relative to the folder already held keeps both steps in that same folder even if its path is
    // renamed meanwhile.
    util::UniqueFd r(::openat(d.get(), run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!r) return util::fail_errno(errno, (dir / run).string());
    std::string name(file);
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
    // below could refuse it.
    util::UniqueFd f(::openat(r.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) return util::fail_errno(errno, (dir / run / name).string());
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return util::fail_errno(errno, (dir / run / name).string());
    if (!S_ISREG(st.st_mode))
        return util::fail(util::Kind::invalid_data, fmt::format("{} is not a regular file", (dir / run / name).string()));
    return f;
}

// Reads a whole file of at most `limit` bytes; a larger one is refused before any of it is read.
util::Result<std::string> read_capped(int fd, std::uint64_t limit, std::string_view what) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return util::fail_errno(errno, what);
    auto too_large = [&] {
        return util::fail(util::Kind::invalid_data,
                          fmt::format("{} is larger than {} MiB", what, limit >> 20));
    };
    // The shift in the message turns bytes back into MiB: a limit of 64 << 20 prints as "larger
    // than 64 MiB".
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
    auto bytes = util::read_to_end(fd, limit);
    if (!bytes && bytes.error().kind == util::Kind::invalid_data) return too_large();  // grew while read
    return bytes;
}

// A missing, oversized or unreadable SBOM counts as 0 packages and not as an error, so a run that
// has only a report still gets its summary.
std::uint64_t sbom_packages(const fs::path& dir, std::uint64_t time) {
    auto fd = open_run_file(dir, time, SBOM);
    if (!fd) return 0;
    auto bytes = read_capped(fd->get(), REPORT_LIMIT, "the SBOM");
    if (!bytes) return 0;
    json sbom = json::parse(*bytes, nullptr, false);
    const json& c = at_key(sbom, "components");
    return c.is_array() ? c.size() : 0;
}

// Sorts failures into two groups. A report that cannot be opened or read gives nullopt, which
// callers treat as no run; one over the limit or not JSON is an error, since something is there
// but cannot be used.
util::Result<std::optional<json>> open_run(const Found& found, std::uint64_t time) {
    auto fd = open_run_file(found.dir, time, REPORT);
    if (!fd) return std::nullopt;
    auto bytes = read_capped(fd->get(), REPORT_LIMIT, "the scan report");
    if (!bytes) {
        if (bytes.error().kind == util::Kind::invalid_data) return std::unexpected(bytes.error());
        return std::nullopt;
    }
    json report;
    try {
        report = json::parse(*bytes);
    } catch (const json::exception& e) {
        return util::fail(util::Kind::other, e.what());
    }
    std::uint64_t packages = sbom_packages(found.dir, time);
    const auto& s = found.stored;
    json detail = builds::image(s.summary, s.config, s.image.platform);
    json summary = summarize(report, s.config, detail, s.image.config_digest, time, packages);
    {
        // Locked only now that parsing and summarizing are done, so a large report does not hold
        // up advisory_listed. Empty addresses stay out, which keeps an empty string from counting
        // as listed.
        Links& l = links();
        std::lock_guard lock(l.mutex);
        for (const auto& v : summary["vulns"]) {
            const json& url = v["url"];
            if (url.is_string() && !url.get_ref<const std::string&>().empty()) l.urls.insert(url.get<std::string>());
        }
    }
    return summary;
}

// The summary cache beside the report: a temporary file of this process and call, then a rename, so
// a reader never sees half a row and two writers never share a temporary.
void write_row(const fs::path& dir, std::uint64_t time, const json& r) {
    static std::atomic<std::uint64_t> counter{0};
    fs::path run = run_dir(dir, time);
    struct stat st {};
    // With lstat a link standing in for the run folder is refused, not followed. A run removed in
    // the meantime ends here too.
    if (::lstat(run.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    fs::path target = run / SUMMARY;
    // The first call in process 1234 ends its temporary name in ".1234.0.tmp", the next in
    // ".1234.1.tmp". The result is dropped because a row that could not be cached is simply built
    // again next time.
    fs::path tmp = run / fmt::format(".{}.{}.{}.tmp", SUMMARY, ::getpid(), counter.fetch_add(1));
    (void)util::write_atomic(target, r.dump(), tmp, 0644);
}

std::optional<json> cached_row(const fs::path& dir, std::uint64_t time) {
    auto fd = open_run_file(dir, time, SUMMARY);
    if (!fd) return std::nullopt;
    auto bytes = read_capped(fd->get(), ROW_LIMIT, "the scan summary");
    if (!bytes) return std::nullopt;
    json v = json::parse(*bytes, nullptr, false);
    // Parsing was told not to throw, so broken text comes back as a discarded value. It counts as
    // no cache, and history then rebuilds the row from the report.
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace

json summarize(const json& report, const json& config, const json& detail, std::string_view id,
               std::uint64_t scanned, std::uint64_t packages) {
    // Layer rows that made a file system layer, in order. Rows marked empty have no entry in
    // "diff_ids", so dropping them is what makes `lines[i]` describe `layer_ids[i]`; only a
    // literal true drops a row.
    std::vector<json> lines;
    if (const json& rows = at_key(detail, "layers"); rows.is_array())
        for (const auto& r : rows)
            if (!(at_key(r, "empty") == json(true))) lines.push_back(r);
    std::vector<std::string> layer_ids;
    if (const json& ids = at_key(at_key(config, "rootfs"), "diff_ids"); ids.is_array())
        for (const auto& d : ids)
            if (d.is_string()) layer_ids.push_back(d.get<std::string>());

    std::vector<json> vulns;
    std::set<std::string> seen;
    if (const json& matches = at_key(report, "matches"); matches.is_array())
        for (const auto& m : matches) {
            json v = at_key(m, "vulnerability");
            json a = at_key(m, "artifact");
            // One finding per vulnerability, package and version, for example "CVE-1"|"zlib"|"1.2"
            // with the quotes kept by dump. A package present in two layers is listed once, with
            // the location of its first match.
            std::string key = at_key(v, "id").dump() + "|" + at_key(a, "name").dump() + "|" + at_key(a, "version").dump();
            if (!seen.insert(key).second) continue;

            json layer = nullptr, by = nullptr, base = nullptr;
            // Only the first location decides the layer. With no location, or a layer id the
            // configuration does not list, all three values stay null.
            if (const json& locs = at_key(a, "locations"); locs.is_array() && !locs.empty()) {
                const json& lid = at_key(locs.front(), "layerID");
                if (lid.is_string()) {
                    auto it = std::find(layer_ids.begin(), layer_ids.end(), lid.get_ref<const std::string&>());
                    if (it != layer_ids.end()) {
                        auto i = static_cast<std::size_t>(it - layer_ids.begin());
                        layer = i;
                        // The two lists can differ in length. With three layer ids but two rows, a
                        // finding in the last layer gets `layer` 2 while `by` and `base` stay
                        // null.
                        if (i < lines.size()) {
                            by = at_key(lines[i], "by");
                            const json& b = at_key(lines[i], "base");
                            base = b.is_boolean() ? b : json(false);
                        }
                    }
                }
            }
            json fix = at_key(v, "fix");
            // Versions are taken over only in the state "fixed"; any other state gives an empty
            // array, which both the sort and the row count as not fixable.
            json fixed = at_key(fix, "state") == json("fixed") ? at_key(fix, "versions") : json::array();
            json source = at_key(v, "dataSource");
            std::string url;
            if (source.is_string()) {
                const auto& s = source.get_ref<const std::string&>();
                // Anything but an https address becomes an empty string. As open_run lists
                // addresses from here, no other scheme can reach the browser opener.
                if (s.size() >= 8 && s.starts_with("https://")) url = s;
            }
            json severity = at_key(v, "severity");
            vulns.push_back(json{{"id", at_key(v, "id")},
                                 {"severity", severity.is_string() ? severity : json("Unknown")},
                                 {"package", at_key(a, "name")},
                                 {"version", at_key(a, "version")},
                                 {"kind", at_key(a, "type")},
                                 {"fixed", std::move(fixed)},
                                 {"url", std::move(url)},
                                 {"description", at_key(v, "description")},
                                 {"layer", std::move(layer)},
                                 {"by", std::move(by)},
                                 {"base", std::move(base)}});
        }

    // Severity first, then fixable before unfixable, then package name: a fixable High "zlib"
    // comes before an unfixable High "bash", and both before a Medium. Names that are no strings
    // go first and compare equal to each other, which keeps the ordering consistent; ties stay in
    // the report's order.
    std::stable_sort(vulns.begin(), vulns.end(), [](const json& x, const json& y) {
        int rx = severity_rank(x["severity"]), ry = severity_rank(y["severity"]);
        if (rx != ry) return rx < ry;
        bool fx = fixable(x), fy = fixable(y);
        if (fx != fy) return fx;
        const json& px = x["package"];
        const json& py = y["package"];
        if (px.is_string() != py.is_string()) return !px.is_string();
        if (!px.is_string()) return false;
        return px.get_ref<const std::string&>() < py.get_ref<const std::string&>();
    });

    json db = at_key(at_key(at_key(at_key(report, "descriptor"), "db"), "status"), "built");
    return json{{"vulns", std::move(vulns)},
                {"scanned", scanned},
                {"packages", packages},
                {"db", std::move(db)},
                {"grype", SCANNER_VERSION},
                {"id", id}};
}

// Reduces a summary to numbers. Severities High, High and Low give counts {"High": 2, "Low": 1}
// and 3 findings; a severity that never occurs has no key, and one that is not a string counts as
// "Unknown".
json row(const json& summary) {
    json counts = json::object();
    std::uint64_t findings = 0, fixable_count = 0;
    if (const json& vulns = at_key(summary, "vulns"); vulns.is_array())
        for (const auto& v : vulns) {
            const json& s = at_key(v, "severity");
            std::string key = s.is_string() ? s.get<std::string>() : "Unknown";
            counts[key] = counts.value(key, std::uint64_t{0}) + 1;
            ++findings;
            if (const json& f = at_key(v, "fixed"); f.is_array() && !f.empty()) ++fixable_count;
        }
    return json{{"scanned", at_key(summary, "scanned")},
                {"counts", std::move(counts)},
                {"vulns", findings},
                {"fixable", fixable_count},
                {"packages", at_key(summary, "packages")},
                {"db", at_key(summary, "db")},
                {"grype", at_key(summary, "grype")}};
}

util::Result<std::optional<json>> open(std::string_view name, std::optional<std::uint64_t> at) {
    Found found = ZARV_TRY(find(name));
    if (!at) {
        auto times = scan_times(found.dir);
        if (times.empty()) return std::nullopt;
        // The list runs from newest to oldest, so the front is the latest run.
        at = times.front();
    }
    return open_run(found, *at);
}

util::Result<json> history(std::string_view name) {
    Found found = ZARV_TRY(find(name));
    json scans = json::array();
    for (std::uint64_t t : scan_times(found.dir)) {
        // A cached row saves parsing the report and the SBOM, which can be 64 MiB each.
        if (auto cached = cached_row(found.dir, t)) {
            scans.push_back(std::move(*cached));
            continue;
        }
        auto summary = ZARV_TRY(open_run(found, t));
        // A run whose report cannot be opened is left out of the list, whereas an error from
        // open_run ends the whole history.
        if (!summary) continue;
        json r = row(*summary);
        write_row(found.dir, t, r);
        scans.push_back(std::move(r));
    }
    return json{{"id", found.stored.image.config_digest}, {"scans", std::move(scans)}};
}

namespace {

// Whatever kept the file from opening, the caller gets one message that says what to do. Errors
// from finding the image pass through unchanged.
util::Result<util::UniqueFd> open_sbom(std::string_view name, std::uint64_t at) {
    Found found = ZARV_TRY(find(name));
    auto fd = open_run_file(found.dir, at, SBOM);
    if (!fd) return util::fail(util::Kind::other, "scan the image first");
    return fd;
}

}  // namespace

util::Result<fs::path> sbom(std::string_view name, std::uint64_t at) {
    Found found = ZARV_TRY(find(name));
    // Opened only as a test, under the same rules as a read; the descriptor closes at once and the
    // path is what the caller gets.
    if (!open_run_file(found.dir, at, SBOM)) return util::fail(util::Kind::other, "scan the image first");
    return run_dir(found.dir, at) / SBOM;
}

util::Result<std::string> read_sbom(std::string_view name, std::uint64_t at) {
    util::UniqueFd fd = ZARV_TRY(open_sbom(name, at));
    return read_capped(fd.get(), REPORT_LIMIT, "the SBOM");
}

// Works byte by byte: "library/nginx:1.25" becomes "library-nginx-1.25", and a two-byte UTF-8
// letter becomes "--". Slashes never survive, so the result is always a single file name.
std::string sbom_base(std::string_view label) {
    std::string out;
    for (char c : label) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        out += keep ? c : '-';
    }
    // Trimming leading dots keeps the saved file from being hidden and turns a label such as
    // "../x" into "x".
    auto trim = [](char c) { return c == '-' || c == '.'; };
    while (!out.empty() && trim(out.back())) out.pop_back();
    std::size_t start = 0;
    while (start < out.size() && trim(out[start])) ++start;
    out.erase(0, start);
    return out.empty() ? "image" : out;
}

util::Result<fs::path> save_sbom(std::string_view name, std::uint64_t at, std::string_view label) {
    // Opened before any target is made, so a run without an SBOM leaves no empty file behind.
    util::UniqueFd src = ZARV_TRY(open_sbom(name, at));
    const char* home = std::getenv("HOME");
    if (!home || !*home) return util::fail(util::Kind::other, "HOME is not set");
    fs::path folder = fs::path(home) / "Downloads";
    std::string base = sbom_base(label);
    // Each candidate is made exclusively: a file that appears between the check and the copy (or a
    // link planted under the name) is never written through, the next number is taken instead.
    for (std::uint64_t n = 1;; ++n) {
        // For the base "nginx" the names tried are "nginx.cdx.json", "nginx 2.cdx.json", "nginx
        // 3.cdx.json" and so on.
        fs::path target = folder / (n == 1 ? base + ".cdx.json" : fmt::format("{} {}.cdx.json", base, n));
        struct stat st {};
        // lstat also sees a link that points nowhere, so such a name counts as taken.
        if (::lstat(target.c_str(), &st) == 0) continue;
        util::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out) {
            if (errno == EEXIST) continue;
            return util::fail_errno(errno, target.string());
        }
        auto copy = [&]() -> util::Result<void> {
            char buf[65536];
            for (;;) {
                std::size_t got = ZARV_TRY(util::read_some(src.get(), buf));
                if (got == 0) break;
                ZARV_TRY(util::write_all(out.get(), std::string_view(buf, got)));
            }
            // Some write errors show up only when the file is closed, so the result of the close
            // counts as part of the copy.
            return out.close();
        };
        // O_EXCL proves this call made the file, so removing a half-written copy cannot delete
        // something of the user's.
        if (auto r = copy(); !r) {
            ::unlink(target.c_str());
            return util::fail(util::with_context(r.error(), target.string()));
        }
        return target;
    }
}

bool advisory_listed(std::string_view url) {
    Links& l = links();
    std::lock_guard lock(l.mutex);
    return l.urls.find(url) != l.urls.end();
}

void open_advisory(std::string_view url) {
    // The lock taken inside this check is released before the shell starts, so a slow start holds
    // up no other lookup.
    if (!advisory_listed(url)) return;
    // The shell puts the opener in the background and ends at once, so nothing is left to reap and
    // the browser's start never holds the caller. The address goes in as an argument, never as code.
    (void)util::run_wait({"/bin/sh", "-c", "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &", "sh", std::string(url)});
}

}  // namespace zarv::scan
