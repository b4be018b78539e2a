// The image endpoints that speak to registries: pull (shared pull jobs), push, login and the
// hub search.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "daemon/api/api.hpp"
#include "daemon/api/images.hpp"
#include "daemon/filters/filters.hpp"
#include "daemon/http/http.hpp"
#include "daemon/pulls/pulls.hpp"
#include "diag/log.hpp"
#include "diag/redact.hpp"
#include "image/b64.hpp"
#include "image/reference.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

using json = nlohmann::json;
using zarv_image::reference::Reference;
namespace registry = zarv_image::registry;
namespace jr = util::json_reader;

// Both streaming endpoints send this head before their first line. After it the 200 status is out,
// so any later failure can reach the client only as a line in the body.
constexpr std::string_view STREAM_HEAD = "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n";

// Bytes that are not valid UTF-8 are replaced rather than making dump() throw, so text from a
// registry cannot break off a stream halfway.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Cuts a digest to the 12 characters used as a layer's id in progress lines:
// "sha256:0123456789abcdef" gives "0123456789ab". Shorter input comes back whole.
std::string short_id(std::string_view digest) {
    if (digest.size() >= 7 && digest.starts_with("sha256:")) digest.remove_prefix(7);
    return std::string(digest.substr(0, 12));
}

// The same text goes under both keys, so a client may read either the plain string or the object.
json error_line(const std::string& text) { return {{"error", text}, {"errorDetail", {{"message", text}}}}; }

// A missing header and an empty one give the same result, which lets pull() use the value directly
// as part of its job key.
std::string header_or_empty(const http::Request& r, std::string_view name) {
    const std::string* v = r.header(name);
    return v ? *v : std::string();
}

// The repository as the registry names it, "library/" kept for hub images.
std::string repository_text(const Reference& ref) { return ref.repository; }

// A span below one millisecond counts as 0, and the guard keeps a negative count from wrapping to
// a huge unsigned number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The registry pull of a new job, on the connection thread; every message goes through the job.
void run_pull(pulls::Job& job, const Reference& ref, const http::Request& r, engine::Engine& engine) {
    std::string name = ref.short_name();
    job.send({{"id", ref.tag}, {"status", fmt::format("Pulling from {}", repository_text(ref))}});
    // A missing platform, or one that parse() does not accept, falls back to host_linux(), so the
    // dereferences below always have a value.
    auto wanted = r.query("platform");
    auto platform = wanted ? registry::Platform::parse(*wanted) : std::nullopt;
    if (!platform) platform = registry::Platform::host_linux();
    auto client = client_for(r.headers);
    auto started = std::chrono::steady_clock::now();
    diag::info("image pull started", {{"image", name}, {"platform", platform->to_string()}});
    // Layers already in the store are skipped at the Layer event and show up only at LayerDone, as
    // "Already exists". A layer to be fetched goes from "Pulling fs layer" through "Downloading"
    // to "Pull complete", all under the same short id.
    auto progress = [&job](const registry::Progress& p) {
        using P = registry::Progress;
        if (const auto* l = std::get_if<P::Layer>(&p.event)) {
            if (!l->present)
                job.send({{"id", short_id(l->digest)},
                          {"progressDetail", json::object()},
                          {"size", l->size},
                          {"status", "Pulling fs layer"}});
        } else if (const auto* d = std::get_if<P::Downloading>(&p.event)) {
            job.send({{"id", short_id(d->digest)},
                      {"progressDetail", {{"current", d->current}, {"total", d->total}}},
                      {"status", "Downloading"}});
        } else if (const auto* done = std::get_if<P::LayerDone>(&p.event)) {
            job.send({{"id", short_id(done->digest)},
                      {"progressDetail", json::object()},
                      {"status", done->present ? "Already exists" : "Pull complete"}});
        }
    };
    // Blocks until the pull ends. The job's cancel handle goes in with it, and a stop made through
    // that handle comes back as the cancelled error handled below.
    auto image = client.pull_with(engine.store(), ref, *platform, progress, job.cancel);
    if (image) {
        // The index digest wins when there is one; otherwise the digest of the image itself is
        // shown.
        job.send({{"status", fmt::format("Digest: {}", image->index_digest.value_or(image->digest))}});
        job.send({{"status", fmt::format("Status: Downloaded newer image for {}", image->name)}});
        engine.emit_image("pull", image->config_digest, image->name);
        diag::info("image pulled", {{"image", name}, {"ms", std::to_string(elapsed_ms(started))}});
        return;
    }
    const registry::Error& e = image.error();
    // A cancelled pull is logged as stopped, not failed, and no error line is added to the job.
    if (e.kind == registry::ErrorKind::cancelled) {
        diag::info("image pull stopped", {{"image", name}, {"ms", std::to_string(elapsed_ms(started))}});
        return;
    }
    // The text is scrubbed once, before both the log and the client see it, since a registry's
    // error may repeat what was sent to it.
    std::string text = scrub(e.display(), client.credentials);
    diag::warn("image pull failed", {{"image", name}, {"error", text}});
    // Only the client's text is swapped for the friendlier refusal; the log line above keeps the
    // registry's own error. If the offered list does include linux/amd64, there is no refusal and
    // the scrubbed text stands.
    if (e.kind == registry::ErrorKind::no_platform)
        if (auto refusal = intel_mac_refusal(name, e.available)) text = *refusal;
    job.send(error_line(text));
}

