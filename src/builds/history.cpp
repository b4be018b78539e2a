// BuildKit's build history as buildx keeps it, for the desktop app.
#include <algorithm>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "builds/builds.hpp"
#include "client/client.hpp"
#include "util/command.hpp"
#include "util/text.hpp"

namespace zarv::builds {

using nlohmann::json;

namespace {

// Asks the docker tool's buildx plug-in about past builds and reshapes its output into JSON rows
// and step trees. list() probes buildx first, matches its builders against the engine's
// containers, then gathers, sorts and cuts their history rows. detail() fetches one record and its
// raw progress log and passes both to fold(), which merges the messages into one entry per step.
// Output that may hold several JSON texts goes through values(). No state is kept between calls,
// so each request runs the tool again.
constexpr std::size_t MAX_ROWS = 300;
// Counted in decoded bytes for each step. fold() tests it before it appends, so it limits when
// adding stops, not the exact final length.
constexpr std::size_t MAX_LOG = 262143;

// Bytes that are not UTF-8 are replaced here because the JSON library throws when it serializes a
// string with invalid UTF-8. A value that is no string gives empty text.
std::string decoded(const json& v) { return v.is_string() ? util::lossy_utf8(unbase64(v.get<std::string>())) : ""; }

}  // namespace

// Runs one buildx command against this flavor's docker context and returns both output streams. On
// a non-zero exit the error text is the last non-blank line of stderr.
util::Result<Output> buildx(const std::vector<std::string>& args) {
    auto cli = client::docker_cli();
    if (!cli) return util::fail(util::Kind::not_found, "no docker CLI found (Zarv.app bundles one)");
    // The context is an option of docker itself, so it has to stand before the word buildx; the
    // caller's arguments follow it.
    std::vector<std::string> argv{cli->string(), "--context", std::string(flavor::SHORT.get()), "buildx"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = ZARV_TRY(util::run_capture(argv, true, true, true));
    Output o{util::lossy_utf8(run.out), util::lossy_utf8(run.err)};
    if (run.wait_status == 0) return o;
    // Walks stderr backwards line by line. With "step 1\nERROR: no builder\n" the first piece is
    // empty and is passed over, the next is "ERROR: no builder", and the caller gets "no builder".
    std::string_view text = o.err, last;
    bool found = false;
    while (!found) {
        std::size_t nl = text.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!util::trim(line).empty()) {
            last = line;
            found = true;
        }
        if (nl == std::string_view::npos) break;
        text = text.substr(0, nl);
    }
    if (!found) return util::fail(util::Kind::other, "buildx failed");
    while (last.starts_with("ERROR: ")) last.remove_prefix(7);
    return util::fail(util::Kind::other, std::string(last));
}

// Reads JSON values that follow each other with or without line breaks between them. Text that
// does not parse ends the reading without an error, and the values before it are kept.
std::vector<json> values(std::string_view text) {
    std::vector<json> out;
    std::istringstream in{std::string(text)};
    for (;;) {
        in >> std::ws;
        // White space is skipped first, so a trailing line feed ends the loop here and is not
        // taken for a broken value.
        if (in.peek() == std::char_traits<char>::eof()) break;
        json v;
        try {
            // Reads one value and leaves the stream just after it.
            in >> v;
        } catch (const json::exception&) {
            break;
        }
        out.push_back(std::move(v));
    }
    return out;
}

// Keeps the container-driven builders that have at least one node on the given context whose
// container is in the list. The order of the buildx output is kept.
std::vector<std::string> builders(std::string_view ls_output, const std::vector<std::string>& containers,
                                  std::string_view context) {
    std::vector<std::string> out;
    for (const auto& b : values(ls_output)) {
        if (field(b, "Driver") != "docker-container") continue;
        json nodes = field(b, "Nodes");
        bool here = false;
        if (nodes.is_array())
            for (const auto& n : nodes) {
                json name = field(n, "Name");
                if (field(n, "Endpoint") != context || !name.is_string()) continue;
                // The container's name is derived from the node's: node "zarv0" needs a container
                // "buildx_buildkit_zarv0". The compare is exact, so the caller must strip the
                // engine's leading slash first.
                std::string want = "buildx_buildkit_" + name.get<std::string>();
                if (std::find(containers.begin(), containers.end(), want) != containers.end()) here = true;
            }
        json name = field(b, "Name");
        if (here && name.is_string()) out.push_back(name.get<std::string>());
    }
    return out;
}

// Newest first, then cut to the limit, so the oldest rows are the ones dropped. Each row must have
// a "started" key, since a const lookup of a missing key is undefined in the JSON library; list()
// sets it even when the value is null.
void sort_rows(std::vector<json>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
        const json& x = a["started"];
        const json& y = b["started"];
        // Timestamps compare as text, which follows time order as long as they share one format
        // and zone. Rows without a start time go last, in their incoming order.
        if (x.is_string() && y.is_string()) return x.get<std::string>() > y.get<std::string>();
        return x.is_string() && !y.is_string();
    });
    if (rows.size() > MAX_ROWS) rows.resize(MAX_ROWS);
}

