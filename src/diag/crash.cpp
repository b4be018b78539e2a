/*
 * Turns panics, uncaught exceptions and fatal signals into a log line and a crash file, and
 * carries the process's stdout and stderr output. install_panic_hook must run first: before it, a
 * panic only prints its message and ends the thread. All three kinds of fault go through capture,
 * and the per-thread flag t_in_crash keeps a thread from entering it twice. A failed print is
 * itself a fault, which is how a command meets a closed pipe. capture_stderr puts a pipe in place
 * of descriptor 2; a reader thread logs its lines and repeats them on the old stderr, held in
 * ECHO.
 */
#include "diag/crash.hpp"

#include <atomic>
#include <backtrace.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "base/version.hpp"
#include "diag/redact.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/time.hpp"

namespace zarv::diag {

namespace fs = std::filesystem;

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// 1 MiB, because on_signal runs the whole of capture on this stack: the backtrace, the formatting
// and the file writes.
constexpr std::size_t ALT_STACK_SIZE = 1 << 20;

// Set last by install_panic_hook; until then fault skips capture.
std::atomic<bool> g_installed{false};
std::terminate_handler g_prev_terminate = nullptr;
// Indexed by signal number, so on_signal finds the action it replaced directly.
struct sigaction g_prev_action[NSIG];
// A fault inside the crash capture itself is not caught a second time.
thread_local bool t_in_crash = false;

// On Linux the first thread's id equals the process id.
bool on_main_thread() { return ::gettid() == ::getpid(); }

std::string thread_display_name() {
    if (on_main_thread()) return "main";
    std::string name = util::thread_name();
    // Linux threads inherit the name of the thread that made them; that is no name of their own.
    std::string comm;
    if (auto c = util::read_file("/proc/self/comm", 64)) comm = std::string(util::trim(*c));
    // /proc/self/comm holds the main thread's name, so a thread with that same name has none of
    // its own.
    if (name.empty() || name == comm) return "unnamed";
    return name;
}

std::string location_text(const std::source_location& where) {
    return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

// --- backtrace ---

backtrace_state* bt_state() {
    // Made once and kept, as libbacktrace has no call to free a state. The 1 allows use from
    // several threads. install_panic_hook calls this early so that the state is not first made
    // inside a signal handler.
    static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
    return state;
}

std::string demangle(const char* name) {
    if (!name) return "<unknown>";
    int status = 0;
    // The result is malloc'ed, hence the copy and the free below. Null means the name is not a
    // mangled one, and it is returned as it is.
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (!d) return name;
    std::string out = d;
    std::free(d);
    return out;
}

struct Frames {
    std::string text;
    // Both the number printed for the next frame and, when still 0 at the end, the sign for
    // backtrace_text that nothing was found.
    int n = 0;
};

void symbol_found(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
    *static_cast<std::string*>(data) = symname ? demangle(symname) : "<unknown>";
}

// libbacktrace calls this once per frame, and a return other than 0 would stop the walk. Without
// debug information there is no `function`, so the symbol table is asked for the address; `symbol`
// stays "<unknown>" if symbol_found is not called.
int frame_found(void* data, uintptr_t pc, const char* file, int line, const char* function) {
    auto* frames = static_cast<Frames*>(data);
    std::string symbol;
    if (function) {
        symbol = demangle(function);
    } else {
        symbol = "<unknown>";
        backtrace_syminfo(bt_state(), pc, symbol_found, nullptr, &symbol);
    }
    frames->text += fmt::format("{:4}: {}\n", frames->n++, symbol);
    if (file) frames->text += fmt::format("             at {}:{}\n", file, line);
    return 0;
}

// Errors are dropped, and backtrace_text uses whatever frames were gathered.
void frame_error(void*, const char*, int) {}

// --- the crash file ---

std::string system_line() {
    // This is the log's own system(), not the C library's. The names are bound by position, so
    // they must follow the order of its array.
    auto [os, build, model, arch] = system();
    std::string line = os;
    if (!build.empty()) line += fmt::format(" ({})", build);
    line += fmt::format(", {}", arch);
    if (!model.empty()) line += fmt::format(", {}", model);
    return line;
}

// Matches the text print builds, such as "failed printing to stdout: Broken pipe (os error 32)",
// where 32 is EPIPE. The wording there and here must change together.
bool closed_output(std::string_view message) {
    return (message.starts_with("failed printing to stdout: ") || message.starts_with("failed printing to stderr: ")) &&
           message.find("(os error 32)") != std::string_view::npos;
}

// Everything the hook does before the previous hook runs. Returns the thread's name.
std::string capture(std::string_view message, const std::string& location) {
    // For a command, a reader that stops early, as in a pipe to head, is an ordinary end and
    // leaves no crash file. 141 is 128 + 13, the status a shell shows for a death by SIGPIPE.
    if ((!part_set() || part() == Part::cli) && closed_output(message)) {
        write(Level::info, "output closed", {{"message", std::string(message)}});
        std::_Exit(141);
    }
    std::string thread = thread_display_name();
    try {
        // A thread that faults inside append already holds the append lock, and logging here would
        // wait for it for ever.
        if (!this_thread_appending())
            write(Level::error, "panic", {{"thread", thread}, {"at", location}, {"message", std::string(message)}});
        std::string trace = backtrace_text();
        auto t = std::chrono::system_clock::now();
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        std::string report = fmt::format(
            "Zarv crash report\nVersion:  {} {}\nFlavor:   {}\nPart:     {}\nTime:     {}\nThread:   {}\n"
            "Location: {}\nMessage:  {}\nSystem:   {}\nCommand:  zarv {}\n\nBacktrace:\n{}\n",
            flavor::DISPLAY.get(), version::text(), flavor::SHORT.get(), part_name(part()),
            util::time::rfc3339(t), thread, location, message, system_line(), command(), trace);
        auto home = util::env("HOME");
        if (home && !util::valid_utf8(*home)) home.reset();
        // The finished report is redacted as a whole, so the message, command and backtrace are
        // covered as well.
        report = redact::Redactor::create(home, {}).apply(report);
        if (auto dir = paths::crash_dir()) (void)write_crash_file(*dir, secs, part(), report);
    } catch (...) {
        // The crash file is lost, never more.
    }
    return thread;
}

void default_panic_message(const std::string& thread, const std::string& location, std::string_view message) {
    std::string text = fmt::format("thread '{}' panicked at {}:\n{}\n", thread, location, message);
    (void)util::write_all(2, text);
}

[[noreturn]] void end_after_fault() {
    if (on_main_thread()) {
        // _Exit does not flush stdio, so buffered output is written out here.
        std::fflush(nullptr);
        std::_Exit(101);
    }
    ::pthread_exit(nullptr);
}

[[noreturn]] void fault(std::string_view message, const std::string& location) {
    std::string thread;
    if (g_installed.load() && !t_in_crash) {
        // Never cleared, as the thread does not come back from a fault. A second fault on it goes
        // straight to the printed message.
        t_in_crash = true;
        thread = capture(message, location);
    } else {
        thread = thread_display_name();
    }
    default_panic_message(thread, location, message);
    end_after_fault();
}

// Rethrowing is the way to learn the type behind the pointer. The pointer is null when terminate
// was called with no exception in flight.
std::string exception_text(std::exception_ptr e) {
    if (!e) return "(no message)";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? s : "(no message)";
    } catch (...) {
    }
    return "(no message)";
}

void on_terminate() {
    // The abort that follows raises SIGABRT on this thread; on_signal then sees the flag and
    // writes no second report.
    if (!t_in_crash) {
        t_in_crash = true;
        capture(exception_text(std::current_exception()), "<unknown>");
    }
    if (g_prev_terminate) g_prev_terminate();
    // Reached when there is no previous handler or it returned; a terminate handler must not
    // return.
    std::abort();
}

void on_signal(int sig, siginfo_t* info, void* ctx) {
    // The handler may return into interrupted code, which must find errno as it left it.
    int saved_errno = errno;
    if (!t_in_crash) {
        t_in_crash = true;
        // The short name lacks the prefix: "SEGV" gives "fatal signal SIGSEGV (Segmentation
        // fault)".
        const char* abbrev = ::sigabbrev_np(sig);
        capture(fmt::format("fatal signal SIG{} ({})", abbrev ? abbrev : "?", ::strsignal(sig)), "<unknown>");
    }
    const struct sigaction& prev = g_prev_action[sig];
    // SA_SIGINFO tells which of the two handler forms was stored, and calling the other would pass
    // the wrong arguments.
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, info, ctx);
    } else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
    } else {
        // The default action: once this handler returns, the signal (raised again, or the faulting
        // instruction run again) ends the process as it would have ended without us.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        ::sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
        // A code of 0 or less means the signal was sent, by kill, raise or abort, so nothing would
        // bring it back; a real fault has a positive code and recurs by itself. The raised signal
        // is blocked while this handler runs and arrives on return.
        if (info == nullptr || info->si_code <= 0) ::raise(sig);
    }
    errno = saved_errno;
}

