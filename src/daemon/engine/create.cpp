// Container create and rename: the image's layers made present in the guest under the create
// lock, then the id, the name and the record under the state lock.
#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/containers.hpp"
#include "diag/log.hpp"

namespace zarv::daemon::engine {

namespace {

namespace zp = zarv_proto;

// The length 34 is repeated in the arithmetic of generated_name, for this list and the next;
// change them together.
constexpr std::array<std::string_view, 34> ADJECTIVES = {
    "agile",  "bold",   "brave", "bright", "calm",   "clever", "cosmic",   "crisp", "daring",
    "eager",  "fast",   "fearless", "gentle", "happy", "jolly", "keen",   "kind",  "lively",
    "lucid",  "mighty", "nimble", "noble",  "quick", "quiet",  "rapid",   "serene", "sharp",
    "snappy", "steady", "swift",  "tidy",   "vivid", "wise",   "zesty",
};
constexpr std::array<std::string_view, 34> SURNAMES = {
    "austin",   "babbage", "banach",  "bardeen", "bell",    "bohr",     "boole",  "carson", "curie",
    "darwin",   "dirac",   "euler",   "faraday", "fermi",   "galois",   "gauss",  "hopper", "hubble",
    "kepler",   "knuth",   "lamarr",  "lovelace", "maxwell", "meitner", "newton", "noether", "pascal",
    "planck",   "ritchie", "shannon", "tesla",   "thompson", "turing",  "wozniak",
};

std::string invalid_name(std::string_view name) {
    return fmt::format("Invalid container name ({}), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed", name);
}

// The name without its leading slashes, or the bad-request error.
Result<std::string> checked_name(std::string_view given) {
    while (!given.empty() && given.front() == '/') given.remove_prefix(1);
    // A name of slashes alone is empty by now and is refused too.
    if (given.empty() || !valid_container_name(given)) return fail(Error::bad_request(invalid_name(given)));
    return std::string(given);
}

// Reads the whole table, so the caller holds the state lock. except_id leaves one container out,
// which lets a rename pass over the container being renamed.
bool name_taken(const State& st, std::string_view name, std::string_view except_id = {}) {
    for (const auto& [id, c] : st.containers)
        if (c.name == name && id != except_id) return true;
    return false;
}

// A generated name nobody has; nothing once all are in use (the caller fails then, rather than
// drawing for ever under the state lock).
std::optional<std::string> generated_name(const State& st) {
    for (int tries = 0; tries < 4096; ++tries) {
        auto n = static_cast<std::uint32_t>(std::strtoul(random_hex(4).c_str(), nullptr, 16));
        // The remainder picks the first word and the quotient the second: n = 100 gives 32 and 2,
        // "wise_banach".
        auto name = fmt::format("{}_{}", ADJECTIVES[n % 34], SURNAMES[(n / 34) % 34]);
        if (!name_taken(st, name)) return name;
    }
    // Random draws can keep missing the last free names, so all 1156 pairs are tried in order
    // before giving up.
    for (auto a : ADJECTIVES)
        for (auto s : SURNAMES)
            if (auto name = fmt::format("{}_{}", a, s); !name_taken(st, name)) return name;
    return std::nullopt;
}

// Waits for the reply to a layer request: the awaited kind, or the creation's error.
template <class R>
Result<R> layer_reply(vmlink::VmLink::Pending& pending) {
    auto reply = pending.wait();
    if (!reply) return fail(Error(reply.error()));
    auto r = vmlink::expect<R>(std::move(reply));
    if (!r) return fail(Error(r.error()));
    return *r;
}

}  // namespace

bool valid_container_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Punctuation is refused only in first place: "web.1" passes, ".web" does not. Letters
        // outside ASCII are refused anywhere.
        if (!alnum && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
    }
    return true;
}

// Options count only when they match in full: "no-new-privileges=false" or a seccomp profile sets
// no bit here.
std::uint32_t security_flags(const Spec& spec) {
    std::uint32_t f = 0;
    for (const auto& o : spec.security_opt) {
        if (o == "seccomp=unconfined" || o == "seccomp:unconfined") f |= zp::run_flag::seccomp_unconfined;
        if (o == "no-new-privileges" || o == "no-new-privileges:true" || o == "no-new-privileges=true")
            f |= zp::run_flag::no_new_privileges;
    }
    if (spec.readonly_rootfs) f |= zp::run_flag::readonly_rootfs;
    return f;
}

