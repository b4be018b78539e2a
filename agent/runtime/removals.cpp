/*
 * Deletes containers' leftovers and saves their layer lists, in turn, on one background thread
 * that lives only while there is work. `later` appends a job and starts `remove_loop` when no
 * worker runs; `settle` sleeps until no queued job matches. One mutex guards queue and worker flag
 * and is released while the worker runs a job.
 */
#include "runtime/removals.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "runtime/crun.hpp"
#include "runtime/net.hpp"
#include "runtime/paths.hpp"
#include "runtime/procs.hpp"
#include "runtime/rootfs.hpp"
#include "util/file.hpp"
#include "util/thread.hpp"

namespace agent::runtime::removals {

namespace {

struct Removals {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Removal> queue;  // the one under way stays at the front until it is done
    bool worker = false;
};
Removals& removals() {
    // Never deleted, because the detached worker may still use it while the process exits.
    static Removals* r = new Removals;
    return *r;
}

void run_step(const Removal& job) {
    switch (job.step) {
        case Removal::Step::whole: destroy(job.id); break;
        case Removal::Step::ended_run: clear_run(job.id); break;
        case Removal::Step::layer_list: save_layers(job.id, job.layers); break;
    }
}

void remove_loop() {
    auto& r = removals();
    std::unique_lock lk(r.mu);
    while (!r.queue.empty()) {
        // Copied, not moved: `settle` compares the id of the front entry while the job runs.
        Removal job = r.queue.front();
        lk.unlock();
        run_step(job);
        lk.lock();
        r.queue.pop_front();
        r.cv.notify_all();
    }
    // Cleared under the same lock that saw the queue empty, so a job added afterwards starts a new
    // worker.
    r.worker = false;
}

}  // namespace

void clear_run(const std::string& id) {
    if (crun::knows(id)) (void)procs::run(crun::argv({"delete", "--force", id}));
    net::teardown(id);
}

void destroy(const std::string& id) {
    clear_run(id);
    (void)rootfs::destroy(id);
    // With an error code, remove_all reports failure without throwing.
    std::error_code ec;
    std::filesystem::remove_all(paths::bundle(id), ec);
}

void save_layers(const std::string& id, const std::vector<std::string>& layers) {
    std::string text;
    for (const auto& l : layers) text += l + "\n";
    // The same at every start of the container: written (and synced) only when it changes.
    auto path = paths::container(id) / "layers";
    if (auto old = util::read_file(path.string(), 1 << 20); old && *old == text) return;
    (void)util::write_atomic(path, text, 0644);
}

void later(Removal job) {
    auto& r = removals();
    std::lock_guard lk(r.mu);
    r.queue.push_back(std::move(job));
    if (r.worker) return;
    r.worker = true;
    if (!util::spawn_detached("zarv-remove", remove_loop)) {
        // No thread to be had: here and now.
        r.worker = false;
        // The lock is still held, so the last entry is this caller's job.
        Removal now = std::move(r.queue.back());
        r.queue.pop_back();
        run_step(now);
    }
}

// Must not be called from within a job for the same id, which would wait for itself.
void settle(const std::string& id) {
    auto& r = removals();
    std::unique_lock lk(r.mu);
    r.cv.wait(lk, [&] {
        return id.empty() ? r.queue.empty()
                          : std::none_of(r.queue.begin(), r.queue.end(), [&](const Removal& x) { return x.id == id; });
    });
}

}  // namespace agent::runtime::removals
