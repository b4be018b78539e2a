// Stop, kill, wait, pause and remove: signals and freezing go to the guest; the exits they wait
// for come back through the guest events, which wake the engine's monitor.
#include <fmt/format.h>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/containers.hpp"
#include "diag/log.hpp"

namespace zarv::daemon::engine {

namespace {
// How long an exit may take after SIGKILL before a stop or a forced removal gives up on it.
constexpr auto KILL_GRACE = std::chrono::seconds(15);
}  // namespace

// Picks the grace period for a stop that names none. Ten seconds is the fallback when the
// container is unknown or sets no timeout. A negative setting means a very long wait: -1 becomes
// 31536000 seconds, which is 365 days, a finite number that can still be added to a clock time.
Result<std::int64_t> Engine::stop_timeout(std::string_view reference) {
    auto st = lock();
    auto id = engine::resolve(*st, reference);
    if (!id) return 10;
    const auto& t = st->containers.at(*id).spec->stop_timeout;
    if (!t) return 10;
    return *t < 0 ? 31536000 : *t;
}

// Waits under the state lock until the container is gone or not running, or the deadline passes;
// true when it no longer runs.
static bool wait_exit(Engine& e, const std::string& id, std::chrono::steady_clock::time_point deadline) {
    auto st = e.lock();
    for (;;) {
        // The lookup is repeated on each pass because the wait below releases the lock, and a
        // removal in between would leave an old iterator dangling.
        auto it = st->containers.find(id);
        if (it == st->containers.end() || it->second.status != Status::Running) return true;
        // Checked after the status, so an exit that arrives right at the deadline still counts as
        // an exit.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        e.monitor().wait_until(st.guard, deadline);
    }
}

// Sends the stop signal, waits, then falls back to SIGKILL. With a timeout of 10 the first signal
// goes out at 0 s, SIGKILL at about 10 s, and the call fails at about 25 s if no exit was seen.
// The state lock is held only in short scopes, because the helpers and the exit events need it
// too.
Result<void> Engine::stop(std::string_view reference, std::optional<std::int64_t> timeout_secs) {
    std::string id;
    {
        auto st = lock();
        auto r = engine::resolve(*st, reference);
        if (!r) return fail(r.error());
        id = *r;
    }
    std::int64_t secs = timeout_secs ? *timeout_secs : stop_timeout(id).value_or(10);
    // Processes that are frozen cannot run a handler for the stop signal, so a paused container
    // would sit out the whole timeout.
    thaw_for_signal(id);
    // Marked before the signal goes out, so that the mark is there by the time the exit arrives. A
    // container that is already down is marked as well, and the save below keeps that.
    mark_stopped(id);
    if (!is_running(id)) {
        save();
        return {};
    }
    emit_container("kill", id, {{"signal", "15"}});
    std::uint32_t signal = 15;
    {
        auto st = lock();
        // The container may have been removed since the lock was last held, hence a lookup that
        // tolerates its absence; the signal then stays 15.
        if (auto it = st->containers.find(id); it != st->containers.end() && it->second.spec->stop_signal)
            signal = *it->second.spec->stop_signal;
    }
    auto link = vm();
    if (!link) return fail(Error(link.error()));
    if (auto r = (*link)->kill(id, signal); !r) return fail(Error(r.error()));
    // Uses the steady clock, so a change of the host's wall time neither shortens nor extends the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::int64_t>(secs, 0));
    if (!wait_exit(*this, id, deadline)) {
        // The link is asked for again since the wait may have been long and the slot may hold
        // another link by now.
        auto l = vm();
        if (!l) return fail(Error(l.error()));
        if (auto r = (*l)->kill(id, 9); !r) return fail(Error(r.error()));
        // Returning before the exit arrived would let a restart find the container still
        // running and do nothing: wait for it, bounded.
        if (!wait_exit(*this, id, std::chrono::steady_clock::now() + KILL_GRACE))
            return fail(Error(util::Error{util::Kind::timed_out, 0,
                                          fmt::format("container {} did not exit after SIGKILL", short_id(id))}));
    }
    // The exit's own save comes after the waiters wake: the answer waits for the file to hold it.
    save();
    emit_container("stop", id);
    return {};
}

// Delivers one signal and returns without waiting for an exit; a caller that needs the exit
// follows with `wait`.
Result<void> Engine::kill(std::string_view reference, std::uint32_t signal) {
    std::string id;
    {
        auto st = lock();
        auto r = engine::resolve(*st, reference);
        if (!r) return fail(r.error());
        id = *r;
    }
    thaw_for_signal(id);
    if (!is_running(id)) return fail(Error::conflict(fmt::format("Container {} is not running", short_id(id))));
    // Signals 9 and 15 count as the user ending the container. Another one, such as 1, may be
    // handled by the process as a plain notification, so it leaves the mark alone.
    if (signal == 9 || signal == 15) mark_stopped(id);
    auto link = vm();
    if (!link) return fail(Error(link.error()));
    if (auto r = (*link)->kill(id, signal); !r) return fail(Error(r.error()));
    emit_container("kill", id, {{"signal", std::to_string(signal)}});
    return {};
}

namespace {

// The exit code once each of the run's attached clients has read what it printed, or has stopped
// reading: its reader finishes the queue then. Clients that read the output and wait over
// separate connections rely on it; a time limit here would run out on a client that a loaded
// machine keeps waiting to run.
std::int32_t answer_after_streams(Engine::Locked<State>& st, const Container& c) {
    // The code and the queues are copied while the lock is held: once it is released, `c` may be
    // erased from the map. The lock has to go because the readers can take arbitrarily long. It
    // stays released on return, so the caller must not touch the state afterwards.
    std::int32_t code = c.exit_code;
    auto streams = c.attach_ended;
    st.guard.unlock();
    for (auto& s : streams) s->wait_finished();
    return code;
}

}  // namespace

// Blocks until the condition holds: "next-exit" needs a further exit, "removed" needs the
// container to leave the map, and other values are met as soon as it is not running. There is no
// time limit.
Result<std::int32_t> Engine::wait(std::string_view reference, std::string_view condition) {
    auto st = lock();
    auto r = engine::resolve(*st, reference);
    if (!r) return fail(r.error());
    std::string id = *r;
    std::uint64_t exits = 0;
    // The baseline is read under the same lock as the lookup, so no exit can slip in between. With
    // a count of 3, "next-exit" answers at 4, even if the container is already stopped now.
    if (auto it = st->containers.find(id); it != st->containers.end()) exits = it->second.exits;
    for (;;) {
        auto it = st->containers.find(id);
        if (it == st->containers.end()) {
            // Searched from the newest entry, so the latest record of an id wins. An id without a
            // record answers 0.
            for (auto e = st->removed.rbegin(); e != st->removed.rend(); ++e)
                if (e->first == id) return e->second;
            return 0;
        }
        const auto& c = it->second;
        // Nothing to test here: this condition is met only by the failed lookup above, so an
        // exited container keeps the caller waiting.
        if (condition == "removed") {
        } else if (condition == "next-exit") {
            if (c.exits > exits) return answer_after_streams(st, c);
        } else if (c.status != Status::Running) {
            return answer_after_streams(st, c);
        }
        monitor_.wait(st.guard);
    }
}

Result<void> Engine::pause(std::string_view reference, bool pause) {
    std::string id;
    {
        auto st = lock();
        auto r = engine::resolve(*st, reference);
        if (!r) return fail(r.error());
        id = *r;
        auto it = st->containers.find(id);
        if (it == st->containers.end()) return fail(Error::not_found(fmt::format("No such container: {}", reference)));
        if (it->second.status != Status::Running)
            return fail(Error::conflict(fmt::format("Container {} is not running", short_id(id))));
        // Repeating the current state is a conflict: pausing twice reports "already paused", and
        // resuming a container that runs reports "not paused".
        if (it->second.paused == pause)
            return fail(Error::conflict(fmt::format("Container {} is {}paused", short_id(id), pause ? "already " : "not ")));
    }
    auto link = vm();
    if (!link) return fail(Error(link.error()));
    if (auto r = (*link)->freeze(id, pause); !r) return fail(Error(r.error()));
    {
        auto st = lock();
        // Recorded only after the guest has done it, so a failed freeze leaves the flag as it was.
        // The lock was released during the guest call, so the container may be gone.
        if (auto it = st->containers.find(id); it != st->containers.end()) it->second.paused = pause;
        if (pause)
            if (auto h = st->health.find(id); h != st->health.end()) close_monitor(h->second);
    }
    if (pause) {
        // Wakes the waiters so that they look at the state again, now that the health run was
        // closed under the lock.
        monitor_.notify_all();
        emit_container("pause", id);
    } else {
        health_resume(id);
        emit_container("unpause", id);
    }
    return {};
}

// Ends the container if forced, drops the host's records, then has the guest delete its data. An
// error from the guest comes after the host's records are gone; the next boot passes the ids that
// remain to `retain`.
Result<void> Engine::remove(std::string_view reference, bool force, bool remove_volumes) {
    std::string id;
    {
        auto st = lock();
        auto r = engine::resolve(*st, reference);
        if (!r) return fail(r.error());
        id = *r;
    }
    if (is_running(id)) {
        if (!force)
            return fail(Error::conflict(fmt::format("cannot remove container \"{}\": container is running: stop the "
                                                    "container before removing or force remove",
                                                    short_id(id))));
        mark_stopped(id);
        thaw_for_signal(id);
        auto link = vm();
        if (!link) return fail(Error(link.error()));
        if (auto r = (*link)->kill(id, 9); !r) return fail(Error(r.error()));
        if (!wait_exit(*this, id, std::chrono::steady_clock::now() + KILL_GRACE))
            return fail(Error(util::Error{util::Kind::timed_out, 0,
                                          fmt::format("container {} did not exit after SIGKILL; it was not removed",
                                                      short_id(id))}));
    }
    emit_container("destroy", id);
    std::optional<Container> gone;
    {
        auto st = lock();
        std::int32_t code = 0;
        if (auto it = st->containers.find(id); it != st->containers.end()) {
            code = it->second.exit_code;
            // Moved out of the map so that the log and the queues can be dealt with after the
            // state lock is released.
            gone = std::move(it->second);
            st->containers.erase(it);
        }
        // Noted under the same lock as the erase: a `wait` that finds the id missing then also
        // finds its exit code instead of answering 0.
        note_removed(*st, id, code);
        std::erase_if(st->execs, [&](const auto& kv) { return kv.second.container_id == id; });
    }
    // Callers waiting for "removed" learn of the erase through this.
    monitor_.notify_all();
    std::vector<std::string> anon;
    if (gone) {
        if (gone->log) {
            std::lock_guard g(gone->log->mu);
            gone->log->remove();
        }
        // Copied now because `gone` is reset before the volumes are deleted at the end.
        anon = gone->spec->anon_volumes;
        bool auto_remove = gone->spec->auto_remove;
        end_outputs(gone->attach);
        gone.reset();
        if (!auto_remove) save();
        trim_wanted = true;
    }
    auto link = vm();
    if (!link) return fail(Error(link.error()));
    if (auto r = (*link)->remove(id); !r) return fail(Error(r.error()));
    if (remove_volumes)
        for (const auto& v : anon) delete_volume_data(v);
    return {};
}

Result<void> Engine::resize(std::string_view reference, std::uint16_t rows, std::uint16_t cols) {
    std::string id;
    bool running = false;
    {
        auto st = lock();
        auto r = engine::resolve(*st, reference);
        if (!r) return fail(r.error());
        id = *r;
        auto& c = st->containers.at(id);
        // Kept even when the container is not running, in which case storing the size is all the
        // call does, and it succeeds.
        c.console = std::pair{rows, cols};
        running = c.status == Status::Running;
    }
    if (!running) return {};
    auto link = vm();
    if (!link) return fail(Error(link.error()));
    if (auto r = (*link)->resize(id, rows, cols); !r) return fail(Error(r.error()));
    return {};
}

Result<Attached> Engine::attach(std::string_view reference, ChunkSender sender) {
    auto st = lock();
    auto r = engine::resolve(*st, reference);
    if (!r) return fail(r.error());
    auto& c = st->containers.at(*r);
    // An exited auto-remove container has no later run to feed this queue, so it is closed at once
    // and its reader does not hang. In other states the queue is registered, also ahead of a
    // start.
    if (c.status == Status::Exited && c.spec->auto_remove) sender->close();
    else c.attach.push_back(std::move(sender));
    return Attached{*r, c.spec->tty, c.spec->stdin_once};
}

}  // namespace zarv::daemon::engine
