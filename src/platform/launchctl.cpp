/*
 * Loads, starts, stops and unloads jobs described by property lists, keeping their state in files
 * instead of in a daemon. `bootstrap` writes a record per label into the domain's folder, and
 * `start` fills in the pid and start time. The other commands read that record back and compare it
 * with /proc before they rely on the pid. Nothing supervises a started program, so its end is
 * noticed only when a later call looks. Expected outcomes come back as number codes, while
 * malformed targets and failed record writes come back as errors.
 */
#include "platform/launchctl.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "platform/sysroot.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::platform::launchctl {

namespace fs = std::filesystem;

namespace {

// Decodes in one pass from left to right, so a replacement is not read again: `&amp;lt;` becomes
// `&lt;`, not `<`. Other text after an ampersand, numeric references included, is copied
// unchanged.
std::string unescape(std::string_view s) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        bool done = false;
        if (s[i] == '&')
            for (auto [name, c] : entities)
                if (s.substr(i, name.size()) == name) {
                    out += c;
                    i += name.size();
                    done = true;
                    break;
                }
        if (!done) out += s[i++];
    }
    return out;
}

// The text of the element that follows `<key>KEY</key>`, with its tag name, or nothing.
struct Value {
    std::string_view tag;
    std::string_view body;
};
// Takes the first key of that name anywhere in the text, whatever its nesting. The views in the
// result point into `text`, which must outlive them. For `<key>Label</key><string>a</string>` the
// tag is `string` and the body `a`.
std::optional<Value> value_of(std::string_view text, std::string_view key) {
    auto at = text.find(fmt::format("<key>{}</key>", key));
    if (at == std::string_view::npos) return std::nullopt;
    // `<key>` and `</key>` have 5 and 6 characters, so adding 11 starts the search just past the
    // closing tag.
    at = text.find('<', at + key.size() + 11);
    if (at == std::string_view::npos) return std::nullopt;
    auto close = text.find('>', at);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = text.substr(at + 1, close - at - 1);
    // A self-closed element such as `<true/>` gives the tag `true` and an empty body.
    if (!tag.empty() && tag.back() == '/') return Value{tag.substr(0, tag.size() - 1), {}};
    auto end = text.find(fmt::format("</{}>", tag), close);
    if (end == std::string_view::npos) return std::nullopt;
    return Value{tag, text.substr(close + 1, end - close - 1)};
}

std::optional<std::string> string_of(std::string_view text, std::string_view key) {
    auto v = value_of(text, key);
    if (!v || v->tag != "string") return std::nullopt;
    return unescape(v->body);
}

// "gui/501" → this layer's record folder for the domain. A user's domain lives with the user,
// the system domain under the system root.
util::Result<fs::path> domain_dir(std::string_view domain) {
    if (domain == "system") return platform::system_path("/var/db/zarv-launchd/system");
    // The part after `gui/` must be non-empty, hold no slash and parse as a number before it
    // becomes part of a folder name.
    if (domain.starts_with("gui/") && domain.size() > 4 && domain.find('/', 4) == std::string_view::npos &&
        util::parse_u64(domain.substr(4))) {
        // The folder follows the caller's HOME, not the uid in the domain, so the same target
        // under another HOME finds other records.
        auto home = util::env("HOME");
        if (!home || home->empty()) return util::fail(util::Kind::other, "HOME is not set");
        return fs::path(*home) / ".local/state/zarv-launchd" / fmt::format("gui-{}", domain.substr(4));
    }
    return util::fail(util::Kind::invalid_input, fmt::format("unknown launchd domain {}", domain));
}

struct Target {
    fs::path dir;
    std::string label;
};
// Splits at the last slash, since the domain may hold one itself: `gui/501/com.x` gives the domain
// `gui/501` and the label `com.x`.
util::Result<Target> split_target(std::string_view target) {
    auto slash = target.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == target.size())
        return util::fail(util::Kind::invalid_input, fmt::format("not a service target: {}", target));
    std::string label(target.substr(slash + 1));
    if (label == "." || label == "..")
        return util::fail(util::Kind::invalid_input, fmt::format("not a service target: {}", target));
    return Target{ZARV_TRY(domain_dir(target.substr(0, slash))), label};
}

// What is kept of a loaded item: its plist, its running program, named by pid and start time so
// that a pid the kernel gave to another process is never signalled, and the environment it was
// loaded in (its entries, each ended by a NUL), which every start of it gets, as launchd gives a
// job its domain's environment and never that of whoever kickstarts it. An item recorded without
// one runs in the environment of the process that starts it.
struct Record {
    fs::path plist;
    pid_t pid = 0;
    // Kept as the text /proc gives and compared only for equality; empty until the job has been
    // started.
    std::string start;
    std::optional<std::string> environment;
};

