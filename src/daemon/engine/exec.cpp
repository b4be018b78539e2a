// Exec instances (create, start, capture) and the standard input of containers and execs.
#include <fmt/format.h>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/containers.hpp"
#include "daemon/hostopts/hostopts.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"

namespace zarv::daemon::engine {

namespace {

namespace zp = zarv_proto;

// exec_create and exec_start resume a paused container for an exec only when its name starts with
// this prefix; exec_create turns away any other paused container.
bool builder(const std::string& name) { return name.starts_with("buildx_buildkit_"); }

// Text for event names only: arguments are not quoted, so {"a b"} and {"a", "b"} both give "a b".
std::string joined(const std::vector<std::string>& cmd) {
    std::string s;
    for (const auto& c : cmd) {
        if (!s.empty()) s += ' ';
        s += c;
    }
    return s;
}

}  // namespace

// Only records the exec under a new id; nothing is sent to the guest until exec_start is called
// with that id. The container must be running and the command must not be empty.
Result<std::string> Engine::exec_create(std::string_view reference, ExecConfig config) {
    std::string id;
    std::string cid;
    {
        auto st = lock();
        auto r = engine::resolve(*st, reference);
        if (!r) return fail(r.error());
        cid = *r;
        auto* c = &st->containers.at(cid);
        if (c->status != Status::Running)
            return fail(Error::conflict(fmt::format("container {} is not running", short_id(cid))));
        if (c->paused) {
            if (!builder(c->name))
                return fail(Error::conflict(
                    fmt::format("Container {} is paused, unpause the container before exec", short_id(cid))));
            // The state lock is let go around pause, so the container may be removed meanwhile.
            // That is why it is looked up again by cid afterwards and the pointer c is not used
            // past this point.
            st.guard.unlock();
            // A conflict does not stop the exec; any other error ends it here.
            if (auto p = pause(cid, false); !p && p.error().kind != Error::Kind::Conflict) return fail(p.error());
            st.guard.lock();
            if (!st->containers.contains(cid))
                return fail(Error::not_found(fmt::format("No such container: {}", reference)));
        }
        if (config.cmd.empty()) return fail(Error::bad_request("no exec command specified"));
        id = random_hex(32);
        Exec x;
        x.id = id;
        x.container_id = cid;
        x.config = config;
        st->execs.emplace(id, std::move(x));
    }
    // Sent after the lock's scope has ended. Quiet execs, such as those of exec_capture, leave no
    // event.
    if (!config.quiet) emit_container("exec_create: " + joined(config.cmd), cid, {{"execID", id}});
    return id;
}

// Works in three steps: claim the exec and copy what it needs under the lock, ask the guest with
// the lock let go, then take the lock again to record the pid or the failure.
Result<ExecStarted> Engine::exec_start(std::string_view exec_id) {
    auto channel = std::make_shared<ChunkQueue>(OUTPUT_QUEUE);
    std::string id(exec_id), cid;
    ExecConfig config;
    std::uint32_t sec = 0;
    std::uint64_t caps = 0;
    std::vector<std::string> opts, env;
    bool resume = false;
    {
        auto st = lock();
        auto it = st->execs.find(id);
        if (it == st->execs.end()) return fail(Error::not_found(fmt::format("No such exec instance: {}", exec_id)));
        auto& x = it->second;
        // The check and the claim happen under one lock, so of two concurrent starts one gets the
        // conflict. The exit code stays set after the run, which also rules out a second run.
        if (x.running || x.exit_code) return fail(Error::conflict("exec has already run"));
        x.running = true;
        // Attached before the request goes out, so output that arrives ahead of the reply already
        // has a reader.
        x.outputs.push_back(channel);
        cid = x.container_id;
        config = x.config;
        // The container may have gone since exec_create; the flags, capabilities and options then
        // keep their empty defaults.
        if (auto c = st->containers.find(cid); c != st->containers.end()) {
            const Spec& spec = *c->second.spec;
            // The low nine bits of the container's flags carry over; the exec's own tty, stdin and
            // privileged flags are added when the request is built.
            sec = security_flags(spec) & 0x1ff;
            caps = spec.caps;
            opts = hostopts::guest_lines(spec.host_opts, false).value_or(std::vector<std::string>{});
            env = merge_env(spec.env, config.env);
            // The container may have been paused again since exec_create resumed it.
            resume = c->second.paused && builder(c->second.name);
        } else {
            env = merge_env({}, config.env);
        }
    }
    // A failed resume is only logged, and the start is still tried.
    if (resume)
        if (auto p = pause(cid, false); !p && p.error().kind != Error::Kind::Conflict && diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, "BuildKit container not resumed for an exec", {{"error", p.error().debug()}});

    // Declared outside the lambda so that the failure path can close the window opened on this
    // link.
    std::shared_ptr<vmlink::VmLink> link;
    // The lambda gathers every way the request can fail into one result, so the clean-up below is
    // written once.
    auto started = [&]() -> util::Result<std::uint32_t> {
        auto l = vm();
        if (!l) return std::unexpected(l.error());
        link = *l;
        link->windows().open(id);
        std::uint32_t flags = sec;
        if (config.tty) flags |= zp::run_flag::tty;
        if (config.attach_stdin) flags |= zp::run_flag::open_stdin;
        if (config.privileged) flags |= zp::run_flag::privileged;
        std::string store;
        zp::ExecSpec spec;
        spec.container_id = cid;
        spec.exec_id = id;
        // The lists borrow from storage that lives until the request is written.
        std::string argv_s, env_s, opts_s;
        spec.argv = zp::StrList::of(argv_s, config.cmd);
        spec.env = zp::StrList::of(env_s, env);
        spec.cwd = config.cwd;
        spec.user = config.user;
        spec.flags = flags;
        spec.caps = caps;
        spec.opts = zp::StrList::of(opts_s, opts);
        auto reply = vmlink::expect<vmlink::Reply::Started>(link->request_for(id, zp::Exec{spec}));
        if (!reply) return std::unexpected(reply.error());
        return reply->pid;
    }();
    // A failed start is recorded as a finished run with exit code 126. Ending the outputs and
    // notifying the monitor lets those waiting on either see that it is over.
    if (!started) {
        if (link) link->windows().close(id);
        {
            auto st = lock();
            if (auto it = st->execs.find(id); it != st->execs.end()) {
                it->second.running = false;
                it->second.exit_code = 126;
                end_outputs(it->second.outputs);
            }
        }
        monitor_.notify_all();
        return fail(Error(started.error()));
    }
    {
        auto st = lock();
        // The exit event may have been handled before the reply got here. It set the pid to 0, and
        // writing the pid now would leave a stale one on a finished exec.
        if (auto it = st->execs.find(id); it != st->execs.end() && !it->second.exit_code) it->second.pid = *started;
    }
    if (config.tty && config.console_size) {
        auto l = vm();
        if (!l) return fail(Error(l.error()));
        (void)(*l)->resize(id, config.console_size->first, config.console_size->second);
    }
    if (!config.quiet) emit_container("exec_start: " + joined(config.cmd), cid, {{"execID", id}});
    return ExecStarted{config.tty, channel};
}

// Runs a command to its end and returns its output and exit code, using exec_create and
// exec_start. It blocks the caller without a time limit of its own.
Result<Captured> Engine::exec_capture(std::string_view container, std::vector<std::string> argv) {
    ExecConfig config;
    config.cmd = std::move(argv);
    config.cwd = "/";
    config.quiet = true;
    auto id = exec_create(container, config);
    if (!id) return fail(id.error());
    auto started = exec_start(*id);
    if (!started) return fail(started.error());
    std::string out;
    auto keep = [&](const Chunk& chunk) {
        // The inner min keeps the subtraction from wrapping. With out 10 bytes short of
        // CAPTURE_MAX, a 25-byte chunk adds its first 10 bytes; later chunks find room 0 and are
        // read but dropped.
        std::size_t room = CAPTURE_MAX - std::min(out.size(), CAPTURE_MAX);
        out.append(chunk.second, 0, std::min(room, chunk.second.size()));
    };
    for (;;) {
        // The 500 ms limit is not a deadline for the command; it only makes the loop look now and
        // then at whether the exec still runs.
        if (auto chunk = started->output->recv_for(std::chrono::milliseconds(500))) {
            keep(*chunk);
            continue;
        }
        if (started->output->closed()) break;
        // An exec that ended without its stream being closed (the link went away) ends here too.
        bool running = false;
        {
            auto st = lock();
            auto it = st->execs.find(*id);
            running = it != st->execs.end() && it->second.running;
        }
        if (!running) {
            while (auto chunk = started->output->try_recv()) keep(*chunk);
            break;
        }
    }
    Captured c;
    {
        auto st = lock();
        auto it = st->execs.find(*id);
        // The exit handler sets the code before it ends the outputs, under one lock, so a stream
        // ended that way has its code here. -1 means the record is gone or holds no code. The
        // record is then erased, as the capture was its only user.
        c.exit_code = it != st->execs.end() && it->second.exit_code ? *it->second.exit_code : -1;
        if (it != st->execs.end()) st->execs.erase(it);
    }
    c.output = util::lossy_utf8(out);
    return c;
}

// The id may name a container or an exec. Bytes for a container whose input is not live are held
// in its record and the call succeeds; everything else goes to the guest over the link, with the
// lock let go.
Result<void> Engine::input(std::string_view id, std::string_view bytes) {
    {
        auto st = lock();
        if (auto it = st->containers.find(std::string(id)); it != st->containers.end() && !it->second.input_live) {
            if (it->second.status == Status::Exited)
                return fail(Error(util::Error{util::Kind::broken_pipe, 0, "container has exited"}));
            it->second.pending_input.append(bytes);
            return {};
        }
    }
    auto link = vm();
    if (!link) return fail(Error(link.error()));
    if (auto r = (*link)->input(id, bytes); !r) return fail(Error(r.error()));
    return {};
}

// Follows the same split as input: for a container whose input is not live, the close is only
// noted. Unlike input, an exited container is no error here.
Result<void> Engine::close_stdin(std::string_view id) {
    {
        auto st = lock();
        if (auto it = st->containers.find(std::string(id)); it != st->containers.end() && !it->second.input_live) {
            it->second.close_pending = true;
            return {};
        }
    }
    auto link = vm();
    if (!link) return fail(Error(link.error()));
    if (auto r = (*link)->close_stdin(id); !r) return fail(Error(r.error()));
    return {};
}

}  // namespace zarv::daemon::engine
