// The engine object: boot, the state and its locks, saving and loading the container file, and
// the container-files server's view of the containers.
#include "daemon/engine/engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "daemon/engine/file_writer.hpp"
#include "diag/log.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::engine {

namespace fs = std::filesystem;

std::atomic<bool> SHUTTING_DOWN{false};

// ---- errors

std::string_view kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::NotFound: return "NotFound";
        case Error::Kind::Conflict: return "Conflict";
        case Error::Kind::BadRequest: return "BadRequest";
        case Error::Kind::Unauthorized: return "Unauthorized";
        case Error::Kind::Io: return "Io";
    }
    return "Io";
}

namespace {
// "not found" → "NotFound", as the structured form names kinds.
std::string camel(std::string_view words) {
    std::string out;
    bool up = true;
    for (char c : words) {
        if (c == ' ' || c == '_') {
            up = true;
            continue;
        }
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
    }
    return out;
}
}  // namespace

std::string io_debug(const util::Error& e) {
    std::string kind = camel(util::kind_name(e.kind));
    if (e.code != 0)
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", e.code, kind, util::debug_quote(e.message));
    if (e.message.empty()) return fmt::format("Kind({})", kind);
    return fmt::format("Custom {{ kind: {}, error: {} }}", kind, util::debug_quote(e.message));
}

std::string Error::debug() const {
    if (kind == Kind::Io) return fmt::format("Io({})", io_debug(io));
    return fmt::format("{}({})", kind_name(kind), util::debug_quote(message));
}

// ---- time

std::uint64_t to_ns(Clock::time_point t) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

Clock::time_point from_ns(std::uint64_t ns) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