// Turns the result of Follower::stream() into what happens to the connection: true keeps it, false
// closes it, and an error is passed on.
util::Result<Outcome> outcome_of(const util::Result<bool>& streamed) {
    if (!streamed) return std::unexpected(streamed.error());
    // A stream written to its end leaves the connection ready for the next request.
    return *streamed ? Outcome::keep : Outcome::close;
}

// These names must match the ones auth() looks up with text_of().
constexpr jr::Field CREDENTIAL_FIELDS[] = {
    jr::text("username"),      jr::text("password"),      jr::text("auth"),
    jr::text("serveraddress"), jr::text("identitytoken"), jr::text("registrytoken"),
};
constexpr jr::Record LOGIN{"struct Credentials", CREDENTIAL_FIELDS};

// The registry's verdict on the credentials; the token itself is dropped.
registry::Result<void> check_login(const registry::Client& client, const std::string& host) {
    // Hosts that is_local() accepts are probed over plain http, all others over https.
    std::string url = fmt::format("{}://{}/v2/", zarv_image::reference::is_local(host) ? "http" : "https", host);
    http1::Request req;
    req.url = url;
    auto first = client.agent->send(req);
    if (!first) return std::unexpected(registry::Error::from_http(first.error()));
    first->drain();
    // A 200 to a request without credentials means the registry asks for none here, so the login
    // succeeds whatever the user typed.
    if (first->status == 200) return {};
    // Only a 401 carries a challenge worth answering. Any other status is returned as a status
    // error, which auth() then maps to its reply.
    if (first->status != 401) return std::unexpected(registry::Error::status_error(url, first->status, ""));
    std::string challenge = first->header_text("www-authenticate");
    // The scheme name is compared without regard to case, so "Basic" and "BASIC" both take this
    // branch. Basic credentials prove nothing until they are sent, hence the second request to the
    // same URL.
    if (challenge.size() >= 5 && util::iequals(std::string_view(challenge).substr(0, 5), "basic")) {
        auto a = client.answer(challenge, "", host);
        if (!a) return std::unexpected(a.error());
        http1::Request again;
        again.url = url;
        again.headers.push_back({"Authorization", a->header});
        auto second = client.agent->send(again);
        if (!second) return std::unexpected(registry::Error::from_http(second.error()));
        second->drain();
        if (second->status == 200) return {};
        // This text travels as the error's body, which auth() shows to the user when the status is
        // 401 or 403.
        return std::unexpected(
            registry::Error::status_error(url, second->status, "unauthorized: incorrect username or password"));
    }
    // For any other scheme, getting a token for the challenge is itself the proof of the
    // credentials; the first URL is not asked again.
    auto token = client.token(registry::parse_challenge(challenge), std::nullopt, host);
    if (!token) return std::unexpected(token.error());
    return {};
}

}  // namespace