std::vector<std::string> merge_env(std::vector<std::string> base, const std::vector<std::string>& extra) {
    for (const auto& e : extra) {
        // An entry without "=" is its own key, as find then gives npos. With base A=1, B=2, A=3
        // and extra A=4 the result is B=2, A=4: the new entry moves to the end.
        std::string_view key = std::string_view(e).substr(0, e.find('='));
        std::erase_if(base, [&](const std::string& b) { return std::string_view(b).substr(0, b.find('=')) == key; });
        base.push_back(e);
    }
    return base;
}

void offer(std::vector<ChunkSender>& outputs, zp::Stream stream, std::string_view bytes) {
    // The test does the sending itself; erase_if applies it once to each channel, so none gets the
    // chunk twice.
    std::erase_if(outputs, [&](const ChunkSender& s) {
        if (s->try_send(Chunk{stream, std::string(bytes)})) return false;
        s->close();
        return true;
    });
}

void end_outputs(std::vector<ChunkSender>& outputs) {
    for (auto& s : outputs) s->close();
    outputs.clear();
}

void close_monitor(HealthRun& run) {
    // A repeated call changes nothing, so the generation rises once for each monitor stopped.
    if (!run.running) return;
    run.running = false;
    ++run.generation;
    run.health.status = "unhealthy";
}

// Whether the guest holds the layer: known from an earlier answer, else asked.
static Result<bool> guest_holds(vmlink::VmLink& link, const std::string& digest) {
    if (link.holds_layer(digest)) return true;
    vmlink::VmLink::Pending pending;
    {
        // The writer lives only in this block and is given up before the wait, so that other
        // requests need not wait for this reply.
        auto w = link.writer();
        auto p = w.request(zp::LayerQuery{.digest = digest});
        if (!p) return fail(Error(p.error()));
        pending = std::move(*p);
    }
    auto status = layer_reply<vmlink::Reply::LayerStatus>(pending);
    if (!status) return fail(status.error());
    // Only presence is remembered; a layer that was missing may be uploaded later and has to be
    // asked for again.
    if (status->present) link.note_layer(digest);
    return status->present;
}

// One layer made present in the guest: a query, and an upload when the guest lacks it. Uploads
// go one at a time under the create lock, so that no layer is sent twice; creates whose layers
// the guest holds do not wait for them.
static Result<void> ensure_layer(Engine& engine, const zarv_image::store::Store& store,
                                 const zarv_image::store::Layer& layer, std::mutex& upload_mu) {
    auto link = engine.vm();
    if (!link) return fail(Error(link.error()));
    {
        auto held = guest_holds(**link, layer.digest);
        if (!held) return fail(held.error());
        if (*held) return {};
    }
    std::lock_guard upload(upload_mu);
    {
        // Asked again because another create may have uploaded this layer while this one waited
        // for the lock.
        auto held = guest_holds(**link, layer.digest);
        if (!held) return fail(held.error());
        if (*held) return {};
    }
    auto path = store.blob_path(layer.digest);
    if (!path) return fail(Error(path.error()));
    struct stat sb {};
    if (::stat(path->c_str(), &sb) != 0) return fail(Error(util::sys_error(errno, path->string())));
    auto size = static_cast<std::uint64_t>(sb.st_size);

    vmlink::VmLink::Pending pending;
    std::optional<util::Error> failure;
    {
        // One writer is kept from the announcement to the last byte. The layer follows as raw
        // bytes, so a frame from another sender in between would be counted as part of it.
        auto w = (*link)->writer();
        auto p = w.request(zp::LayerBegin{.digest = layer.digest, .media_type = layer.media_type, .size = size});
        if (!p) return fail(Error(p.error()));
        pending = std::move(*p);
        auto& buf = w.copy_buffer();
        std::uint64_t left = size;
        util::UniqueFd f(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
        // The size is already announced, so a failed open cannot simply return; it goes through
        // the zero filling below like a failed read.
        if (!f) failure = util::sys_error(errno, path->string());
        while (!failure && left > 0) {
            // Never more than the announced size is read, even if the file has grown since the
            // stat.
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            auto n = util::read_some(f.get(), std::span<char>(buf.data(), want));
            if (!n) {
                failure = n.error();
                break;
            }
            if (*n == 0) {
                failure = util::Error{util::Kind::unexpected_eof, 0, "layer blob shrank while sending"};
                break;
            }
            // A failed write means the link itself is broken, and no filling could bring it back
            // in step.
            if (auto r = w.write_raw(std::string_view(buf.data(), *n)); !r) return fail(Error(r.error()));
            left -= *n;
        }
        if (failure) {
            // The guest still counts on the announced bytes: zeros make up the rest, so the
            // digest fails there and the link stays in step for the frames that follow.
            std::fill(buf.begin(), buf.end(), '\0');
            // If 10 bytes were announced and reading stopped after 6, left is 4 and four zeros go
            // out. Should that write fail as well, the read error is still the one reported, being
            // the cause.
            while (left > 0) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
                if (auto r = w.write_raw(std::string_view(buf.data(), n)); !r) return fail(Error(*failure));
                left -= n;
            }
        }
    }
    // The reply is awaited even after a local failure, and only then is the local error returned
    // in preference to the guest's.
    auto stored = layer_reply<vmlink::Reply::LayerStored>(pending);
    if (failure) return fail(Error(*failure));
    if (!stored) return fail(stored.error());
    (*link)->note_layer(layer.digest);
    return {};
}