namespace {

std::uint64_t unix_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Reads a whole file: nothing when it does not exist.
util::Result<std::optional<std::string>> read_if_exists(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return util::fail_errno(errno, path.string());
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail_errno(errno, path.string());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

// Moves a file that did not parse out of the way, so that no later save replaces the user's
// records: "<name>.bad-<unix seconds>" beside it.
void set_aside(const fs::path& path, std::string_view error) {
    fs::path aside = path;
    aside += fmt::format(".bad-{}", unix_now());
    std::error_code ec;
    fs::rename(path, aside, ec);
    diag::error("set aside an unreadable state file",
                {{"file", path.string()}, {"kept", ec ? std::string() : aside.string()}, {"error", std::string(error)}});
}


}  // namespace

// ---- boot

Engine::Engine(zarv_image::store::Store store, Options options)
    : store_(std::move(store)), options_(std::move(options)) {
    containers_path_ = store_.root / "containers.json";
}

Engine::~Engine() = default;

util::Result<std::shared_ptr<Engine>> Engine::boot(zarv_image::store::Store store) { return boot(std::move(store), {}); }

util::Result<std::shared_ptr<Engine>> Engine::boot(zarv_image::store::Store store, Options options) {
    fs::path root = store.root;
    // The state files hold containers' environment variables: the folder is the owner's alone.
    if (struct stat st{}; ::stat(root.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(root.c_str(), st.st_mode & 0700);
    std::shared_ptr<Engine> e(new Engine(std::move(store), std::move(options)));
    e->self_ = e;

    // Networks: a file that does not parse is set aside, never silently replaced.
    fs::path nets_path = root / "networks.json";
    auto nets_text = ZARV_TRY(read_if_exists(nets_path));
    std::vector<network::Network> saved_nets;
    if (nets_text) {
        auto decoded = network::decode(*nets_text);
        if (decoded) saved_nets = std::move(*decoded);
        else set_aside(nets_path, "networks.json does not parse");
    }
    auto v6 = util::env("ZARV_BRIDGE_IPV6");
    e->networks_ = network::boot_table(root, std::move(saved_nets), v6 && (*v6 == "1" || *v6 == "true"));

    ZARV_TRY(e->load_volumes());

    e->memory_ceiling_bytes = memory_ceiling();
    e->memory_.target = e->memory_ceiling_bytes.load();
    e->last_activity = unix_now();
    if (auto marker = stopped_marker()) {
        std::error_code ec;
        e->stopped = fs::exists(*marker, ec);
    }
    e->cpus = vm_cpus();

    ZARV_TRY(e->load());

    if (!e->options_.no_threads) {
        e->start_balloon();
        e->start_cpu_meter();
        e->start_sleeper();
        e->start_k8s_lb();
    }
    return e;
}

// ---- locks

Engine::Locked<State> Engine::lock() { return {std::unique_lock(state_mu_), &state_}; }
Engine::Locked<network::Networks> Engine::lock_networks() { return {std::unique_lock(networks_mu_), &networks_}; }
Engine::Locked<volumes::Volumes> Engine::lock_volumes() { return {std::unique_lock(volumes_mu_), &volumes_}; }
Engine::Locked<Memory> Engine::lock_memory() { return {std::unique_lock(memory_mu_), &memory_}; }
Engine::Locked<Events> Engine::lock_events() { return {std::unique_lock(events_mu_), &events_}; }

// ---- save and load

namespace {

std::optional<std::uint64_t> ns_of(const std::optional<Clock::time_point>& t) {
    return t ? std::optional(to_ns(*t)) : std::nullopt;
}

const health::Health* health_of(const Container& c, const State& st) {
    auto it = st.health.find(c.id);
    return it == st.health.end() ? nullptr : &it->second.health;
}

// A container's record but for its `Spec`, which the caller keeps by its shared pointer
// until the record is encoded. `unchanged` below compares the same members in place.
Saved snapshot(const Container& c, const State& st) {
    Saved r;
    r.id = c.id;
    r.name = c.name;
    r.layers = c.layers;
    r.created_ns = to_ns(c.created);
    r.status = c.status;
    r.started_ns = ns_of(c.started);
    r.finished_ns = ns_of(c.finished);
    r.exit_code = c.exit_code;
    r.oom_killed = c.oom_killed;
    r.vm_stopped = c.vm_stopped;
    r.stopped_by_user = c.stopped_by_user;
    r.restart_count = c.restart_count;
    if (const auto* h = health_of(c, st)) r.health = *h;
    return r;
}

// Whether `snapshot(c, st)` would equal `r` and the container still holds `spec`, without copying
// the container: most containers do not change between two saves. A `Spec` is never
// changed in place, and the record holds the one it was made of, so the same pointer is the
// same content (and no new one can take the old one's address).
bool unchanged(const Saved& r, const std::shared_ptr<const Spec>& spec, const Container& c, const State& st) {
    if (spec != c.spec.shared()) return false;
    const auto* h = health_of(c, st);
    if (h ? !(r.health && *r.health == *h) : r.health.has_value()) return false;
    return r.name == c.name && r.status == c.status && r.created_ns == to_ns(c.created) &&
           r.started_ns == ns_of(c.started) && r.finished_ns == ns_of(c.finished) && r.exit_code == c.exit_code &&
           r.oom_killed == c.oom_killed && r.vm_stopped == c.vm_stopped && r.stopped_by_user == c.stopped_by_user &&
           r.restart_count == c.restart_count && r.layers == c.layers;
}

}  // namespace

void Engine::save() {
    // The caller's change is in the table already: any snapshot taken after this ticket holds it.
    std::unique_lock g(save_mu_);
    const std::uint64_t mine = ++save_wanted_;
    while (save_done_ < mine) {
        if (save_writing_) {
            save_cv_.wait(g);
            continue;
        }
        // This caller writes for every change ticketed so far; those that come meanwhile wait for
        // the next snapshot, which one of them writes.
        save_writing_ = true;
        const std::uint64_t upto = save_wanted_;
        g.unlock();
        write_snapshot();
        g.lock();
        save_writing_ = false;
        save_done_ = upto;
        save_cv_.notify_all();
    }
}

void Engine::write_snapshot() {
    // The records keep the order of the last file, new containers at its end, so a change to one
    // container leaves the text before its record as it was. Only changed records are copied
    // under the state lock, and encoded after it.
    std::vector<std::size_t> changed;
    std::size_t first = saved_bytes_.empty() ? 0 : SIZE_MAX;  // the first record not as in the last file
    {
        auto st = lock();
        // The containers the last file holds, sorted; a buffer kept for the next save.
        auto& known = save_known_;
        known.clear();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < saved_text_.size(); ++i) {
            auto& entry = saved_text_[i];
            auto it = st->containers.find(entry.record.id);
            if (it == st->containers.end() || it->second.spec->auto_remove) {
                first = std::min(first, kept);
                continue;
            }
            known.push_back(&it->second);
            if (!unchanged(entry.record, entry.spec, it->second, *st)) {
                entry.record = snapshot(it->second, *st);
                entry.spec = it->second.spec.shared();
                entry.text.clear();
                changed.push_back(kept);
                first = std::min(first, kept);
            }
            if (kept != i) saved_text_[kept] = std::move(entry);
            ++kept;
        }
        saved_text_.resize(kept);
        std::ranges::sort(known);
        for (const auto& [id, c] : st->containers) {
            if (c.spec->auto_remove || std::ranges::binary_search(known, &c)) continue;
            first = std::min(first, saved_text_.size());
            changed.push_back(saved_text_.size());
            saved_text_.push_back({snapshot(c, *st), c.spec.shared(), {}, 0});
        }
    }
    // Nothing that the file holds changed.
    if (first == SIZE_MAX && saved_ok_) return;
    for (std::size_t i : changed) {
        // The record is whole only while it is encoded; kept, it holds its `Spec` by the pointer.
        auto& entry = saved_text_[i];
        entry.record.spec = *entry.spec;
        encode_saved_record(entry.text, entry.record);
        entry.record.spec = {};
    }
    if (first != SIZE_MAX) {
        // The same bytes as encode_saved of the records.
        if (first == 0) saved_bytes_.assign(1, '[');
        else saved_bytes_.resize(saved_text_[first - 1].at + saved_text_[first - 1].text.size());
        for (std::size_t i = first; i < saved_text_.size(); ++i) {
            if (i) saved_bytes_ += ',';
            saved_text_[i].at = saved_bytes_.size();
            saved_bytes_ += saved_text_[i].text;
        }
        saved_bytes_ += ']';
    }
    fs::path tmp = containers_path_;
    tmp.replace_extension("json.tmp");
    // The file holds environment variables: 0600, in a folder only we may enter.
    auto w = replace_file(containers_path_, tmp, saved_bytes_, save_scratch_);
    saved_ok_ = w.has_value();
    if (!w) diag::error("saving containers failed", {{"error", w.error().text()}});
}

util::Result<void> Engine::load_volumes() {
    fs::path path = store_.root / "volumes.json";
    volumes_.path = path;
    auto text = ZARV_TRY(read_if_exists(path));
    if (!text) return {};
    auto decoded = volumes::decode(*text);
    if (decoded) volumes_.list = std::move(*decoded);
    else set_aside(path, decoded.error().text());
    // A removal notes "name@created" in "volumes.pending" before the volume leaves the table: the
    // very volume still listed means that the daemon ended between the two writes, and the
    // removal is finished here. A volume made again under the name since is a newer one.
    std::size_t before = volumes_.list.size();
    for (const auto& entry : pending_volume_removals()) {
        auto at = entry.find('@');
        if (at == std::string::npos) continue;
        std::erase_if(volumes_.list, [&](const volumes::Volume& v) {
            return v.name == std::string_view(entry).substr(0, at) && std::to_string(v.created_ns) == entry.substr(at + 1);
        });
    }
    if (volumes_.list.size() != before) volumes_.save();
    return {};
}

util::Result<void> Engine::load() {
    auto text = ZARV_TRY(read_if_exists(containers_path_));
    std::vector<Saved> records;
    bool unreadable = false;
    if (text) {
        auto decoded = decode_saved(*text);
        if (decoded) {
            records = std::move(*decoded);
        } else {
            diag::error("ignoring unreadable container records",
                        {{"file", containers_path_.string()}, {"error", decoded.error().text()}});
            set_aside(containers_path_, decoded.error().text());
            unreadable = true;
        }
    }
    auto now = Clock::now();
    std::vector<std::string> candidates;
    {
        auto st = lock();
        for (auto& r : records) {
            Container c;
            bool was_running = r.status == Status::Running;
            c.spec = SharedSpec(std::move(r.spec));
            c.id = r.id;
            c.name = std::move(r.name);
            c.layers = std::move(r.layers);
            c.created = from_ns(r.created_ns);
            c.status = was_running ? Status::Exited : r.status;
            if (r.started_ns) c.started = from_ns(*r.started_ns);
            if (was_running) c.finished = now;
            else if (r.finished_ns) c.finished = from_ns(*r.finished_ns);
            c.exit_code = was_running ? 255 : r.exit_code;
            c.oom_killed = was_running ? false : r.oom_killed;
            c.vm_stopped = was_running ? true : r.vm_stopped;
            c.stopped_by_user = r.stopped_by_user;
            c.restart_count = r.restart_count;
            c.log = make_log(c.id, c.spec->log_config);
            if (r.health) {
                HealthRun run;
                run.health = std::move(*r.health);
                if (was_running) run.health.status = "unhealthy";
                st->health[c.id] = std::move(run);
            }
            const auto& pol = c.spec->restart.name;
            if (!c.spec->auto_remove && (pol == "always" || (pol == "unless-stopped" && !c.stopped_by_user)))
                candidates.push_back(c.id);
            st->containers[c.id] = std::move(c);
        }
        // Log folders of containers no record names go; not after a file that did not parse,
        // whose containers may still own theirs.
        if (!unreadable) {
            std::error_code ec;
            fs::directory_iterator it(store_.root / "containers", ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::string name = it->path().filename().string();
                if (util::valid_utf8(name) && st->containers.contains(name)) continue;
                std::error_code rm;
                fs::remove_all(it->path(), rm);
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
            auto late = [&](const std::string& id) {
                auto c = st->containers.find(id);
                return c == st->containers.end() || c->second.spec->network_mode.starts_with("container:") ||
                       !c->second.spec->links.empty();
            };
            return !late(a) && late(b);
        });
    }
    if (candidates.empty()) return {};
    // The daemon serves even when its containers cannot come back: a stopped engine or a VM
    // that does not boot skips the restarts with a warning.
    auto link = vm();
    if (!link) {
        diag::warn("containers not restarted: the VM is not available", {{"error", link.error().text()}});
        return {};
    }
    for (const auto& id : candidates) {
        auto started = start_inner(id, StartBy::Policy);
        if (!started)
            diag::warn("container did not restart", {{"id", id.substr(0, 12)}, {"error", started.error().debug()}});
    }
    return {};
}

std::shared_ptr<logfile::Log> Engine::make_log(const std::string& id, const logfile::LogConfig& config) {
    return logfile::Log::make(store_.root, id, config);
}

void Engine::flush_logs() {
    std::vector<std::shared_ptr<logfile::Log>> logs;
    {
        auto st = lock();
        for (const auto& [id, c] : st->containers)
            if (c.log) logs.push_back(c.log);
    }
    for (const auto& l : logs) {
        std::lock_guard g(l->mu);
        l->flush();
    }
}

// ---- the container-files server's view

namespace {

class Files : public nfs::FileSource {
public:
    explicit Files(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

    std::vector<nfs::Container> containers() override {
        std::vector<nfs::Container> out;
        auto st = engine_->lock();
        for (const auto& [id, c] : st->containers) out.push_back({id, c.name, c.status == Status::Running});
        return out;
    }
    util::Result<nfs::Container> resolve(std::string_view text) override {
        auto st = engine_->lock();
        auto id = engine::resolve(*st, text);
        if (!id) return util::fail(util::Kind::not_found, id.error().text());
        const auto& c = st->containers.at(*id);
        return nfs::Container{*id, c.name, c.status == Status::Running};
    }
    util::Result<vmlink::FileInfo> stat(std::string_view id, std::string_view path) override {
        auto r = engine_->fs_stat(id, path);
        if (!r) return util::fail(as_io(r.error()));
        return *r;
    }
    util::Result<std::vector<vmlink::FileInfo>> list(std::string_view id, std::string_view path) override {
        auto link = ZARV_TRY(engine_->vm());
        zarv_proto::FsListRequest m;
        m.id = id;
        m.path = path;
        auto r = ZARV_TRY(vmlink::expect<vmlink::Reply::FsList>(link->request(zarv_proto::Msg{m})));
        return std::move(r.entries);
    }
    util::Result<std::string> read(std::string_view id, std::string_view path, std::uint64_t offset,
                                   std::uint32_t count) override {
        auto link = ZARV_TRY(engine_->vm());
        zarv_proto::FsRead m;
        m.id = id;
        m.path = path;
        m.offset = offset;
        m.len = count;
        auto r = ZARV_TRY(vmlink::expect<vmlink::Reply::FsData>(link->request(zarv_proto::Msg{m})));
        return std::move(r.bytes);
    }

private:
    static util::Error as_io(const Error& e) {
        if (e.kind == Error::Kind::Io) return e.io;
        return util::Error{e.kind == Error::Kind::NotFound ? util::Kind::not_found : util::Kind::other, 0, e.message};
    }
    std::shared_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<nfs::FileSource> Engine::files(std::shared_ptr<Engine> engine) {
    return std::make_shared<Files>(std::move(engine));
}

Result<vmlink::FileInfo> Engine::fs_stat(std::string_view id, std::string_view path) {
    auto link = vm();
    if (!link) return fail(link.error());
    zarv_proto::FsStatRequest m;
    m.id = id;
    m.path = path;
    auto r = vmlink::expect<vmlink::Reply::FsStat>((*link)->request(zarv_proto::Msg{m}));
    if (!r) return fail(r.error());
    return r->info;
}

}  // namespace zarv::daemon::engine