// Works in two passes: first the exact secrets of these credentials, then the general patterns of
// diag::redact. Without credentials only the second pass runs.
std::string scrub(std::string_view text, const std::optional<registry::Credentials>& credentials) {
    std::string out(text);
    if (credentials) {
        std::vector<std::string> secrets{credentials->password, credentials->auth, credentials->identitytoken,
                                         credentials->registrytoken};
        // Basic authentication sends "username:password" in base64, so that form can turn up in an
        // error as well and has to be removed like the bare password.
        if (!credentials->password.empty())
            secrets.push_back(zarv_image::b64::encode(credentials->username + ":" + credentials->password));
        for (const auto& s : secrets) {
            // An empty string is found at every position, so searching for it would never come to
            // an end.
            if (s.empty()) continue;
            for (std::size_t at = out.find(s); at != std::string::npos; at = out.find(s, at))
                out.replace(at, s.size(), diag::redact::REDACTED);
        }
    }
    return diag::redact::patterns(out);
}

// Builds a client that carries the credentials of the X-Registry-Auth header. The name is matched
// without regard to case and the first such header wins; without one, the credentials stay as
// make() left them.
registry::Client client_for(const http1::Headers& headers) {
    auto client = registry::Client::make();
    for (const auto& [name, value] : headers)
        if (util::iequals(name, "X-Registry-Auth")) {
            client.credentials = registry::Credentials::from_header(value);
            break;
        }
    return client;
}

// Returns a message only when no offered platform is linux/amd64, and nullopt otherwise. The slash
// in the prefix test admits variants such as "linux/amd64/v2" without admitting a longer
// architecture name that merely starts the same way.
std::optional<std::string> intel_mac_refusal(std::string_view image, const std::vector<std::string>& offered) {
    for (const auto& p : offered)
        if (p == "linux/amd64" || p.starts_with("linux/amd64/")) return std::nullopt;
    std::string list;
    // Joins with a comma from the second entry on: "linux/arm64" and "linux/arm/v7" give
    // "linux/arm64, linux/arm/v7".
    for (const auto& p : offered) list += (list.empty() ? "" : ", ") + p;
    if (offered.empty()) list = "no platform Zarv can run";
    return fmt::format("{} is built for {}, and this Intel Mac runs linux/amd64 images (Zarv does not emulate Arm): "
                       "use an image with a linux/amd64 build",
                       image, list);
}

// Requests with the same key share one job. The first one registers it and runs the pull on its
// own thread while a second thread streams the lines out; later ones only follow the job and
// stream it.
util::Result<Outcome> pull(int out, const http::Request& r, engine::Engine& engine) {
    std::string text = r.query("fromImage").value_or("");
    // A digest passed as the tag is joined with '@', a plain tag with ':'. So "alpine" with tag
    // "3.19" becomes "alpine:3.19".
    if (std::string tag = r.query("tag").value_or(""); !tag.empty())
        text = fmt::format("{}{}{}", text, tag.starts_with("sha256:") ? '@' : ':', tag);
    auto ref = Reference::parse(text);
    // The reference must be checked before the head goes out, while a bad request can still get
    // its own status.
    if (!ref) return error(out, engine::Error::bad_request(ref.error().text()));
    ZARV_TRY(http::head(out, 200, STREAM_HEAD));
    std::string name = ref->short_name();
    // The auth header is part of the key, so a request never joins a pull made with other
    // credentials. An absent platform and an empty one give the same key.
    std::string key = fmt::format("{}\n{}\n{}", name, r.query("platform").value_or(""),
                                  header_or_empty(r, "X-Registry-Auth"));

    std::shared_ptr<pulls::Job> job;
    std::optional<pulls::Follower> follower;
    {
        // Lookup and insert happen under one lock. Otherwise two equal requests could both find
        // nothing and each start a pull.
        std::lock_guard lk(engine.pull_jobs.mu);
        if (auto it = engine.pull_jobs.map.find(key); it != engine.pull_jobs.map.end())
            follower = pulls::Job::follow(it->second);
        // Reached when the key is unknown, or when follow() gave no follower for the job found. In
        // the second case the new job replaces the old one in the map.
        if (!follower) {
            job = std::make_shared<pulls::Job>(key, zarv_image::cancel::Cancel::make());
            engine.pull_jobs.map[key] = job;
            follower = pulls::Job::follow(job);
        }
    }
    // job is set only for the request that created it, so a null job means someone else runs the
    // pull and this request just streams.
    if (!job) {
        diag::info("image pull joined one under way", {{"image", name}});
        return outcome_of(follower->stream(out));
    }

    util::Result<bool> streamed = false;
    std::optional<std::thread> streamer;
    try {
        // The thread writes to streamed and uses follower through references to this frame, so it
        // must be joined before the function returns, and streamed may be read only after that.
        streamer.emplace([&streamed, &follower, out] { streamed = follower->stream(out); });
    } catch (const std::system_error&) {
        // Without a thread of its own the client gets the whole job once the pull is over.
    }
    run_pull(*job, *ref, r, engine);
    {
        // The entry is erased only if it is still this job, as another request may have put its
        // own under the key. Erasing comes before finish(), so new requests cannot find a job that
        // is already over.
        std::lock_guard lk(engine.pull_jobs.mu);
        if (auto it = engine.pull_jobs.map.find(key); it != engine.pull_jobs.map.end() && it->second == job)
            engine.pull_jobs.map.erase(it);
    }
    job->finish();
    // With a streamer, wait for it; without one, the whole job is written here, after finish().
    if (streamer) streamer->join();
    else streamed = follower->stream(out);
    return outcome_of(streamed);
}

