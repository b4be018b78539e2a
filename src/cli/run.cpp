// "zarv raw run": one container in a private guest, without the daemon.
#include "base/paths.hpp"
#include "cli/run.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "image/cancel.hpp"
#include "image/reference.hpp"
#include "image/registry.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/thread.hpp"

namespace zarv::run {

namespace proto = zarv_proto;
namespace store = zarv_image::store;
using util::Kind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view usage =
    "usage: zarv raw run [--rm] [-e KEY=VALUE]... [-u USER] [-w DIR] [--timings] IMAGE [COMMAND [ARG...]]\n\n"
    "Containers get their own network namespace with only loopback for now\n"
    "(like docker run --network none); bridged networking comes next.";

// user and workdir are optional so that run can tell "not given" from a given value: when unset,
// the image's own setting is used.
struct Options {
    bool rm = false;
    std::vector<std::string> env;
    std::optional<std::string> user, workdir;
    bool timings = false;
    std::string image;
    std::vector<std::string> command;
};

// Puts the whole usage text under the message. --help comes through here too, with an empty
// message, and so reaches the caller as an invalid_input error.
std::unexpected<util::Error> usage_error(std::string_view message) {
    return util::fail(Kind::invalid_input, fmt::format("{}\n\n{}", message, usage));
}

// Options end at the first word without a leading dash; that word is the image, and everything
// after it belongs to the container, dashes included. "--rm alpine ls -l" gives rm, image "alpine"
// and command {"ls", "-l"}.
util::Result<Options> parse(std::span<const std::string> args) {
    Options o;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--rm") {
            o.rm = true;
        } else if (a == "--timings") {
            o.timings = true;
        } else if (a == "-e" || a == "--env" || a == "-u" || a == "--user" || a == "-w" || a == "--workdir" ||
                   a == "--network" || a == "--net") {
            if (i + 1 >= args.size()) return usage_error(fmt::format("{} needs a value", a));
            // The next word is taken as the value whatever it looks like, and the index moves past
            // it so that it is not read again as an option. "-e --rm" adds "--rm" to the
            // environment and leaves rm off.
            const std::string& v = args[++i];
            // -e adds up over repeats, while the last -u or -w wins. --network is only checked,
            // since "none" is what a container gets anyway.
            if (a == "-e" || a == "--env") o.env.push_back(v);
            else if (a == "-u" || a == "--user") o.user = v;
            else if (a == "-w" || a == "--workdir") o.workdir = v;
            else if (v != "none") return usage_error(fmt::format("--network {} is not supported yet; only none", v));
        } else if (a == "-h" || a == "--help") {
            return usage_error("");
        } else if (a.starts_with("-")) {
            return usage_error(fmt::format("unknown option {}", a));
        } else {
            break;
        }
    }
    // Reached with i at the end when there were only options; an empty word counts as no image as
    // well.
    if (i >= args.size() || args[i].empty()) return usage_error("no image given");
    o.image = args[i];
    o.command.assign(args.begin() + std::ptrdiff_t(i) + 1, args.end());
    return o;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms_ns(std::uint64_t ns) { return double(ns) / 1e6; }

// Ctrl-C and SIGTERM end a run the way it ends by itself: the container is killed, its exit
// arrives, the guest is shut down and what it made on the host goes with it. The two signals are
// blocked before any thread exists, so that every thread (and the guest's launcher) inherits the
// block and only this one takes them. A second signal cuts the link, for a guest that no longer
// answers. The guest link keeps one writer at a time: this thread writes only between `running`
// and `stopped`, while the main thread only reads.
class Interrupts {
public:
    static Interrupts& get() {
        static Interrupts* it = new Interrupts;  // the signal thread may outlive any scope
        return *it;
    }
    util::Result<void> start() {
        // sigwait needs its signals blocked. One that arrives after the block but before the
        // thread runs stays pending and is taken by its first sigwait, so none is lost in between.
        sigset_t set = signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        return util::spawn_detached("zarv-signals", [this] { loop(); });
    }
    // The signal that ended the run, or 0.
    int signal() const { return signal_.load(); }
    const zarv_image::cancel::Cancel& cancel() const { return cancel_; }

