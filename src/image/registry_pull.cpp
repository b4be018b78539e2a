// Image pull: warm-up, manifest stage, parallel resumable verified blob downloads, the record.
#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "image/registry.hpp"
#include "image/registry_schema.hpp"

namespace zarv_image::registry {

namespace {

// Downloads an image into the store and writes its record. After the warm-up and the manifest
// stage, one thread fetches the config while up to four workers take layers from a shared queue. A
// broken download resumes from the bytes already written, with growing pauses between tries. The
// first error stops workers from starting more layers, and blobs are held until the record is
// stored, so a pull that fails or is cancelled gives them up again.
constexpr std::uint64_t CONFIG_LIMIT = 16 * 1024 * 1024;
constexpr std::size_t READ_BUFFER = 256 * 1024;
constexpr std::uint64_t PROGRESS_STEP = 512 * 1024;
constexpr int MAX_FAILURES = 4;
constexpr std::size_t MAX_WORKERS = 4;

// Separates failures that may pass, such as a lost connection, a 5xx, 408 or 429, from those that
// another try would repeat, such as a 404 or a bad manifest.
bool retryable(const Error& e) {
    switch (e.kind) {
        case ErrorKind::http: return true;
        case ErrorKind::status: return e.status >= 500 || e.status == 408 || e.status == 429;
        case ErrorKind::io: {
            using K = util::Kind;
            K k = e.io.kind;
            if (k == K::connection_reset || k == K::connection_aborted || k == K::broken_pipe ||
                k == K::would_block || k == K::timed_out || k == K::unexpected_eof)
                return true;
            // Other failures of the network under a body (not the body limit, not the disk).
            return e.transport && k != K::invalid_data;
        }
        default: return false;
    }
}

std::uint64_t now_seconds() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A clock set before 1970 gives a negative count, which would become a huge number when made
    // unsigned.
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Keeps the error that came first; later ones are often just its consequences and are dropped.
// Workers poll set() before starting a layer.
struct FirstError {
    std::mutex mu;
    std::optional<Error> error;