util::Result<Outcome> push(int out, const http::Request& r, engine::Engine& engine, std::string_view name) {
    std::string text(name);
    if (std::string tag = r.query("tag").value_or(""); !tag.empty()) text = fmt::format("{}:{}", name, tag);
    // The image is looked up before the head is sent, so a missing one is answered as a normal
    // error instead of a line in a 200 stream.
    auto found = find_image(engine, text, fmt::format("An image does not exist locally with the tag: {}", text));
    if (!found) {
        ZARV_TRY(error(out, found.error()));
        return Outcome::keep;
    }
    auto ref = Reference::parse(text);
    if (!ref) return error(out, engine::Error::bad_request(ref.error().text()));
    ZARV_TRY(http::head(out, 200, STREAM_HEAD));
    std::mutex mu;
    // Lines from the registry client's callback and from here never interleave; a failed write
    // is left for the end chunk to report.
    auto line = [&](const json& v) {
        std::lock_guard lk(mu);
        (void)http::chunk(out, dump(v) + "\n");
    };
    line({{"status", fmt::format("The push refers to repository [{}/{}]", ref->registry, ref->repository)}});
    auto client = client_for(r.headers);
    auto pushed = client.push(engine.store(), *found, *ref, [&](const registry::PushEvent& e) {
        using E = registry::PushEvent;
        // Each event becomes one line under the layer's short id; kinds not listed here are passed
        // over in silence.
        if (const auto* x = std::get_if<E::Exists>(&e.event))
            line({{"id", short_id(x->digest)}, {"progressDetail", json::object()}, {"status", "Layer already exists"}});
        else if (const auto* u = std::get_if<E::Uploading>(&e.event))
            line({{"id", short_id(u->digest)}, {"progressDetail", json::object()}, {"status", "Pushing"}});
        else if (const auto* p = std::get_if<E::Pushed>(&e.event))
            line({{"id", short_id(p->digest)}, {"progressDetail", json::object()}, {"status", "Pushed"}});
    });
    // The status line is long gone, so the outcome is told in the body: a summary plus an "aux"
    // record with digest, size and tag, or an error line scrubbed of the client's credentials.
    if (pushed) {
        line({{"status", fmt::format("{}: digest: {} size: {}", ref->tag, pushed->digest, pushed->size)}});
        line({{"aux", {{"Digest", pushed->digest}, {"Size", pushed->size}, {"Tag", ref->tag}}},
              {"progressDetail", json::object()}});
    } else {
        line(error_line(scrub(pushed.error().display(), client.credentials)));
    }
    // The zero-length chunk ends the chunked body. Without it the client would keep waiting on a
    // connection that is kept open.
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    return Outcome::keep;
}

