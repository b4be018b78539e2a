#include "util/thread.hpp"

#include <atomic>
#include <cxxabi.h>
#include <exception>
#include <optional>
#include <pthread.h>
#include <system_error>

namespace util {

namespace {

std::atomic<ThreadFaultHandler> g_fault_handler{nullptr};

void run_body(const std::function<void()>& body) {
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

std::string thread_name() {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace util