fs::path record_path(const fs::path& dir, std::string_view label) { return dir / fmt::format("{}.job", label); }
fs::path environment_path(const fs::path& dir, std::string_view label) { return dir / fmt::format("{}.env", label); }

// This process's environment, as a record keeps it.
std::string this_environment() {
    std::string out;
    // An empty environment gives an empty string, which still counts as a recorded environment:
    // the job then starts with no variables instead of inheriting the caller's.
    for (char** e = environ; e && *e; ++e) {
        out += *e;
        out += '\0';
    }
    return out;
}

// Expects the three lines `write_record` lays down: plist path, pid, start time. Without a first
// line there is no record; a pid that does not parse stays 0, which `alive` takes as not running.
std::optional<Record> read_record(const fs::path& dir, std::string_view label) {
    std::ifstream in(record_path(dir, label));
    if (!in) return std::nullopt;
    Record r;
    std::string plist, pid;
    if (!std::getline(in, plist)) return std::nullopt;
    std::getline(in, pid);
    std::getline(in, r.start);
    r.plist = plist;
    if (auto n = util::parse_u64(pid)) r.pid = static_cast<pid_t>(*n);
    if (auto env = util::read_file(environment_path(dir, label).string(), 1 << 20)) r.environment = std::move(*env);
    return r;
}

util::Result<void> write_record(const fs::path& dir, std::string_view label, const Record& r) {
    // The environment first, so that no record is ever read without the one it was loaded with.
    if (r.environment) ZARV_TRY(util::write_atomic(environment_path(dir, label), *r.environment, 0600));
    return util::write_atomic(record_path(dir, label), fmt::format("{}\n{}\n{}\n", r.plist.string(), r.pid, r.start),
                              0600);
}

// Only a failure to remove the record itself reaches the caller, because that file alone makes an
// item count as loaded. It goes before the environment, the reverse of the order in which they are
// written, so a record is not left behind without its environment.
void remove_record(const fs::path& dir, std::string_view label, std::error_code& ec) {
    fs::remove(record_path(dir, label), ec);
    std::error_code ignored;
    fs::remove(environment_path(dir, label), ignored);
}

// The state letter and start time of a process, or nothing when it is gone.
struct ProcState {
    char state = '?';
    std::string start;
};
std::optional<ProcState> proc_state(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = util::read_file(fmt::format("/proc/{}/stat", pid), 4096);
    if (!text) return std::nullopt;
    // The program name in parentheses can hold spaces and parentheses of its own, so the fields
    // are counted from the last `)`. In `7 (a) b) S 1` the text handed on begins at `S`.
    auto paren = text->rfind(')');
    if (paren == std::string::npos || paren + 2 >= text->size()) return std::nullopt;
    std::istringstream fields(text->substr(paren + 2));
    ProcState st;
    fields >> st.state;
    std::string field;
    // The start time is field 22; the state was field 3.
    for (int i = 4; i <= 22 && fields >> field; ++i)
        if (i == 22) st.start = field;
    return st;
}

// A zombie (Z) or dead (X) process can still have its /proc entry, but it no longer runs anything
// and counts as gone.
bool alive(const Record& r) {
    auto st = proc_state(r.pid);
    return st && st->state != 'Z' && st->state != 'X' && st->start == r.start;
}

