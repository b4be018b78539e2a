// "zarv raw run": one container in a private guest, without the daemon.
#include "paths.hpp"
#include "run.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "image/cancel.hpp"
#include "image/reference.hpp"
#include "image/registry.hpp"
#include "util/fd.hpp"

namespace zarv::run {

namespace proto = zarv_proto;
namespace store = zarv_image::store;
using util::Kind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view usage =
    "usage: zarv raw run [--rm] [-i] [-e KEY=VALUE]... [-u USER] [-w DIR] [--timings] IMAGE [COMMAND [ARG...]]\n\n"
    "Containers get their own network namespace with only loopback for now\n"
    "(like docker run --network none); bridged networking comes next.";

// What parse fills in from the command line. An unset user or workdir falls back to the image's
// own value in run, and an empty command means the image's default command.
struct Options {
    bool rm = false;
    bool interactive = false;  // our standard input goes to the container's
    std::vector<std::string> env;
    std::optional<std::string> user, workdir;
    bool timings = false;
    std::string image;
    std::vector<std::string> command;
};

std::unexpected<util::Error> usage_error(std::string_view message) {
    return util::fail(Kind::invalid_input, fmt::format("{}\n\n{}", message, usage));
}

// Options end at the first argument without a leading dash: that is the image, and all after it
// belongs to the container, dashes included. So "-e A=1 alpine ls -l" gives env {"A=1"}, image
// "alpine" and command {"ls", "-l"}.
util::Result<Options> parse(std::span<const std::string> args) {
    Options o;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--rm") {
            o.rm = true;
        } else if (a == "--timings") {
            o.timings = true;
        } else if (a == "-i" || a == "--interactive") {
            o.interactive = true;
        } else if (a == "-e" || a == "--env" || a == "-u" || a == "--user" || a == "-w" || a == "--workdir" ||
                   a == "--network" || a == "--net") {
            // The value is the next argument as it stands, even when it begins with a dash. The
            // increment below steps over it, so the loop does not take it for an option or the
            // image.
            if (i + 1 >= args.size()) return usage_error(fmt::format("{} needs a value", a));
            const std::string& v = args[++i];
            if (a == "-e" || a == "--env") o.env.push_back(v);
            else if (a == "-u" || a == "--user") o.user = v;
            else if (a == "-w" || a == "--workdir") o.workdir = v;
            else if (v != "none") return usage_error(fmt::format("--network {} is not supported yet; only none", v));
        } else if (a == "-h" || a == "--help") {
            // Help travels as an invalid_input error with an empty message, which ends run before
            // anything is opened or booted.
            return usage_error("");
        } else if (a.starts_with("-")) {
            return usage_error(fmt::format("unknown option {}", a));
        } else {
            break;
        }
    }
    if (i >= args.size() || args[i].empty()) return usage_error("no image given");
    o.image = args[i];
    o.command.assign(args.begin() + std::ptrdiff_t(i) + 1, args.end());
    return o;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms_ns(std::uint64_t ns) { return double(ns) / 1e6; }

// Standard input to the container, within the agent's input credit.
class StdinPump {
public:
    StdinPump(int link, std::string id) : link_(link), id_(std::move(id)) {}
    ~StdinPump() {
        // Stopping comes before the join so that a thread waiting for credit wakes up and returns.
        // The joinable check covers a pump that was never started.
        stop();
        if (thread_.joinable()) thread_.join();
    }
    // Call at most once: assigning over a thread that is still joinable ends the process.
    void start() {
        thread_ = std::thread([this] { loop(); });
    }
    // Called from the thread that reads the link. The sum is capped at the window, so a report
    // that is too large cannot let more than 4194304 bytes be outstanding.
    void consumed(std::uint32_t n) {
        std::lock_guard lk(mu_);
        credit_ = std::min<std::uint64_t>(window, credit_ + n);
        cv_.notify_all();
    }
    // Wakes a wait for credit, but not a read of standard input: a thread blocked there sees the
    // flag only once the read returns.
    void stop() {
        std::lock_guard lk(mu_);
        stopped_ = true;
        cv_.notify_all();
    }

private:
    static constexpr std::uint64_t window = 4194304;