void on_thread_fault(std::string_view message, std::source_location where) { fault(message, location_text(where)); }

void install_alt_stack() {
    stack_t old = {};
    // An alternate stack belongs to one thread, so this checks and serves only the thread that
    // installs the hook.
    if (::sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE)) return;  // one is set already
    stack_t st = {};
    st.ss_sp = std::malloc(ALT_STACK_SIZE);  // kept for the life of the process
    if (!st.ss_sp) return;
    st.ss_size = ALT_STACK_SIZE;
    ::sigaltstack(&st, nullptr);
}

void print(int fd, std::string_view stream, std::string_view text, const std::source_location& where) {
    auto r = util::write_all(fd, text);
    if (r) return;
    const util::Error& e = r.error();
    // With an errno the cause takes the "(os error N)" form that closed_output looks for.
    std::string cause = e.code ? fmt::format("{} (os error {})", std::strerror(e.code), e.code) : e.message;
    fault(fmt::format("failed printing to {}: {}", stream, cause), location_text(where));
}

// --- the stderr capture ---

void capture_line(std::string_view raw) {
    std::string text = util::lossy_utf8(raw);
    std::string_view line = redact::trim_white_end(text);
    if (line.empty()) return;
    std::string time = now();
    int echo = ECHO.load();
    if (echo >= 0) {
        std::string e = fmt::format("{} {}\n", time, line);
        (void)!::write(echo, e.data(), e.size());
    }
    if (enabled(Level::info)) (void)append(part(), json_line(time, Level::info, part(), line, {{"src", "stderr"}}));
}

