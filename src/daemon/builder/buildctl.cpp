// One buildctl build in the builder: its command line, the relay of its progress, the loading
// of the image it writes, and its interruption when the client goes away.
#include <poll.h>
#include <sys/socket.h>

#include <deque>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "daemon/builder/builder.hpp"
#include "image/archive.hpp"
#include "util/channel.hpp"
#include "util/hangup.hpp"
#include "util/text.hpp"

namespace zarv::daemon::builder {

namespace {

constexpr std::size_t RECENT = 40;
constexpr std::size_t LOADER_ROOM = 64;

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}

// Takes the build's entries out of the list; whether a cancel request had marked one.
bool unregister(const std::string& work) {
    std::lock_guard hold(CANCELLABLE.mu);
    bool cancelled = false;
    for (const auto& e : CANCELLABLE.entries) cancelled |= e.pattern == work && e.cancelled;
    std::erase_if(CANCELLABLE.entries, [&](const Cancellable& e) { return e.pattern == work; });
    return cancelled;
}

}  // namespace

std::vector<std::string> buildctl_args(const Options& o, std::string_view work) {
    std::vector<std::string> a{"buildctl", "build", "--progress", "plain", "--frontend", "dockerfile.v0"};
    auto opt = [&](std::string v) {
        a.emplace_back("--opt");
        a.push_back(std::move(v));
    };
    std::size_t slash = o.dockerfile.rfind('/');
    std::string file = slash == std::string::npos ? o.dockerfile : o.dockerfile.substr(slash + 1);
    std::string folder = slash == std::string::npos ? "" : o.dockerfile.substr(0, slash);
    if (o.remote) {
        opt(fmt::format("context={}", *o.remote));
        opt(fmt::format("filename={}", o.dockerfile));
    } else {
        opt(fmt::format("filename={}", file));
    }
    if (!o.target.empty()) opt(fmt::format("target={}", o.target));
    for (const auto& [k, v] : o.build_args) opt(fmt::format("build-arg:{}={}", k, v));
    for (const auto& [k, v] : o.labels) opt(fmt::format("label:{}={}", k, v));
    if (o.pull) opt("image-resolve-mode=pull");
    if (!o.platform.empty()) opt(fmt::format("platform={}", o.platform));
    if (!o.network_mode.empty()) opt(fmt::format("force-network-mode={}", o.network_mode));
    if (!o.extra_hosts.empty()) opt(fmt::format("add-hosts={}", join(o.extra_hosts, ",")));
    if (o.shm_size != 0) opt(fmt::format("shm-size={}", o.shm_size));
    if (!o.ulimits.empty()) opt(fmt::format("ulimit={}", join(o.ulimits, ",")));
    if (!o.remote) {
        a.emplace_back("--local");
        a.push_back(fmt::format("context={}/context", work));
        a.emplace_back("--local");
        a.push_back(folder.empty() ? fmt::format("dockerfile={}/context", work)
                                   : fmt::format("dockerfile={}/context/{}", work, folder));
    }
    if (o.network_mode == "host") {
        a.emplace_back("--allow");
        a.emplace_back("network.host");
    }
    if (o.no_cache) a.emplace_back("--no-cache");
    for (const auto& ref : o.cache_from) {
        a.emplace_back("--import-cache");
        a.push_back(fmt::format("type=registry,ref={}", ref));
    }
    a.emplace_back("--output");
    a.push_back(o.tags.empty() ? std::string("type=docker,dest=-")
                               : fmt::format("type=docker,\"name={}\",dest=-", join(o.tags, ",")));
    return a;
}

std::string buildctl_error(const std::vector<std::string>& recent, std::int64_t code) {
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
        if (it->starts_with("error: ") || it->starts_with("ERROR: ")) return it->substr(7);
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
        if (!util::trim(*it).empty()) return *it;
    return fmt::format("buildctl exited with code {}", code);
}

namespace {

using Images = std::vector<zarv_image::store::Image>;

// Loads the docker archive that BuildKit writes to its standard output into the image store,
// on a thread of its own, from the chunks handed to it.
class Loader {
public:
    Loader() = default;
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    ~Loader() { finish(); }