    // Each round reads first, then waits until the credit covers the whole chunk, then sends it. A
    // chunk is at most 65536 bytes, well below the window, so the wait can be met. With no reports
    // from the guest, 64 full chunks use up the window and the 65th waits.
    void loop() {
        std::string buf(65536, '\0');
        std::string frame;
        for (;;) {
            auto n = util::read_some(0, std::span<char>(buf.data(), buf.size()));
            // End of input and a read error both leave the loop and lead to CloseStdin, so the
            // container sees its input end either way.
            if (!n || *n == 0) break;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stopped_ || credit_ >= *n; });
                if (stopped_) return;
                credit_ -= *n;
            }
            frame.clear();
            if (!proto::Msg(proto::Input{.id = id_, .data = std::string_view(buf.data(), *n)}).encode(frame)) return;
            if (!util::write_all(link_, frame)) return;
        }
        {
            // The stop may have come during the last read; then nothing more is written to the
            // link.
            std::lock_guard lk(mu_);
            if (stopped_) return;
        }
        frame.clear();
        if (proto::Msg(proto::CloseStdin{.id = id_}).encode(frame)) (void)util::write_all(link_, frame);
    }

    // Borrowed from the guest and not closed here, so the guest's descriptor must outlive the
    // thread.
    int link_;
    std::string id_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Bytes that may still be sent. This and stopped_ are shared by both threads and touched only
    // under mu_.
    std::uint64_t credit_ = window;
    bool stopped_ = false;
};

}  // namespace

// An exit status keeps only its low 8 bits, so passing on 256 would look like success. Codes
// outside 0 to 255, negative ones included, become 255.
int process_status(std::int32_t code) {
    if (code >= 0 && code <= 255) return code;
    return 255;
}

