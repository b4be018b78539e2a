/*
 * Runs functions on named threads, either on a new thread per body or on detached workers that are
 * reused. Both ways end in `run_body`, which hands an escaped exception to the process-wide fault
 * handler. `run_pooled` queues a job only when an idle worker is left for it and otherwise starts
 * a worker, which runs that job and then waits for more. The caller's handle and the job share one
 * `State`, through which `join` learns that the body has run.
 */
#include "util/thread.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cxxabi.h>
#include <exception>
#include <optional>
#include <pthread.h>
#include <system_error>

namespace util {

namespace {

std::atomic<ThreadFaultHandler> g_fault_handler{nullptr};

void run_body(const std::function<void()>& body) {
    // Read once, before the body runs, so a handler set meanwhile does not serve this run. With
    // none, the body runs outside the try and an escaping exception reaches std::terminate.
    ThreadFaultHandler handler = g_fault_handler.load();
    if (!handler) {
        body();
        return;
    }
    std::optional<std::string> fault;
    try {
        body();
    } catch (abi::__forced_unwind&) {
        throw;  // pthread_exit unwinding the thread: not a fault
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (const std::string& s) {
        fault = s;
    } catch (const char* s) {
        fault = s ? s : "(no message)";
    } catch (...) {
        fault = "(no message)";
    }
    if (fault) handler(*fault, std::source_location::current());
}

}  // namespace

void set_thread_fault_handler(ThreadFaultHandler handler) { g_fault_handler.store(handler); }

Result<std::thread> spawn(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)] {
            // Linux refuses a name of more than 15 bytes instead of cutting it.
            if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            run_body(body);
        });
    } catch (const std::system_error& e) {
        return fail(Error{kind_of_errno(e.code().value()), e.code().value(), e.what()});
    }
}

Result<void> spawn_detached(std::string name, std::function<void()> body) {
    auto t = ZARV_TRY(spawn(std::move(name), std::move(body)));
    t.detach();
    return {};
}

struct Pooled::State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

void Pooled::join() {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->done; });
}

namespace {

struct Job {
    std::string name;
    std::function<void()> body;
    std::shared_ptr<Pooled::State> state;
};

// Idle workers and the jobs handed to them; never destroyed, so that workers outlive exit's
// destructors.
struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    // Workers inside the wait, counting one that is notified but not yet awake. It never falls
    // below jobs.size(): a worker takes itself and one job off in the same locked stretch.
    std::size_t idle = 0;
};
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

constexpr auto IDLE_FOR = std::chrono::seconds(5);

void run_job(Job& job) {
    pthread_setname_np(pthread_self(), job.name.substr(0, 15).c_str());
    run_body(job.body);
    job.body = nullptr;  // what it holds goes before the job counts as done
    {
        std::lock_guard lk(job.state->mu);
        job.state->done = true;
    }
    // The job's share keeps the state alive here, even if a joiner has already returned and
    // dropped its handle.
    job.state->cv.notify_all();
}

void work(Job first) {
    run_job(first);
    auto& p = pool();
    std::unique_lock lk(p.mu);
    for (;;) {
        ++p.idle;
        // The predicate is tested again when the time runs out, so a job queued at the last moment
        // is still taken.
        bool got = p.cv.wait_for(lk, IDLE_FOR, [&] { return !p.jobs.empty(); });
        --p.idle;
        if (!got) return;
        Job job = std::move(p.jobs.front());
        p.jobs.pop_front();
        lk.unlock();
        run_job(job);
        lk.lock();
    }
}

}  // namespace

Result<Pooled> run_pooled(std::string name, std::function<void()> body) {
    Job job{std::move(name), std::move(body), std::make_shared<Pooled::State>()};
    Pooled handle(job.state);
    auto& p = pool();
    {
        std::lock_guard lk(p.mu);
        // Queued jobs already claim idle workers: with 2 idle and 1 queued this job is queued,
        // with 2 queued it gets a new thread.
        if (p.idle > p.jobs.size()) {
            p.jobs.push_back(std::move(job));
            p.cv.notify_one();
            return handle;
        }
    }
    try {
        std::thread(work, std::move(job)).detach();
    } catch (const std::system_error& e) {
        return fail(Error{kind_of_errno(e.code().value()), e.code().value(), e.what()});
    }
    return handle;
}

std::string thread_name() {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace util