    // From now until `stopped`, a signal kills the container `id` through `link`.
    void running(int link, const std::string& id) {
        std::lock_guard lk(mu_);
        link_ = link;
        id_ = id;
        // A signal that came before the link was known found link_ at -1 and sent nothing. It is
        // made up for here, or the container would run on despite the Ctrl-C.
        if (signal_.load()) kill_locked();
    }
    // Returns once this thread no longer writes to the link.
    void stopped() {
        // Taking the mutex waits for a kill frame that is half written; after that, link_ at -1
        // keeps later signals off the descriptor.
        std::lock_guard lk(mu_);
        link_ = -1;
    }

private:
    static sigset_t signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }
    // The caller holds mu_. A failed write is dropped, because the main thread reads from the same
    // link and meets the failure there.
    void kill_locked() {
        std::string frame;
        if (proto::Msg(proto::Kill{.id = id_, .signal = SIGKILL}).encode(frame)) (void)util::write_all(link_, frame);
    }
    void loop() {
        sigset_t set = signals();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            int none = 0;
            // Only the change from 0 succeeds, so the first signal is kept for good: SIGINT
            // followed by SIGTERM still ends the run with 130. Later signals get first == false.
            bool first = signal_.compare_exchange_strong(none, sig);
            cancel_.cancel();  // a pull under way ends
            std::lock_guard lk(mu_);
            // No container is running, so there is nothing to kill; the main thread checks
            // signal() between its own steps.
            if (link_ < 0) continue;
            if (first) kill_locked();
            else ::shutdown(link_, SHUT_RDWR);
        }
    }

    std::atomic<int> signal_{0};
    zarv_image::cancel::Cancel cancel_;
    std::mutex mu_;  // link_ and id_, and this thread's writes
    int link_ = -1;
    std::string id_;
};

// The exit status of a run ended by a signal, as a shell shows it.
[[noreturn]] void end_interrupted(int sig) { std::_Exit(128 + sig); }

// Looks the image up under its short name and goes to the registry only when the store answers
// that it has none. A failing lookup is returned as an error and does not start a pull.
util::Result<store::Image> find_or_pull(const store::Store& st, const std::string& text,
                                        const zarv_image::cancel::Cancel& cancel) {
    auto ref = zarv_image::reference::Reference::parse(text);
    if (!ref) return util::fail(Kind::invalid_input, fmt::format("invalid image reference: {}", text));
    std::string name = ref->short_name();
    auto found = ZARV_TRY(st.find(name));
    if (found) return *found;
    (void)util::write_all(2, fmt::format("Unable to find image '{}' locally; pulling\n", name));
    auto client = zarv_image::registry::Client::make();
    auto pulled = client.pull_with(st, *ref, zarv_image::registry::Platform{"linux", "amd64"},
                                   [](const zarv_image::registry::Progress&) {}, cancel);
    if (!pulled) return util::fail(Kind::other, pulled.error().to_util().text());
    return *pulled;
}

}  // namespace

int process_status(std::int32_t code) {
    if (code >= 0 && code <= 255) return code;
    // Exit keeps only the low byte, so 256 passed on as it is would come out as 0.
    return 255;
}

// Six bytes printed as two digits each give the 12 digits that left_behind insists on when it
// reads ids back; a change of length or case here must be made there too.
std::string new_id() {
    unsigned char b[6] = {};
    bool ok = false;
    if (util::UniqueFd f(::open("/dev/urandom", O_RDONLY | O_CLOEXEC)); f) {
        // Only a full read of six bytes counts; after a short or failed one, all six are replaced
        // below.
        ok = bool(util::read_exact(f.get(), std::span<char>(reinterpret_cast<char*>(b), 6)));
    }
    if (!ok) {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        std::uint64_t ns = std::uint64_t(t.tv_sec) * 1000000000ull + std::uint64_t(t.tv_nsec);
        // Without random bytes the id comes from the clock, with the process id mixed in so that
        // two runs started at the same instant differ. The low 32 bits fill b[0] to b[3], lowest
        // byte first (0x01020304 prints as 04030201), and bits 32 to 47 of the time fill the rest.
        std::uint32_t low = std::uint32_t(ns) ^ std::uint32_t(::getpid());
        for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(low >> (8 * i));
        b[4] = std::uint8_t(ns >> 32);
        b[5] = std::uint8_t(ns >> 40);
    }
    return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

util::Result<store::Image> image(const store::Store& st, const std::string& text) {
    zarv_image::cancel::Cancel never;
    return find_or_pull(st, text, never);
}

// Works through the layers in strict turns: LayerQuery is answered by LayerStatus, and a missing
// layer follows as LayerBegin, exactly size raw bytes, then LayerStored or Error from the guest.
// The bytes carry no framing, so a return in the middle leaves the link unusable for further
// messages; run then drops the guest.
util::Result<std::size_t> ensure_layers(guest::Guest& g, const store::Store& st, const std::vector<store::Layer>& layers) {
    std::size_t sent = 0;
    std::string buf;
    for (const auto& layer : layers) {
        ZARV_TRY(g.send(proto::LayerQuery{.digest = layer.digest}));
        auto reply = ZARV_TRY(g.read());
        const auto* status = reply.get<proto::LayerStatus>();
        if (!status) return util::fail(Kind::other, fmt::format("expected {}, got {}", "LayerStatus", proto::to_text(reply)));
        if (status->present) continue;
        auto path = ZARV_TRY(st.blob_path(layer.digest));
        util::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f) return util::fail_errno(errno, path.string());
        struct stat sb{};
        // The size is read from the open descriptor, so it belongs to the very file that is sent.
        // LayerBegin promises it to the guest.
        if (::fstat(f.get(), &sb) != 0) return util::fail_errno(errno, path.string());
        std::uint64_t size = std::uint64_t(sb.st_size);
        ZARV_TRY(g.send(proto::LayerBegin{.digest = layer.digest, .media_type = layer.media_type, .size = size}));
        buf.resize(262144);
        std::uint64_t left = size;
        while (left > 0) {
            // Capped by what is left, so a file that has grown since never sends more than was
            // promised. With full reads, a blob of 600,000 bytes goes out as 262,144, 262,144 and
            // 75,712.
            std::size_t want = std::size_t(std::min<std::uint64_t>(left, buf.size()));
            std::size_t n = ZARV_TRY(util::read_some(f.get(), std::span<char>(buf.data(), want)));
            // The file ended before the promised size. The guest still expects the missing bytes,
            // so no further message could be understood.
            if (n == 0) return util::fail(Kind::unexpected_eof, "layer blob shrank while sending");
            ZARV_TRY(util::write_all(g.fd.get(), std::string_view(buf.data(), n)));
            left -= n;
        }
        auto stored = ZARV_TRY(g.read());
        if (stored.get<proto::LayerStored>()) {
            ++sent;
            continue;
        }
        if (const auto* e = stored.get<proto::Error>()) return util::fail(Kind::other, std::string(e->message));
        return util::fail(Kind::other, fmt::format("expected {}, got {}", "LayerStored", proto::to_text(stored)));
    }
    return sent;
}