// Twelve hex digits from six random bytes. When these cannot be read in full, the clock and the
// process id fill all six instead, so a partial read is not mixed in.
std::string new_id() {
    unsigned char b[6] = {};
    bool ok = false;
    if (util::UniqueFd f(::open("/dev/urandom", O_RDONLY | O_CLOEXEC)); f) {
        ok = bool(util::read_exact(f.get(), std::span<char>(reinterpret_cast<char*>(b), 6)));
    }
    if (!ok) {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        std::uint64_t ns = std::uint64_t(t.tv_sec) * 1000000000ull + std::uint64_t(t.tv_nsec);
        std::uint32_t low = std::uint32_t(ns) ^ std::uint32_t(::getpid());
        // Lowest byte first: a low word of 0x12345678 makes the id begin with "78563412". The next
        // two bytes come from bits 32 to 47 of the nanosecond time.
        for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(low >> (8 * i));
        b[4] = std::uint8_t(ns >> 32);
        b[5] = std::uint8_t(ns >> 40);
    }
    return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Looks in the local store under the reference's short name and pulls only when nothing is found
// there. A lookup that fails is returned as an error and does not lead to a pull.
util::Result<store::Image> image(const store::Store& st, const std::string& text) {
    auto ref = zarv_image::reference::Reference::parse(text);
    if (!ref) return util::fail(Kind::invalid_input, fmt::format("invalid image reference: {}", text));
    std::string name = ref->short_name();
    auto found = ZARV_TRY(st.find(name));
    if (found) return *found;
    (void)util::write_all(2, fmt::format("Unable to find image '{}' locally; pulling\n", name));
    auto client = zarv_image::registry::Client::make();
    // The pull takes a cancel token, but nothing here triggers this one.
    zarv_image::cancel::Cancel never;
    auto pulled = client.pull_with(st, *ref, zarv_image::registry::Platform{"linux", "amd64"},
                                   [](const zarv_image::registry::Progress&) {}, never);
    if (!pulled) return util::fail(Kind::other, pulled.error().to_util().text());
    return *pulled;
}

// Brings the guest every layer it lacks and returns how many were sent. Per layer the exchange is
// strict: query, status, then for an absent one the begin message, the raw bytes and a stored
// reply. An error can leave the link in the middle of this, so the guest must not be used for
// further messages afterwards.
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
        if (::fstat(f.get(), &sb) != 0) return util::fail_errno(errno, path.string());
        // The size is fixed here and announced before the data. Exactly this many unframed bytes
        // must follow, or the guest would take the next message for layer data.
        std::uint64_t size = std::uint64_t(sb.st_size);
        ZARV_TRY(g.send(proto::LayerBegin{.digest = layer.digest, .media_type = layer.media_type, .size = size}));
        buf.resize(262144);
        std::uint64_t left = size;
        while (left > 0) {
            // Limited to what is left, so a file that grows meanwhile cannot push extra bytes onto
            // the link. With 300000 bytes to send, the reads ask for at most 262144 and then 37856
            // if the first is filled.
            std::size_t want = std::size_t(std::min<std::uint64_t>(left, buf.size()));
            std::size_t n = ZARV_TRY(util::read_some(f.get(), std::span<char>(buf.data(), want)));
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

util::Result<void> run(std::span<const std::string> args) {
    Options opts = ZARV_TRY(parse(args));
    auto t0 = Clock::now();
    auto root = ZARV_TRY(paths::data_dir());
    auto st = ZARV_TRY(store::Store::open(root));
    auto img = ZARV_TRY(image(st, opts.image));

    // A command on the line replaces the image's default command but not its entrypoint:
    // entrypoint {"/init"} with default {"serve"} and command {"ls"} runs "/init ls".
    std::vector<std::string> argv = img.config.entrypoint;
    const auto& cmd = opts.command.empty() ? img.config.cmd : opts.command;
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    if (argv.empty()) return util::fail(Kind::invalid_input, fmt::format("{} has no default command; give one", img.name));

    auto g = ZARV_TRY(guest::Guest::boot(guest::BootConfig{.console = false, .devices = true}));
    auto t1 = Clock::now();
    auto boot_time = t1 > t0 ? t1 - t0 : Clock::duration::zero();
    auto sent = ensure_layers(g, st, img.layers);
    // A failed upload leaves the link out of step: the machine is dropped, not asked.
    if (!sent) return std::unexpected(sent.error());
    auto layer_time = (Clock::now() - t0) - boot_time;

    proto::RunFields fields;
    fields.id = new_id();
    // The request lists the layers in the reverse of the image's order.
    for (auto it = img.layers.rbegin(); it != img.layers.rend(); ++it) fields.layers.push_back(it->digest);
    fields.argv = argv;
    fields.env = img.config.env;
    // The user's variables go after the image's, and a key present in both is sent twice.
    fields.env.insert(fields.env.end(), opts.env.begin(), opts.env.end());
    fields.cwd = opts.workdir ? *opts.workdir : img.config.working_dir;
    fields.user = opts.user ? *opts.user : img.config.user;
    fields.hostname = fields.id;
    fields.flags = proto::run_flag::custom_driver | (opts.rm ? proto::run_flag::auto_remove : 0) |
                   (opts.interactive ? proto::run_flag::open_stdin : 0);

    g.write_buf.clear();
    ZARV_TRY(proto::encode_run(g.write_buf, fields));
    // Taken before the request is written, so the container time runs from sending it to receiving
    // Exited.
    auto t2 = Clock::now();
    util::Result<void> exchange = util::write_all(g.fd.get(), g.write_buf);
    std::optional<proto::Exited> exited;
    std::string exited_id;
    Clock::duration container_time{};
    std::optional<StdinPump> pump;
    // The loop ends in just two ways: exited is set, or exchange holds an error. The return after
    // shutdown relies on this when it reads exchange.error().
    while (exchange && !exited) {
        auto m = g.read();
        if (!m) {
            exchange = std::unexpected(m.error());
            break;
        }
        if (m->get<proto::Started>()) {
            // Input waits for Started, and the pump check keeps a second Started from replacing a
            // running pump.
            if (opts.interactive && !pump) {
                pump.emplace(g.fd.get(), fields.id);
                pump->start();
            }
        } else if (const auto* o = m->get<proto::Output>()) {
            (void)util::write_all(o->stream == proto::Stream::Stdout ? 1 : 2, o->data);
        } else if (const auto* c = m->get<proto::InputConsumed>()) {
            if (pump) pump->consumed(c->bytes);
        } else if (const auto* e = m->get<proto::Exited>()) {
            container_time = Clock::now() - t2;
            exited = *e;
        } else if (const auto* err = m->get<proto::Error>()) {
            exchange = util::fail(Kind::other, std::string(err->message));
        } else {
            exchange = util::fail(Kind::other, fmt::format("expected {}, got {}", "container output", proto::to_text(*m)));
        }
    }
    if (pump) pump->stop();
    // The guest is shut down whether the exchange worked or not. A shutdown error is only printed
    // and does not change the container's exit status.
    auto down = std::move(g).shutdown();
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
    if (!down) (void)util::write_all(2, fmt::format("zarv: shutdown: {}\n", down.error().text()));
    // The stdin thread may sit in a read of our standard input: end without waiting for it.
    std::_Exit(process_status(exited->code));
}

}  // namespace zarv::run