// A failed probe is not an error to the caller: it gives an empty list and a short reason in
// `why`, which may be null. A failing builder listing or container request is passed on as an
// error.
util::Result<std::vector<json>> list(std::string* why) {
    auto say = [&](const char* w) {
        if (why) *why = w;
    };
    say("");
    if (!buildx({"version"})) {
        // Which of the two is missing: the plug-in, or this engine's context that it runs on.
        if (auto cli = client::docker_cli(); !cli) {
            say("nocli");
        } else {
            // The same question without the context: if it succeeds, the plug-in is there and the
            // context is what failed.
            auto plain = util::run_capture({cli->string(), "buildx", "version"}, true, true, true);
            say(plain && plain->wait_status == 0 ? "nocontext" : "nobuildx");
        }
        return std::vector<json>{};
    }
    auto ls = ZARV_TRY(buildx({"ls", "--format", "json"}));
    // Stopped containers are asked for too, so a builder that is not running at the moment still
    // counts.
    json containers = ZARV_TRY(client::get_background("/containers/json?all=1"));
    std::vector<std::string> names;
    if (containers.is_array())
        for (const auto& c : containers)
            if (json n = field(c, "Names"); n.is_array())
                for (const auto& t : n)
                    if (t.is_string()) {
                        std::string_view s = t.get_ref<const std::string&>();
                        while (s.starts_with('/')) s.remove_prefix(1);
                        names.emplace_back(s);
                    }
    std::vector<json> rows;
    auto here = builders(ls.out, names, flavor::SHORT.get());
    if (here.empty()) say("nobuilder");
    for (const auto& b : here) {
        auto h = buildx({"history", "ls", "--builder", b, "--format", "json"});
        // One builder whose history can't be read does not hide the rows of the others.
        if (!h) continue;
        for (const auto& v : values(h->out)) {
            json ref = field(v, "ref");
            std::string id;
            if (ref.is_string()) {
                // Only the part after the last slash becomes the id: "zarv/zarv0/abc1" gives
                // "abc1", the form that detail() accepts.
                const std::string& r = ref.get_ref<const std::string&>();
                auto slash = r.rfind('/');
                id = slash == std::string::npos ? r : r.substr(slash + 1);
            }
            rows.push_back({{"builder", b},
                            {"id", id},
                            {"name", field(v, "name")},
                            {"status", field(v, "status")},
                            {"started", field(v, "created_at")},
                            {"completed", field(v, "completed_at")},
                            {"steps", field(v, "total_steps")},
                            {"done", field(v, "completed_steps")},
                            {"cached", field(v, "cached_steps")}});
        }
    }
    sort_rows(rows);
    return rows;
}

// Characters outside the base64 alphabet, such as line breaks and the "=" padding, are skipped,
// and leftover bits short of a byte are dropped.
std::string unbase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // "TWE=" brings 19, 22 and 4. After two characters 12 bits are held, the top 8 give 77
        // ("M") and 4 stay; the third makes 10, giving 97 ("a"). Older bits still in `acc` are
        // masked off.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// Messages repeat a step as it progresses, so they are merged by digest. The record supplies the