namespace {

// The containers of earlier runs without --rm, which nothing can use again: removed from the
// guest at the next run. Only ids this runner made are named, so that the engine's containers on
// the same data disk are never touched.
std::filesystem::path left_file(const std::filesystem::path& root) { return root / "vm" / "raw-containers"; }

// A file that cannot be read means no ids, as on a first run. Lines that are not exactly 12
// lower-case hex digits are skipped, so a damaged file cannot put other names into a Remove
// message.
std::vector<std::string> left_behind(const std::filesystem::path& root) {
    std::vector<std::string> out;
    auto text = util::read_file(left_file(root).string(), 1 << 20);
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.size() == 12 && line.find_first_not_of("0123456789abcdef") == std::string_view::npos)
            out.emplace_back(line);
        // A last line without a newline has already been taken, since substr up to npos runs to
        // the end.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

// Replaces the whole list; an empty one leaves an empty file. A failed write is ignored, as the
// list only serves cleaning up.
void set_left_behind(const std::filesystem::path& root, const std::vector<std::string>& ids) {
    std::string text;
    for (const auto& id : ids) text += id + "\n";
    (void)util::write_atomic(left_file(root), text, 0644);
}

}  // namespace

// Finds the image, boots a guest, uploads missing layers, sends one run message and relays output
// until Exited arrives. Once the guest is up, errors return through its destructor, while the
// paths that end in _Exit must first shut it down or drop it themselves.
util::Result<void> run(std::span<const std::string> args) {
    Options opts = ZARV_TRY(parse(args));
    auto t0 = Clock::now();
    auto& interrupts = Interrupts::get();
    ZARV_TRY(interrupts.start());
    auto root = ZARV_TRY(paths::data_dir());
    auto st = ZARV_TRY(store::Store::open(root));
    auto img = find_or_pull(st, opts.image, interrupts.cancel());
    // Checked before the pull's own result: a cancelled pull comes back as an error too, and the
    // signal's exit status must win over it.
    if (int sig = interrupts.signal()) end_interrupted(sig);
    if (!img) return std::unexpected(img.error());

    std::vector<std::string> argv = img->config.entrypoint;
    // A command on the command line replaces the image's cmd but not its entrypoint. Entrypoint
    // {"/init"} and cmd {"serve"} give "/init serve", and with "sh" given they give "/init sh".
    const auto& cmd = opts.command.empty() ? img->config.cmd : opts.command;
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    // Settled before the boot, so that an image with nothing to run costs no machine.
    if (argv.empty()) return util::fail(Kind::invalid_input, fmt::format("{} has no default command; give one", img->name));

    auto g = ZARV_TRY(guest::Guest::boot(guest::BootConfig{.console = false, .devices = true}));
    auto t1 = Clock::now();
    auto boot_time = t1 > t0 ? t1 - t0 : Clock::duration::zero();
    // Interrupted while the link is in step: the guest is shut down as after a run.
    auto end_if_interrupted = [&] {
        if (int sig = interrupts.signal()) {
            (void)std::move(g).shutdown();
            end_interrupted(sig);
        }
    };
    end_if_interrupted();
    auto sent = ensure_layers(g, st, img->layers);
    // A failed upload leaves the link out of step: the machine is dropped, not asked.
    if (!sent) {
        if (int sig = interrupts.signal()) {
            // _Exit would skip the destructor of g, so the machine is stopped and the guest
            // destroyed by hand before the process ends.
            g.vm.force_stop();
            { auto dropped = std::move(g); }
            end_interrupted(sig);
        }
        return std::unexpected(sent.error());
    }
    end_if_interrupted();
    auto layer_time = (Clock::now() - t0) - boot_time;

    std::vector<std::string> left = left_behind(root);
    // No answer to Remove is awaited; whatever the guest sends next is read by the loop below. If
    // a send fails, run returns before the list is cleared, and the ids are tried again next time.
    for (const auto& id : left) ZARV_TRY(g.send(proto::Remove{.id = id}));
    if (!left.empty()) set_left_behind(root, {});

    proto::RunFields fields;
    fields.id = new_id();
    // The image lists its layers base first and the run message takes them the other way round:
    // base, libs, app is sent as app, libs, base.
    for (auto it = img->layers.rbegin(); it != img->layers.rend(); ++it) fields.layers.push_back(it->digest);
    fields.argv = argv;
    fields.env = img->config.env;
    // The -e entries go after the image's own. Nothing is merged, so a key set in both places is
    // sent twice, the user's value last.
    fields.env.insert(fields.env.end(), opts.env.begin(), opts.env.end());
    fields.cwd = opts.workdir ? *opts.workdir : img->config.working_dir;
    fields.user = opts.user ? *opts.user : img->config.user;
    fields.hostname = fields.id;
    fields.flags = proto::run_flag::custom_driver | (opts.rm ? proto::run_flag::auto_remove : 0);

    g.write_buf.clear();
    ZARV_TRY(proto::encode_run(g.write_buf, fields));
    auto t2 = Clock::now();
    // The run message is written before the link is handed to the signal thread, so a Kill can
    // neither cut into it nor arrive ahead of it. A signal that is already waiting sends its Kill
    // inside running().
    util::Result<void> exchange = util::write_all(g.fd.get(), g.write_buf);
    interrupts.running(g.fd.get(), fields.id);
    std::optional<proto::Exited> exited;
    Clock::duration container_time{};
    // Ends either with exited set or with exchange holding an error, and the code after the loop
    // relies on one of the two being there.
    while (exchange && !exited) {
        auto m = g.read();
        if (!m) {
            exchange = std::unexpected(m.error());
            break;
        }
        // Started needs no action, but without a branch of its own it would fall to the last one
        // and end the run as an unexpected message.
        if (m->get<proto::Started>()) {
        } else if (const auto* o = m->get<proto::Output>()) {
            (void)util::write_all(o->stream == proto::Stream::Stdout ? 1 : 2, o->data);
        } else if (const auto* e = m->get<proto::Exited>()) {
            container_time = Clock::now() - t2;
            exited = *e;
        } else if (const auto* err = m->get<proto::Error>()) {
            exchange = util::fail(Kind::other, std::string(err->message));
        } else {
            exchange = util::fail(Kind::other, fmt::format("expected {}, got {}", "container output", proto::to_text(*m)));
        }
    }
    // Must come before shutdown: from there on this thread works on the link again, and the
    // descriptor must not be written to after g has given it up.
    interrupts.stopped();
    // Even a run that failed may have left its container in the guest.
    if (!opts.rm) set_left_behind(root, {fields.id});
    auto down = std::move(g).shutdown();
    // The signal outranks the container's own code, so Ctrl-C gives 130 whatever the killed
    // container reported.
    if (int sig = interrupts.signal()) end_interrupted(sig);
    if (!exited) return std::unexpected(exchange.error());
    if (opts.timings) {
        std::string t = "zarv raw run timings\n";
        t += fmt::format("  VM boot                  {:7.1f} ms\n", ms(boot_time));
        t += fmt::format("  layers ready ({} sent)    {:7.1f} ms\n", *sent, ms(layer_time));
        t += fmt::format("  container start \u2192 exit   {:7.2f} ms  (guest: setup {:.2f} ms, process {:.2f} ms)\n",
                         ms(container_time), ms_ns(exited->setup_ns), ms_ns(exited->run_ns));
        t += fmt::format("  total                    {:7.1f} ms\n", ms(Clock::now() - t0));
        (void)util::write_all(2, t);
    }
    // The container has finished, so a guest that shuts down badly is only a warning and the
    // container's code still counts.
    if (!down) (void)util::write_all(2, fmt::format("zarv: shutdown: {}\n", down.error().text()));
    std::_Exit(process_status(exited->code));
}

}  // namespace zarv::run