    void offer(Error e) {
        std::lock_guard lk(mu);
        if (!error) error = std::move(e);
    }
    bool set() {
        std::lock_guard lk(mu);
        return error.has_value();
    }
};

}  // namespace

// Doubles from half a second: 1 gives 500 ms, 2 gives 1000, 3 gives 2000, and from 5 on it stays
// at 8000. The clamp also keeps the shift from going negative at 0.
std::chrono::milliseconds backoff(int failures) {
    return std::chrono::milliseconds(500L << std::clamp(failures - 1, 0, 4));
}

Result<std::uint64_t> Client::download_with(const store::Store& store, const Reference& ref, std::string_view digest,
                                            std::uint64_t limit, const std::function<void(std::uint64_t)>& progress,
                                            const cancel::Cancel& cancel) const {
    std::string url = fmt::format("{}/v2/{}/blobs/{}", base_url(ref.registry), ref.repository, digest);
    auto w = store.blob_writer(digest);
    if (!w) return std::unexpected(Error::from_io(w.error()));
    std::optional<store::BlobWriter> writer(std::move(*w));
    std::vector<char> buf(READ_BUFFER);
    // position counts the bytes handed to the writer and outlives a single attempt, so it is also
    // the offset from which the next one resumes.
    std::uint64_t position = 0, last_reported = 0;
    int failures = 0;
    std::string key = fmt::format("{}/{} {} {}", ref.registry, ref.repository, "pull", who());

    auto attempt = [&]() -> Result<std::uint64_t> {
        if (cancel.is_cancelled()) return std::unexpected(Error::cancelled());
        std::uint64_t start = position;
        http1::Response r;
        // The first request uses get() with its token handling. A resumed one needs a Range
        // header, which get() cannot take, so it is built by hand with the same cache key.
        if (start == 0) {
            r = ZARV_TRY_REG(get(ref, url));
        } else {
            auto send = [&]() -> Result<http1::Response> {
                http1::Request req;
                req.url = url;
                req.headers.push_back({"Range", fmt::format("bytes={}-", start)});
                std::optional<std::string> auth = cached_token(key);
                if (!auth && credentials && !credentials->registrytoken.empty())
                    auth = "Bearer " + credentials->registrytoken;
                if (auth) req.headers.push_back({"Authorization", *auth});
                auto resp = agent->send(req);
                if (!resp) return std::unexpected(Error::from_http(resp.error()));
                return std::move(*resp);
            };
            r = ZARV_TRY_REG(send());
            // A token can run out during a long download, so the resumed request answers one
            // challenge as well. A second 401 ends in ok() as a status error.
            if (r.status == 401) {
                std::string challenge = r.header_text("www-authenticate");
                drain(r);
                auto a = answer(challenge, fmt::format("repository:{}:{}", ref.repository, "pull"), ref.registry);
                if (!a) return std::unexpected(std::move(a).error());
                if (auto reduced = without_scope(challenge)) remember_challenge(ref.registry, *reduced);
                remember_token(key, a->header, a->lifetime);
                r = ZARV_TRY_REG(send());
            }
            r = ZARV_TRY_REG(ok(std::move(r), url));
            if (r.status != 206) {
                // The registry sent the whole blob: start over.
                auto fresh = store.blob_writer(digest);
                if (!fresh) return std::unexpected(Error::from_io(fresh.error()));
                writer.reset();
                // The bytes written so far would be followed by the blob from its beginning, so
                // the writer and both counters start afresh.
                writer.emplace(std::move(*fresh));
                position = 0;
                last_reported = 0;
            }
        }
        // The limit covers the whole blob, not one attempt: bytes kept from earlier attempts are
        // taken off first.
        std::uint64_t budget = limit > position ? limit - position : 0;
        std::uint64_t body = 0;
        for (;;) {
            std::size_t want = buf.size();
            if (budget - body < want) want = static_cast<std::size_t>(budget - body);
            // Reaching the limit is already an error, because the end of the body has not been
            // seen. With a limit of 1001, a body of 1000 bytes passes: one more byte is asked for
            // and the read returns 0.
            if (want == 0) return std::unexpected(Error::from_io(http1::body_limit_error(limit), true));
            auto n = r.read(std::span(buf.data(), want));
            if (!n) return std::unexpected(Error::from_io(n.error(), true));
            // Comes before the test for the end, so a download cancelled during its last read is
            // not committed.
            if (cancel.is_cancelled()) return std::unexpected(Error::cancelled());
            if (*n == 0) break;
            auto wrote = writer->write_all(std::string_view(buf.data(), *n));
            if (!wrote) return std::unexpected(Error::from_io(wrote.error()));
            body += *n;
            position += *n;
            // At most one report for each 512 KiB step. The tail after the last report is covered
            // by LayerDone, and a restart makes the numbers begin again from zero.
            if (position - last_reported >= PROGRESS_STEP) {
                progress(position);
                last_reported = position;
            }
        }
        auto done = writer->finish();
        if (!done) return std::unexpected(Error::from_io(done.error()));
        return *done;
    };

    for (;;) {
        std::uint64_t start = position;
        auto r = attempt();
        if (r) return r;
        if (cancel.is_cancelled()) return std::unexpected(Error::cancelled());
        if (!retryable(r.error())) return r;
        // Progress resets the count to 1, so only failures in a row without new bytes add up.
        // After a restart from zero, position has to pass the old offset to count as progress.
        failures = position > start ? 1 : failures + 1;
        // Without progress the pauses are 500, 1000, 2000 and 4000 ms, and the fifth failure is
        // returned.
        if (failures > MAX_FAILURES) return r;
        cancel.sleep(backoff(failures));
        if (cancel.is_cancelled()) return std::unexpected(Error::cancelled());
    }
}

Result<store::Image> Client::pull_with(const store::Store& store, const Reference& ref, const Platform& platform,
                                       const ProgressFn& progress, const cancel::Cancel& cancel) const {
    auto entered = cancel.enter();
    if (auto e = warm_up(ref)) {
        if (cancel.is_cancelled()) return std::unexpected(Error::cancelled());
        return std::unexpected(std::move(*e));
    }
    auto m = ZARV_TRY_REG(resolve_manifest(*this, ref, platform, cancel));

    std::uint64_t total = 0, already = 0;
    for (const auto& l : m.layers) {
        total += l.size;
        // These checks serve the progress messages alone. Whether a layer is downloaded is decided
        // later by hold_blob(), as the store may change in between.
        if (store.has_blob(l.digest, l.size)) ++already;
    }
    progress(Progress{Progress::Start{m.layers.size(), total, already}});
    for (const auto& l : m.layers)
        progress(Progress{Progress::Layer{l.digest, l.size, store.has_blob(l.digest, l.size)}});

    // Largest first: workers take from the end of a list sorted by size.
    std::vector<const Resolved::Descriptor*> queue;
    for (const auto& l : m.layers) queue.push_back(&l);
    // Sizes 5, 90 and 20 become 5, 20, 90, and back() hands out 90 first. Pointers are sorted, so
    // m.layers keeps its own order for the record.
    std::stable_sort(queue.begin(), queue.end(), [](auto* a, auto* b) { return a->size < b->size; });
    std::mutex queue_mu;
    FirstError first;

    // Blobs found present, and blobs downloaded, are held until the record is stored; a pull that
    // ends without one drops those holds (and the blobs, when nothing else uses them).
    struct Relied {
        const store::Store& store;
        std::mutex mu;
        std::vector<std::string> digests;
        bool recorded = false;
        // Called from the config thread and from the workers, hence the lock.
        void add(const std::string& d) {
            std::lock_guard lk(mu);
            digests.push_back(d);
        }
        // Runs on each way out of the pull after this point, early returns and exceptions
        // included. The threads are joined in an inner block, so none of them can still be adding
        // digests.
        ~Relied() {
            if (!recorded && !digests.empty()) store.collect(digests, true);
        }
    } relied{store, {}, {}};
    auto present_and_held = [&](const Resolved::Descriptor& d) {
        // Looks and holds in one call, so a blob found here cannot be lost between a check and a
        // later hold.
        if (!store.hold_blob(d.digest, d.size)) return false;
        relied.add(d.digest);
        return true;
    };

    auto config_thread = [&] {
        auto in = cancel.enter();
        if (present_and_held(m.config)) return;
        auto n = download_with(store, ref, m.config.digest, CONFIG_LIMIT, [](std::uint64_t) {}, cancel);
        if (!n) return first.offer(std::move(n).error());
        relied.add(m.config.digest);  // committed, so held: the hold ends with this pull
        // Comes after the blob was added to relied, so the hold is also dropped when the size is
        // wrong.
        if (*n != m.config.size)
            first.offer(Error::manifest(fmt::format("config {} is {} bytes, the manifest says {}", m.config.digest, *n,
                                                    m.config.size)));
    };
    auto worker = [&] {
        auto in = cancel.enter();
        for (;;) {
            const Resolved::Descriptor* layer;
            {
                std::lock_guard lk(queue_mu);
                if (queue.empty()) return;
                layer = queue.back();
                queue.pop_back();
            }
            // The layer just taken is left undone, which is harmless because the pull as a whole
            // is ending.
            if (cancel.is_cancelled() || first.set()) return;
            bool present = present_and_held(*layer);
            std::uint64_t bytes = layer->size;
            if (!present) {
                // A layer may not be longer than its manifest says: an endless body fails here.
                std::uint64_t limit = layer->size == UINT64_MAX ? UINT64_MAX : layer->size + 1;
                // The extra byte lets a layer of exact size reach its end: download_with() fails
                // as soon as the limit itself is reached. The largest value is kept as it is,
                // since adding 1 would wrap to 0.
                auto n = download_with(
                    store, ref, layer->digest, limit,
                    [&](std::uint64_t current) {
                        // Up to four workers call progress at the same time with no lock around
                        // it, so the function must cope with concurrent calls.
                        progress(Progress{Progress::Downloading{layer->digest, current, layer->size}});
                    },
                    cancel);
                if (!n) return first.offer(std::move(n).error());
                relied.add(layer->digest);
                bytes = *n;
            }
            progress(Progress{Progress::LayerDone{layer->digest, bytes, present}});
        }
    };

    {
        std::vector<std::thread> threads;
        try {
            threads.emplace_back(config_thread);
            // Fewer layers than four start fewer workers; an image without layers starts just the
            // config thread.
            for (std::size_t i = 0; i < std::min(m.layers.size(), MAX_WORKERS); ++i) threads.emplace_back(worker);
        } catch (const std::system_error& e) {
            // Threads already running must still be joined, so the failure is recorded instead of
            // returned; workers see it and stop before their next layer.
            first.offer(Error::from_io(util::Error{util::Kind::other, 0, fmt::format("cannot start a pull thread: {}", e.what())}));
        }
        for (auto& t : threads) t.join();
    }
    // Threads interrupted by a cancel may have left errors of their own, so the cancel is tested
    // first.
    if (cancel.is_cancelled()) return std::unexpected(Error::cancelled());
    // Read without its lock, which is fine once the threads have been joined.
    if (first.error) return std::unexpected(std::move(*first.error));

    auto config_bytes = store.read_config(m.config.digest);
    if (!config_bytes) return std::unexpected(Error::from_io(config_bytes.error()));
    auto cfg = util::json_reader::read(*config_bytes, util::json_reader::Shape::of(schema::IMAGE_CONFIG));
    if (!cfg) return std::unexpected(Error::manifest(cfg.error().text()));

    store::Image img;
    img.name = ref.short_name();
    img.digest = m.manifest_digest;
    img.index_digest = m.index_digest;
    img.config_digest = m.config.digest;
    for (const auto& l : m.layers) img.layers.push_back(store::Layer{l.digest, l.size, l.media_type});
    // The sum of the layer sizes from the manifest; the config blob is not included.
    img.size = total;
    img.platform = platform.to_string();
    img.created = schema::jr::text_of(*cfg, "created");
    img.pulled_at = now_seconds();
    // An image config without this object is accepted, and the run settings keep their defaults.
    if (auto it = cfg->find("config"); it != cfg->end() && it->is_object()) {
        img.config.env = schema::jr::texts_of(*it, "Env");
        img.config.entrypoint = schema::jr::texts_of(*it, "Entrypoint");
        img.config.cmd = schema::jr::texts_of(*it, "Cmd");
        img.config.working_dir = schema::jr::text_of(*it, "WorkingDir");
        img.config.user = schema::jr::text_of(*it, "User");
    }
    // Last chance to stop: once the record is stored, the pull counts as done even if a cancel
    // follows.
    if (cancel.is_cancelled()) return std::unexpected(Error::cancelled());
    auto put = store.put_image(img);
    if (!put) return std::unexpected(Error::from_io(put.error()));
    // Set only after the record is stored. From then on the destructor leaves the blobs alone; set
    // earlier, a failed put_image() would leave the holds in place.
    relied.recorded = true;
    return img;
}

}  // namespace zarv_image::registry