    // Starts the thread; the reason when none can be made.
    std::optional<std::string> start(const zarv_image::store::Store& store) {
        try {
            thread_ = std::thread([this, &store] { run(store); });
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }
    // False once the loader takes no more.
    bool send(std::string chunk) { return chunks_->send(std::move(chunk)); }
    // Ends the input and waits for the loader.
    void finish() {
        chunks_->close();
        if (thread_.joinable()) thread_.join();
    }
    // What the loader made of the archive, after `finish`.
    util::Result<Images> result() {
        if (fault_) return util::fail(util::Kind::other, "loading the built image into Zarv: the image loader panicked");
        if (!loaded_ || !*loaded_)
            return util::fail(util::Kind::other, fmt::format("loading the built image into Zarv: {}",
                                                             loaded_ ? loaded_->error().message : "no result"));
        if ((*loaded_)->empty()) return util::fail(util::Kind::other, "BuildKit sent no image");
        return std::move(**loaded_);
    }

private:
    void run(const zarv_image::store::Store& store) {
        std::string current;
        std::size_t pos = 0;
        auto read = [&](std::span<char> buf) -> util::Result<std::size_t> {
            while (pos >= current.size()) {
                auto next = chunks_->recv();
                if (!next) return 0;
                current = std::move(*next);
                pos = 0;
            }
            std::size_t n = std::min(buf.size(), current.size() - pos);
            std::copy_n(current.data() + pos, n, buf.data());
            pos += n;
            return n;
        };
        try {
            loaded_ = zarv_image::archive::load(read, store);
        } catch (...) {
            fault_ = true;
        }
        // Whatever the loader did not take is of no use any more.
        chunks_->close();
    }

    std::shared_ptr<util::Channel<std::string>> chunks_ = std::make_shared<util::Channel<std::string>>(LOADER_ROOM);
    std::optional<util::Result<Images>> loaded_;
    bool fault_ = false;
    std::thread thread_;
};

// The last lines of BuildKit's progress, kept for the error of a failed build.
class Recent {
public:
    void add(std::string line) {
        lines_.push_back(std::move(line));
        if (lines_.size() > RECENT) lines_.pop_front();
    }
    std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }

private:
    std::deque<std::string> lines_;
};

// Relays the build's output until it ends: standard output to the loader, standard error as
// progress lines to the client. A client that goes away interrupts the build; result whether it did.
bool relay(engine::Engine& engine, const std::string& id, const std::string& work, const Options& options, Out& out,
           int conn_dup, engine::ChunkQueue& output, Loader& loader, Recent& recent) {
    std::string pending;
    bool cancelled = false, sending = true;
    for (;;) {
        auto chunk = output.recv_for(std::chrono::seconds(1));
        if (!chunk && output.closed()) {
            // The last chunks may have come between the wait's end and the close.
            chunk = output.try_recv();
            if (!chunk) break;
        }
        if (chunk) {
            if (chunk->first == zarv_proto::Stream::Stdout) {
                if (sending && !loader.send(std::move(chunk->second))) sending = false;
            } else {
                pending += chunk->second;
                std::size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    std::string line = util::lossy_utf8(std::string_view(pending).substr(0, nl + 1));
                    pending.erase(0, nl + 1);
                    if (!options.quiet) out.stream(line);
                    recent.add(std::string(util::trim_end(line)));
                }
            }
        }
        if (!cancelled && (out.gone || util::peer_gone(conn_dup))) {
            out.gone = true;
            (void)engine.exec_capture(id, {"pkill", "-INT", "-f", work});
            cancelled = true;
        }
    }
    if (!pending.empty()) {
        std::string line = util::lossy_utf8(pending);
        if (!options.quiet) out.stream(line + "\n");
        recent.add(line);
    }
    return cancelled;
}

}  // namespace

util::Result<std::vector<zarv_image::store::Image>> buildctl(
    engine::Engine& engine, const std::string& id, const std::string& work, const Options& options,
    const std::vector<std::string>& env, Out& out, int conn_dup) {
    auto args = buildctl_args(options, work);
    if (!options.build_id.empty()) {
        std::lock_guard hold(CANCELLABLE.mu);
        CANCELLABLE.entries.push_back({options.build_id, id, work, false});
    }
    auto exec = engine.exec_create(id, internal_exec(args, false, env));
    if (!exec) {
        unregister(work);
        return util::fail(util::Kind::other, exec.error().debug());
    }
    auto started = engine.exec_start(*exec);
    if (!started) {
        engine.forget_exec(*exec);
        unregister(work);
        return util::fail(util::Kind::other, started.error().debug());
    }

    Loader loader;
    if (auto why = loader.start(engine.store())) {
        // No thread for the loader: this build fails, the daemon goes on.
        (void)engine.exec_capture(id, {"pkill", "-INT", "-f", work});
        while (started->output->recv()) {
        }
        engine.forget_exec(*exec);
        unregister(work);
        return util::fail(util::Kind::other, fmt::format("loading the built image into Zarv: no loader thread ({})", *why));
    }
    Recent recent;
    bool cancelled = relay(engine, id, work, options, out, conn_dup, *started->output, loader, recent);
    loader.finish();

    std::int64_t code = -1;
    if (auto c = engine.with_exec(*exec, [](engine::Exec& e) { return e.exit_code; }); c && *c) code = **c;
    engine.forget_exec(*exec);
    // A cancel request that came once BuildKit had finished changes nothing.
    if (unregister(work) && code != 0) cancelled = true;

    if (cancelled) return util::fail(util::Kind::interrupted, "build cancelled");
    if (code != 0) return util::fail(util::Kind::other, buildctl_error(recent.lines(), code));
    return loader.result();
}

}  // namespace zarv::daemon::builder