engine::Result<json> auth(std::string_view body) {
    auto doc = jr::read(body, jr::Shape::of(LOGIN));
    if (!doc) return engine::fail(engine::Error::bad_request(fmt::format("invalid JSON: {}", doc.error().text())));
    // The values are given by position, so their order has to follow the member order of
    // registry::Credentials.
    registry::Credentials c{jr::text_of(*doc, "username"),      jr::text_of(*doc, "password"),
                            jr::text_of(*doc, "auth"),          jr::text_of(*doc, "serveraddress"),
                            jr::text_of(*doc, "identitytoken"), jr::text_of(*doc, "registrytoken")};
    std::string server = c.serveraddress.empty() ? "https://index.docker.io/v1/" : c.serveraddress;
    // host is a view into server, so server must stay unchanged while it is used. The scheme and
    // everything from the first slash are cut off; "reg.local:5000/v2/" comes down to
    // "reg.local:5000".
    std::string_view host = server;
    while (host.starts_with("https://")) host.remove_prefix(8);
    while (host.starts_with("http://")) host.remove_prefix(7);
    host = host.substr(0, host.find('/'));
    // The hub's different spellings, and an empty host, all lead to the one host name that
    // registry_host() gives for it.
    std::string registry_host = host.empty() || host == zarv_image::reference::HUB_REGISTRY || host == "index.docker.io"
                                    ? registry::registry_host(zarv_image::reference::HUB_REGISTRY)
                                    : std::string(host);
    auto client = registry::Client::make();
    // The credentials come from the request body here, not from a header, which is why
    // client_for() is not used.
    client.credentials = c;
    auto checked = check_login(client, registry_host);
    if (checked) return json{{"IdentityToken", ""}, {"Status", "Login Succeeded"}};
    const registry::Error& e = checked.error();
    // A 401 or 403 means the registry refused the credentials and is answered as unauthorized.
    // Everything else, such as a host that cannot be reached, becomes a bad request naming the
    // server as the user gave it.
    if (e.kind == registry::ErrorKind::status && (e.status == 401 || e.status == 403))
        return engine::fail(engine::Error::unauthorized(
            e.body.empty() ? std::string("unauthorized: incorrect username or password") : scrub(e.body, c)));
    return engine::fail(
        engine::Error::bad_request(fmt::format("login to {} failed: {}", server, scrub(e.display(), c))));
}

engine::Result<json> search(const http::Pairs& query) {
    std::string term = query_value(query, "term");
    std::uint32_t limit = 25;
    // A limit that does not parse or does not fit in 32 bits leaves the default: 4294967296 still
    // asks for 25.
    if (auto n = util::parse_u64(query_value(query, "limit")); n && *n <= 0xffffffffULL)
        limit = static_cast<std::uint32_t>(*n);
    auto found = registry::Client::make().search(term, limit);
    if (!found) return engine::fail(engine::Error::bad_request(fmt::format("search failed: {}", found.error().display())));
    static constexpr std::string_view ALLOWED[] = {"is-official", "is-automated", "stars"};
    auto f = filters(query, ALLOWED);
    if (!f) return engine::fail(engine::Error::bad_request(f.error().text()));
    // Unset means no filtering on this field, which differs from false. Only the first value of
    // the filter counts.
    std::optional<bool> official;
    if (const auto* v = f->values("is-official"); v && !v->empty()) official = (*v)[0] == "1" || (*v)[0] == "true";
    const std::vector<std::string>* stars = f->values("stars");
    if (stars && stars->empty()) stars = nullptr;
    json rows = json::array();
    for (const auto& result : *found) {
        // Gives null for a missing key and for a row that is not an object, so the code below need
        // not check the shape of the registry's reply.
        auto get = [&](const char* key) -> json {
            if (!result.is_object()) return nullptr;
            auto it = result.find(key);
            return it == result.end() ? json(nullptr) : *it;
        };
        if (official) {
            // A row without a boolean here counts as not official, so it passes only when the
            // filter asks for false.
            json o = get("is_official");
            bool pass = o.is_boolean() ? o.get<bool>() == *official : !*official;
            if (!pass) continue;
        }
        if (stars) {
            json s = get("star_count");
            std::uint64_t count = s.is_number_unsigned() ? s.get<std::uint64_t>() : 0;
            bool pass = false;
            // One value at or below the row's count is enough. With the values 100 and 10, a row
            // with 50 stars passes because of the 10.
            for (const auto& v : *stars) {
                auto n = util::parse_u64(v);
                if (!n || *n <= count) {
                    pass = true;
                    break;
                }
            }
            if (!pass) continue;
        }
        // The filters run on rows the registry has already limited, so the result may hold fewer
        // than limit rows. Fields the registry left out appear as null.
        rows.push_back({{"description", get("description")},
                        {"is_automated", get("is_automated")},
                        {"is_official", get("is_official")},
                        {"name", get("name")},
                        {"star_count", get("star_count")}});
    }
    return rows;
}

}  // namespace zarv::daemon::api