void capture_loop(int fd) {
    // With these two blocked here, the kernel delivers them to another thread, not to this reader.
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::string pending;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // `pending` carries an unfinished line over to the next read: "ab\ncd" logs "ab" and keeps
        // "cd" until its newline or the end of the pipe.
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            capture_line(std::string_view(pending).substr(start, nl + 1 - start));
        pending.erase(0, start);
    }
    if (!pending.empty()) capture_line(pending);
    ::close(fd);
}

}  // namespace

std::string backtrace_text() {
    Frames frames;
    if (backtrace_state* state = bt_state()) backtrace_full(state, 0, frame_found, frame_error, &frames);
    if (frames.n == 0) return "(no backtrace available on this platform)";
    if (!frames.text.empty() && frames.text.back() == '\n') frames.text.pop_back();
    return frames.text;
}

util::Result<fs::path> write_crash_file(const fs::path& dir, std::int64_t secs, Part part, std::string_view text) {
    ZARV_TRY(util::create_dirs(dir, 0700));
    for (int i = 0; i <= 20; ++i) {
        fs::path file = dir / (i == 0 ? fmt::format("{}-{}.txt", secs, part_name(part))
                                      : fmt::format("{}-{}-{}.txt", secs, part_name(part), i));
        // O_EXCL makes the open fail with EEXIST on an existing file, so an earlier report is not
        // overwritten and the next number is tried.
        util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return util::fail_errno(errno, file.string());
        }
        ZARV_TRY(util::write_all(fd.get(), text));
        // Closed by hand because some write errors show only at close, and the destructor could
        // not report them.
        ZARV_TRY(fd.close());
        return file;
    }
    return util::fail(util::Kind::already_exists, fmt::format("{}: too many crash files in one second", dir.string()));
}

void install_panic_hook() {
    static std::once_flag once;
    // A second run would save on_signal as its own previous action, and on_signal would then call
    // itself without end.
    std::call_once(once, [] {
        ::signal(SIGPIPE, SIG_IGN);
        (void)bt_state();
        install_alt_stack();
        for (int sig : FATAL_SIGNALS) {
            struct sigaction sa = {};
            sa.sa_sigaction = on_signal;
            // SA_ONSTACK moves the handler to the alternate stack; after a stack overflow the
            // normal one has no room for it.
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
            ::sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, &g_prev_action[sig]);
        }
        g_prev_terminate = std::set_terminate(on_terminate);
        util::set_thread_fault_handler(on_thread_fault);
        g_installed.store(true);
    });
}

void panic(std::string_view message, std::source_location where) { fault(message, location_text(where)); }

void out(std::string_view text, std::source_location where) { print(1, "stdout", text, where); }
void err(std::string_view text, std::source_location where) {
    if (ECHO.load() >= 0) {
        // Handled here as the capture thread would, so that a message printed just before the
        // process exits is not lost in the pipe.
        for (std::size_t start = 0; start < text.size();) {
            std::size_t nl = text.find('\n', start);
            std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
            capture_line(text.substr(start, end - start));
            start = end;
        }
        return;
    }
    print(2, "stderr", text, where);
}

void capture_stderr() {
    if (ECHO.load() != -1) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    // A copy of the old stderr, close-on-exec so that child programs do not inherit it. Descriptor
    // 2 itself stays open across exec, so what they print there enters the pipe.
    int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    if (saved < 0 || ::dup2(p[1], 2) < 0) {
        ::close(p[0]);
        ::close(p[1]);
        if (saved >= 0) ::close(saved);
        return;
    }
    ::close(p[1]);
    // Stored before the reader starts, so that its first lines are echoed too.
    ECHO.store(saved);
    int reader = p[0];
    auto started = util::spawn_detached("zarv-stderr", [reader] { capture_loop(reader); });
    if (!started) {
        // Undoes the capture: ECHO is reset before its descriptor is closed, and descriptor 2 gets
        // the old stderr back.
        ECHO.store(-1);
        ::dup2(saved, 2);
        ::close(saved);
        ::close(reader);
    }
}

}  // namespace zarv::diag