// totals and the error; the stream supplies steps, logs and warnings, and may be empty.
json fold(const std::string& builder, const std::string& id, const json& record, std::string_view stream) {
    std::map<std::string, json> steps;
    std::map<std::string, std::string> logs;
    std::vector<std::string> order;
    json warnings = json::array();
    for (const auto& msg : values(stream)) {
        if (json vs = field(msg, "vertexes"); vs.is_array())
            for (const auto& v : vs) {
                json d = field(v, "digest");
                if (!d.is_string()) continue;
                std::string digest = d.get<std::string>();
                // The name comes from the first message about a digest; later ones change only
                // times, cache flag and error.
                auto [it, fresh] = steps.try_emplace(digest);
                json& s = it->second;
                if (fresh)
                    s = {{"name", field(v, "name")}, {"started", nullptr}, {"completed", nullptr},
                         {"cached", false}, {"error", nullptr}};
                if (json st = field(v, "started"); st.is_string()) {
                    // The earliest start and the latest completion win, whatever order the
                    // messages come in.
                    if (s["started"].is_null() || (s["started"].is_string() && s["started"].get<std::string>() > st.get<std::string>())) {
                        s["started"] = st;
                        // A step takes its place when its first start time is seen. An earlier
                        // time arriving later changes the value but not the place.
                        if (std::find(order.begin(), order.end(), digest) == order.end()) order.push_back(digest);
                    }
                }
                if (json c = field(v, "completed"); c.is_string())
                    if (!s["completed"].is_string() || s["completed"].get<std::string>() < c.get<std::string>())
                        s["completed"] = c;
                if (field(v, "cached") == true) s["cached"] = true;
                if (json e = field(v, "error"); e.is_string()) s["error"] = e;
            }
        if (json ls = field(msg, "logs"); ls.is_array())
            for (const auto& l : ls) {
                json v = field(l, "vertex"), data = field(l, "data");
                if (!v.is_string() || !data.is_string()) continue;
                std::string& text = logs[v.get<std::string>()];
                // A log of 262143 bytes still takes a whole 100-byte chunk and ends at 262243;
                // after that, chunks are ignored.
                if (text.size() <= MAX_LOG) text += decoded(data);
            }
        if (json ws = field(msg, "warnings"); ws.is_array())
            for (const auto& w : ws) {
                std::string detail;
                if (json d = field(w, "detail"); d.is_array())
                    for (const auto& part : d) detail += (detail.empty() ? "" : " ") + decoded(part);
                json line;
                // Only the first range's start line is used; without a range the line stays null.
                if (json r = field(w, "range"); r.is_array() && !r.empty()) line = field(field(r[0], "start"), "line");
                warnings.push_back({{"text", decoded(field(w, "short"))}, {"detail", detail}, {"url", field(w, "url")}, {"line", line}});
            }
    }
    // Steps that never reported a start come last, in digest order, so that they are still shown.
    for (const auto& [digest, s] : steps)
        if (std::find(order.begin(), order.end(), digest) == order.end()) order.push_back(digest);
    json list = json::array();
    for (const auto& digest : order) {
        json s = steps[digest];
        s["log"] = logs.count(digest) ? logs[digest] : "";
        list.push_back(std::move(s));
    }
    // Stays null for a record without an error, which sets it apart from an error with empty
    // fields.
    json error;
    if (json e = field(record, "Error"); !e.is_null())
        error = {{"message", field(e, "Message")}, {"step", field(e, "Name")}, {"source", decoded(field(e, "Sources"))}};
    return {{"builder", builder}, {"id", id}, {"name", field(record, "Name")}, {"status", field(record, "Status")},
            {"started", field(record, "StartedAt")}, {"completed", field(record, "CompletedAt")},
            {"context", field(record, "Context")}, {"dockerfile", field(record, "Dockerfile")},
            {"total", field(record, "NumTotalSteps")}, {"done", field(record, "NumCompletedSteps")},
            {"cached", field(record, "NumCachedSteps")}, {"error", error}, {"steps", list}, {"warnings", warnings}};
}

util::Result<json> detail(const std::string& builder, const std::string& id) {
    // Both values become words of a command line; a leading dash could make buildx read one as an
    // option.
    if (!plain_id(id) || builder.starts_with('-')) return util::fail(util::Kind::invalid_input, "not a build");
    auto inspect = ZARV_TRY(buildx({"history", "inspect", "--builder", builder, id, "--format", "json"}));
    json record;
    try {
        record = json::parse(inspect.out);
    } catch (const json::exception& e) {
        return util::fail(util::Kind::invalid_data, e.what());
    }
    // A log that can't be read is tolerated: the record is still returned, with empty steps and
    // warnings.
    auto logs = buildx({"history", "logs", "--builder", builder, "--progress", "rawjson", id});
    return fold(builder, id, record, logs ? logs->out : "");
}

}  // namespace zarv::builds