// Layers come first, outside the state lock, since an upload can take long. The name test and the
// insertion share one hold of that lock, so two creates cannot both take a name. A create refused
// for its name leaves its layers in the guest.
Result<std::string> Engine::create(std::optional<std::string> name, Spec spec, const zarv_image::store::Image& image) {
    for (const auto& layer : image.layers)
        if (auto r = ensure_layer(*this, store_, layer, create_mu_); !r) return fail(r.error());
    std::string id = random_hex(32);
    // Read now because spec is moved from before the value is needed.
    bool auto_remove = spec.auto_remove;
    {
        auto st = lock();
        std::string chosen;
        if (!name || name->empty()) {
            auto g = generated_name(*st);
            if (!g) return fail(Error::conflict("every generated container name is in use; give the container a name"));
            chosen = *g;
        } else {
            auto checked = checked_name(*name);
            if (!checked) return fail(checked.error());
            chosen = *checked;
            if (name_taken(*st, chosen))
                return fail(Error::conflict(fmt::format(
                    "Conflict. The container name \"/{}\" is already in use. You have to remove (or rename) that "
                    "container to be able to reuse that name.",
                    chosen)));
        }
        Container c;
        // Must come before the next line, which moves the spec and its log settings away.
        c.log = make_log(id, spec.log_config);
        c.spec = SharedSpec(std::move(spec));
        c.id = id;
        c.name = chosen;
        // The record lists layers in the reverse of the image's order: an image of A, B, C is
        // stored as C, B, A.
        for (auto it = image.layers.rbegin(); it != image.layers.rend(); ++it) c.layers.push_back(it->digest);
        c.created = Clock::now();
        st->containers.emplace(id, std::move(c));
    }
    // An auto-remove container does not cause a save. Saving and the event both come after the
    // state lock is released.
    if (!auto_remove) save();
    emit_container("create", id);
    return id;
}

Result<void> Engine::rename(std::string_view reference, std::string_view new_name) {
    auto checked = checked_name(new_name);
    if (!checked) return fail(checked.error());
    std::string id;
    {
        auto st = lock();
        auto r = engine::resolve(*st, reference);
        if (!r) return fail(r.error());
        id = *r;
        // The container's own id is left out, so that renaming it to its present name reaches the
        // later test and gets that message instead.
        if (name_taken(*st, *checked, id))
            return fail(Error::conflict(
                fmt::format("Conflict. The container name \"/{}\" is already in use by another container.", *checked)));
        auto& c = st->containers.at(id);
        if (c.name == *checked) return fail(Error::conflict("Renaming a container with the same name as its current name"));
        c.name = *checked;
    }
    save();
    emit_container("rename", id);
    return {};
}

}  // namespace zarv::daemon::engine