// Starts the job's program in a session of its own, not our child, with standard input from the
// null device, its output appended to the log files and the environment given (NUL-ended entries;
// none: this process's): the pid, or an error.
util::Result<pid_t> spawn(const Job& job, const std::optional<std::string>& environment) {
    // The child changes to `/` before exec and exec searches no PATH, so a relative name would not
    // mean what it meant to the caller.
    if (job.arguments.empty() || !fs::path(job.arguments[0]).is_absolute())
        return util::fail(util::Kind::invalid_input, "the job's program is not an absolute path");
    // The strings and pointer arrays are built before the first fork, because allocating memory in
    // the forked child of a process with threads can deadlock. The arrays point into `args` and
    // `env_block`, which must not change until exec.
    std::vector<std::string> args = job.arguments;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string env_block = environment.value_or(std::string());
    std::vector<char*> envp;
    // `A=1` and `B=2`, each ended by a NUL, give entries at offsets 0 and 4; a tail without its
    // NUL is dropped.
    for (std::size_t at = 0; environment && at < env_block.size();) {
        std::size_t end = env_block.find('\0', at);
        if (end == std::string::npos) break;
        envp.push_back(env_block.data() + at);
        at = end + 1;
    }
    envp.push_back(nullptr);
    std::string out = job.stdout_path.empty() ? std::string("/dev/null") : job.stdout_path;
    std::string err = job.stderr_path.empty() ? std::string("/dev/null") : job.stderr_path;
    for (const auto& log : {out, err})
        if (log != "/dev/null") {
            std::error_code ec;
            // A failure is not reported here: opening the log then fails in the child, which sends
            // the errno back.
            fs::create_directories(fs::path(log).parent_path(), ec);
        }

    // The middle process reports the program's pid on one pipe; the program reports on the other,
    // which closes on exec, the errno of a start that failed.
    int pids[2], errs[2];
    if (::pipe2(pids, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    if (::pipe2(errs, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(pids[0]);
        ::close(pids[1]);
        return util::fail_errno(e, "pipe");
    }
    // Forks twice: the middle process exits at once and is reaped below, so the program passes to
    // init or a subreaper and this process never has to wait for it. Not being the session's
    // leader, the program also does not gain a controlling terminal just by opening one.
    pid_t middle = ::fork();
    if (middle < 0) {
        int e = errno;
        for (int fd : {pids[0], pids[1], errs[0], errs[1]}) ::close(fd);
        return util::fail_errno(e, "fork");
    }
    if (middle == 0) {
        ::close(pids[0]);
        ::close(errs[0]);
        ::setsid();
        pid_t child = ::fork();
        if (child != 0) {
            // A failed second fork sends -1, which the parent's check for a positive pid turns
            // into an error. `_exit` skips the exit handlers and stdio buffers copied from the
            // caller, which would otherwise run or be flushed twice.
            std::int32_t v = child;
            (void)!::write(pids[1], &v, sizeof v);
            ::_exit(child < 0 ? 1 : 0);
        }
        ::close(pids[1]);
        ::signal(SIGPIPE, SIG_DFL);
        // The signal mask survives exec, so a TERM blocked in the caller would stay blocked in the
        // job and `stop` would have to wait for its KILL.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int e = err == out ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) {
            std::int32_t v = errno;
            (void)!::write(errs[1], &v, sizeof v);
            ::_exit(127);
        }
        int keep = errs[1];
        // Closes what the job would otherwise inherit from the caller, sparing 0 to 2 and the
        // errno pipe. With `keep` at 7 the ranges are 3 to 6 and 8 upwards; with `keep` at 3 the
        // first would be empty and is skipped.
        if (keep > 3) ::close_range(3, keep - 1, 0);
        ::close_range(keep + 1, ~0U, 0);
        if (::chdir("/") != 0) {}
        if (environment) ::execve(argv[0], argv.data(), envp.data());
        else ::execv(argv[0], argv.data());
        // Reached only when exec failed, as a successful one does not return.
        std::int32_t v = errno;
        (void)!::write(keep, &v, sizeof v);
        ::_exit(127);
    }
    ::close(pids[1]);
    ::close(errs[1]);
    // End of file before 4 bytes gives nothing. On the errno pipe that is the good case: exec
    // closed the last write end and the program is running. The parent had to close its own write
    // ends first, or this read would never see the end.
    auto read_word = [](int fd) -> std::optional<std::int32_t> {
        std::int32_t v = 0;
        std::size_t got = 0;
        while (got < sizeof v) {
            ssize_t n = ::read(fd, reinterpret_cast<char*>(&v) + got, sizeof v - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return v;
    };
    auto pid = read_word(pids[0]);
    // Blocks until the exec has succeeded or failed, so a pid is returned only for a program that
    // really started.
    auto exec_errno = read_word(errs[0]);
    ::close(pids[0]);
    ::close(errs[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
    if (!pid || *pid <= 0) return util::fail(util::Kind::other, "could not start the job");
    if (exec_errno) return util::fail_errno(*exec_errno, fmt::format("cannot run {}", job.arguments[0]));
    return static_cast<pid_t>(*pid);
}

// TERM, then KILL once the job's grace is over; gone when it is a zombie or another process.
void stop(const Record& r, std::chrono::seconds grace) {
    if (!alive(r)) return;
    ::kill(r.pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + grace;
    while (alive(r)) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(r.pid, SIGKILL);
            grace = std::chrono::seconds(5);  // KILL cannot be refused; only wait for the kernel
            until = std::chrono::steady_clock::now() + grace;
            while (alive(r) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The plist is read again for each command instead of being kept in the record, so an edit takes
// effect at the next start, and a deleted file makes `kickstart` give IO_ERROR.
util::Result<Job> load_job(const fs::path& plist) {
    auto text = util::read_file(plist.string(), 1 << 20);
    if (!text) return util::fail(text.error());
    return parse_plist(*text);
}

// Starts the recorded job and records its pid.
util::Result<bool> start(const fs::path& dir, const std::string& label, Record r, const Job& job) {
    auto pid = spawn(job, r.environment);
    if (!pid) return false;
    r.pid = *pid;
    auto st = proc_state(*pid);
    // A program that has already ended may have no /proc entry left; the empty start time then
    // makes `alive` answer false.
    r.start = st ? st->start : std::string();
    ZARV_TRY(write_record(dir, label, r));
    return true;
}

// Counts this bootstrap against ZARV_LAUNCHCTL_FAIL: true when it must fail.
bool fake_failure(const fs::path& dir) {
    // With the setting `2`, the first two bootstraps in a domain fail and the third goes through.
    // The count lives in a file of the domain's folder, so it carries over from one process to the
    // next. An unset or unparsable setting fails nothing.
    auto setting = util::env("ZARV_LAUNCHCTL_FAIL");
    if (!setting || setting->empty()) return false;
    if (*setting == "always") return true;
    auto limit = util::parse_u64(*setting);
    if (!limit) return false;
    fs::path counter = dir / "bootstrap-failures";
    unsigned long long done = 0;
    if (auto text = util::read_file(counter.string(), 64)) done = util::parse_u64(util::trim(*text)).value_or(0);
    if (done >= *limit) return false;
    (void)util::write_atomic(counter, fmt::format("{}\n", done + 1), 0600);
    return true;
}

}  // namespace

// Searches the text for the few keys it needs instead of parsing XML. A label and a program are
// required; the other keys may be missing.
util::Result<Job> parse_plist(std::string_view text) {
    Job job;
    auto label = string_of(text, "Label");
    // The label is both a file name and the last part of a target, and a slash would break either
    // use.
    if (!label || label->empty() || label->find('/') != std::string::npos)
        return util::fail(util::Kind::invalid_data, "the property list has no usable Label");
    job.label = *label;
    // `ProgramArguments` wins over `Program`: once the array is there, even an empty one,
    // `Program` is not read.
    if (auto args = value_of(text, "ProgramArguments"); args && args->tag == "array") {
        std::string_view rest = args->body;
        for (std::size_t at; (at = rest.find("<string>")) != std::string_view::npos;) {
            auto end = rest.find("</string>", at);
            if (end == std::string_view::npos) break;
            // `<string>` has 8 characters and `</string>` 9. In `<string>a</string>` the end tag
            // is at 9, so the body has 9 - 0 - 8 = 1 character and 18 are dropped.
            job.arguments.push_back(unescape(rest.substr(at + 8, end - at - 8)));
            rest.remove_prefix(end + 9);
        }
    } else if (auto program = string_of(text, "Program")) {
        job.arguments.push_back(*program);
    }
    if (job.arguments.empty()) return util::fail(util::Kind::invalid_data, "the property list names no program");
    job.stdout_path = string_of(text, "StandardOutPath").value_or("");
    job.stderr_path = string_of(text, "StandardErrorPath").value_or("");
    if (auto v = value_of(text, "RunAtLoad")) job.run_at_load = v->tag == "true";
    if (auto v = value_of(text, "ExitTimeOut"); v && v->tag == "integer")
        if (auto n = util::parse_u64(util::trim(v->body))) job.exit_timeout = std::chrono::seconds(*n);
    return job;
}

util::Result<int> bootstrap(std::string_view domain, const fs::path& plist) {
    fs::path dir = ZARV_TRY(domain_dir(domain));
    ZARV_TRY(util::create_dirs(dir, 0700));
    if (fake_failure(dir)) return IO_ERROR;
    auto job = load_job(plist);
    if (!job) return IO_ERROR;
    // Only a live program blocks a second bootstrap. An item that is loaded but not running is
    // replaced, its environment included.
    if (auto old = read_record(dir, job->label); old && alive(*old)) return IO_ERROR;
    std::error_code ec;
    // The path is made absolute because later commands may run from another working directory.
    Record r{fs::absolute(plist, ec), 0, {}, this_environment()};
    // Written before any start, so that a job without RunAtLoad is loaded too; `start` writes the
    // record again with the pid.
    ZARV_TRY(write_record(dir, job->label, r));
    if (job->run_at_load && !ZARV_TRY(start(dir, job->label, r, *job))) {
        // A failed first start takes the load back, so a following `kickstart` finds no such item.
        remove_record(dir, job->label, ec);
        return IO_ERROR;
    }
    return OK;
}

util::Result<int> bootout(std::string_view target) {
    Target t = ZARV_TRY(split_target(target));
    auto r = read_record(t.dir, t.label);
    if (!r) return NO_SUCH_PROCESS;
    auto job = load_job(r->plist);
    // A plist deleted or damaged since the load must not keep the item from being stopped, so a
    // grace of 20 seconds is used then. The stop comes before the record's removal, because only
    // the record knows the pid.
    stop(*r, job ? job->exit_timeout : std::chrono::seconds(20));
    std::error_code ec;
    remove_record(t.dir, t.label, ec);
    if (ec) return util::fail_errno(ec.value(), "cannot remove the job's record");
    return OK;
}

util::Result<int> kickstart(std::string_view target, bool kill_first) {
    Target t = ZARV_TRY(split_target(target));
    auto r = read_record(t.dir, t.label);
    if (!r) return NOT_FOUND;
    auto job = load_job(r->plist);
    if (!job) return IO_ERROR;
    if (alive(*r)) {
        // Without `-k` a running job is left alone and the call still succeeds.
        if (!kill_first) return OK;
        stop(*r, job->exit_timeout);
    }
    // The job starts in its recorded environment. Unlike in `bootstrap`, a failed start leaves the
    // record in place, so the item stays loaded and can be kickstarted again.
    return ZARV_TRY(start(t.dir, t.label, *r, *job)) ? OK : IO_ERROR;
}

namespace {

// A boot loads every launch daemon installed in the system folder, as launchd does, so that one
// copied there without a bootstrap still runs at the next boot. Best effort: the folder of records
// belongs to root.
void load_system_daemons() {
    auto dir = domain_dir("system");
    std::error_code ec;
    fs::path folder = platform::system_path("/Library/LaunchDaemons");
    if (!dir || !fs::is_directory(folder, ec)) return;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".plist") continue;
        auto job = load_job(entry.path());
        // An existing record wins, so its pid and environment are not overwritten. New ones are
        // only written here; starting them is left to `boot`.
        if (!job || read_record(*dir, job->label)) continue;
        if (!util::create_dirs(*dir, 0700)) return;
        (void)write_record(*dir, job->label, Record{entry.path(), 0, {}});
    }
}

}  // namespace

// Daemons are recorded first so that the loop finds and starts them with the rest. Pids left from
// before a restart do no harm, since `alive` also compares start times. The result counts the jobs
// started.
util::Result<int> boot() {
    int started = 0;
    load_system_daemons();
    for (std::string domain : {std::string("system"), fmt::format("gui/{}", ::getuid())}) {
        auto dir = domain_dir(domain);
        std::error_code ec;
        if (!dir || !fs::is_directory(*dir, ec)) continue;
        for (const auto& entry : fs::directory_iterator(*dir, ec)) {
            // The folder also holds the `.env` files and the failure counter.
            if (entry.path().extension() != ".job") continue;
            // `stem` drops only the last extension: `com.x.agent.job` gives `com.x.agent`.
            std::string label = entry.path().stem().string();
            auto r = read_record(*dir, label);
            if (!r || alive(*r)) continue;
            auto job = load_job(r->plist);
            // A plist that now carries another label is passed over, as starting it would record
            // its pid under the old one.
            if (!job || !job->run_at_load || job->label != label) continue;
            // A job that cannot be started is just not counted, but a failure to write its record
            // ends the whole boot.
            if (ZARV_TRY(start(*dir, label, *r, *job))) ++started;
        }
    }
    return started;
}

// A malformed target, an item not loaded and a program not running all give nothing.
std::optional<pid_t> pid_of(std::string_view target) {
    auto t = split_target(target);
    if (!t) return std::nullopt;
    auto r = read_record(t->dir, t->label);
    if (!r || !alive(*r)) return std::nullopt;
    return r->pid;
}

// `args` begins with the subcommand, not a program name. The count must match exactly, so an extra
// argument gives USAGE.
util::Result<int> run(const std::vector<std::string>& args) {
    if (args.size() == 3 && args[0] == "bootstrap") return bootstrap(args[1], args[2]);
    if (args.size() == 2 && args[0] == "bootout") return bootout(args[1]);
    if (args.size() == 2 && args[0] == "kickstart") return kickstart(args[1], false);
    if (args.size() == 3 && args[0] == "kickstart" && args[1] == "-k") return kickstart(args[2], true);
    return USAGE;
}

}  // namespace zarv::platform::launchctl
