/*
 * Boots a virtual machine and talks to the agent inside it over one connection. Guest::boot finds
 * the kernel and initramfs through guest_dir, prepares the disk and MAC address when devices are
 * wanted, starts the machine, then waits for the agent's connection and its Hello before it sends
 * the host's time. After that, read and send carry one message at a time through the guest's own
 * two buffers. Guest::shutdown uses the guest up: it asks for power-off and consumes machine
 * events until the machine has stopped or has to be forced. A failing step returns early, and the
 * half-built guest is released by its destructors.
 */
#include "guest/guest.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "image/store.hpp"
#include "proto/guest_abi.hpp"
#include "util/command.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::guest {

namespace fs = std::filesystem;
namespace apple = zarv_vmm::apple;
namespace proto = zarv_proto;
using util::Kind;
using util::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

// The file at the root of a build folder that marks it as one.
constexpr const char* checkout_marker = "CMakeCache.txt";

// Follows symbolic links, and counts any stat failure as "no", so a missing path and an unreadable
// one look alike to the callers.
bool is_regular(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A copy that keeps the holes of a sparse image: the template is mostly empty.
util::Result<void> copy_sparse(const fs::path& from, const fs::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return util::fail_errno(errno);
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return util::fail_errno(errno);
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return util::fail_errno(errno);
    // The full length is set before any data is written. Ranges the loop skips, including a hole
    // at the very end, then read as zeros without taking up blocks.
    if (::ftruncate(out.get(), st.st_size) != 0) return util::fail_errno(errno);
    off_t pos = 0;
    std::string buf(1 << 20, '\0');
    while (pos < st.st_size) {
        // Hops from one data range to the next. In a 10 MiB file with data from 4 to 5 MiB, the
        // first pass finds data at 4 and the hole at 5, copies that 1 MiB and sets pos to 5; the
        // next search fails with ENXIO and ends the loop.
        off_t data = ::lseek(in.get(), pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole remains
            return util::fail_errno(errno);
        }
        off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        if (hole < 0) return util::fail_errno(errno);
        for (off_t at = data; at < hole;) {
            std::size_t want = std::size_t(std::min<off_t>(hole - at, off_t(buf.size())));
            ssize_t n = ::pread(in.get(), buf.data(), want, at);
            if (n < 0) {
                if (errno == EINTR) continue;
                return util::fail_errno(errno);
            }
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                // pwrite may take fewer bytes than offered, so the rest goes out at the matching
                // offset until the whole piece is written.
                ssize_t w = ::pwrite(out.get(), buf.data() + done, std::size_t(n - done), at + done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return util::fail_errno(errno);
                }
                done += w;
            }
            at += n;
        }
        pos = hole;
    }
    // Flushed before the caller renames the copy to its final name, so that name does not come to
    // stand for data that is not on disk yet.
    if (::fsync(out.get()) != 0) return util::fail_errno(errno);
    return out.close();
}

// Accepts exactly six pairs of hexadecimal digits in either case, such as "02:1a:ff:00:3c:9e".
// Indexes 2, 5, 8, 11 and 14 leave remainder 2 when divided by 3 and must be colons; the other
// twelve must be digits.
bool mac_text_ok(std::string_view s) {
    if (s.size() != 17) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}


}  // namespace

// The first match wins: the bundle beside the executable, then the nearest folder above it that
// looks like a build folder, then the relative default. With /b/CMakeCache.txt and a folder
// /b/guest, the executable /b/src/app gives /b/guest/out/x86_64.
fs::path guest_dir_from(const std::optional<fs::path>& exe) {
    if (!exe) return "guest/out/x86_64";
    fs::path bundle = exe->parent_path() / ".." / "Resources" / "guest";
    if (is_regular(bundle / "bzImage")) return bundle;
    for (fs::path dir = *exe;; dir = dir.parent_path()) {
        // The marker alone is not enough: an unrelated build folder without a "guest" folder is
        // passed over and the search goes on upwards.
        if (is_regular(dir / checkout_marker) && is_dir(dir / "guest")) return dir / "guest" / "out" / "x86_64";
        // The root is its own parent, and a relative path shrinks to an empty one; without both
        // tests the climb would not end.
        if (dir == dir.parent_path() || dir.empty()) break;
    }
    return "guest/out/x86_64";
}

fs::path guest_dir() {
    std::error_code ec;
    fs::path dir;
    if (auto setting = util::env("ZARV_GUEST_DIR")) {
        dir = *setting;
    } else {
        // When the link cannot be read, the search gets no executable path and falls straight to
        // the relative default.
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        dir = guest_dir_from(ec ? std::nullopt : std::optional<fs::path>(exe));
    }
    // Whole, so that every error about the guest's files names the place that was looked at: a
    // daemon's working folder is "/", not the one its settings were written for.
    fs::path whole = fs::absolute(dir, ec);
    return ec ? dir : whole;
}

// The console device is named in both cases; without a wanted console the kernel is merely
// silenced. panic=-1 makes a panicking kernel reboot at once instead of hanging.
std::string command_line(bool console) {
    std::string line = "console=hvc0 rdinit=/init panic=-1 rcupdate.rcu_expedited=1 swiotlb=noforce";
    if (!console) line += " quiet loglevel=0";
    return line;
}

util::Result<fs::path> prepare_data_disk(const fs::path& guest, const fs::path& data_root) {
    fs::path vm = data_root / "vm";
    ZARV_TRY(util::create_dirs(vm, 0755));
    fs::path disk = vm / "data.img";
    struct stat st;
    // An existing disk is returned untouched, so what the guest stored on it survives later boots,
    // even when the template has changed since.
    if (::stat(disk.c_str(), &st) == 0) return disk;
    fs::path tmp = vm / "data.img.tmp";
    fs::path tmpl = guest / "data.img";
    if (!is_regular(tmpl)) tmpl = guest / ".." / "data.img";
    if (is_regular(tmpl)) {
        if (auto r = copy_sparse(tmpl, tmp); !r) {
            ::unlink(tmp.c_str());
            return util::fail(r.error().kind,
                              fmt::format("copy data disk template {}: {}", tmpl.string(), r.error().text()));
        }
    } else {
        fs::path archive = guest / "data.img.tgz";
        fs::path scratch = vm / "unpack";
        std::error_code ec;
        // Removes what an interrupted earlier unpacking may have left, so the rename below cannot
        // pick up an old image.
        fs::remove_all(scratch, ec);
        ZARV_TRY(util::create_dirs(scratch, 0755));
        int status = ZARV_TRY(util::run_wait({"/usr/bin/tar", "-xzf", archive.string(), "-C", scratch.string()}));
        if (status != 0)
            return util::fail(Kind::other, fmt::format("could not unpack the data disk template {}", archive.string()));
        // The scratch folder lies inside the same "vm" folder as the target, which keeps this a
        // rename within one file system rather than a copy.
        if (::rename((scratch / "data.img").c_str(), tmp.c_str()) != 0)
            return util::fail_errno(errno, (scratch / "data.img").string());
        fs::remove_all(scratch, ec);
    }
    // The disk gets its final name as the last step. A run that stops earlier leaves at most
    // data.img.tmp, which the existence check above ignores and the next run overwrites.
    if (::rename(tmp.c_str(), disk.c_str()) != 0) return util::fail_errno(errno, disk.string());
    return disk;
}

util::Result<std::string> mac_address(const fs::path& data_root) {
    fs::path file = data_root / "vm" / "mac";
    // A file that is missing or cannot be read is no error here; a new address is made instead.
    if (auto text = util::read_file(file, 4096)) {
        auto t = util::trim(*text);
        // A file that does not hold an address is replaced: the machine would refuse it at
        // every boot otherwise.
        if (mac_text_ok(t)) return std::string(t);
    }
    UniqueFd rnd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!rnd) return util::fail_errno(errno, "/dev/urandom");
    unsigned char b[6];
    ZARV_TRY(util::read_exact(rnd.get(), std::span(reinterpret_cast<char*>(b), sizeof b)));
    // Clears the two lowest bits of the first byte, then sets the second lowest: a unicast address
    // marked as locally administered. 0xB7 becomes 0xB4 and then 0xB6.
    b[0] = static_cast<unsigned char>((b[0] & 0xFC) | 0x02);
    std::string mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
    ZARV_TRY(util::create_dirs(file.parent_path(), 0755));
    // Saved before it is returned, so the next boot finds the same address. If saving fails the
    // call fails, rather than giving the guest an address that would change.
    ZARV_TRY(util::write_atomic(file, mac, 0644));
    return mac;
}

util::Result<Guest> Guest::boot(const BootConfig& config) {
    // Stands for the host's virtualization support: the process guest needs time namespaces.
    if (::access("/proc/self/ns/time", F_OK) != 0)
        return util::fail(Kind::other, "this Mac does not support virtualization");

    fs::path dir = guest_dir();
    apple::VmConfig vc;
    vc.command_line = command_line(config.console);
    vc.cpus = config.cpus.value_or(2);
    vc.memory_mib = config.memory_mib.value_or(1024);
    vc.kernel = dir / "bzImage";
    vc.initrd = dir / "initramfs.cpio";
    vc.boot_port = 1024;
    if (config.console) {
        // Duplicates stdout to a number of 3 or more, so that closing the machine's console
        // descriptor leaves the process's own stdout open.
        int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return util::fail_errno(errno);
        vc.console_fd = fd;
    }
    UniqueFd console_guard(vc.console_fd);  // closed here when a step before the start fails
    if (config.devices) {
        auto root = ZARV_TRY(paths::data_dir());
        vc.disk = ZARV_TRY(prepare_data_disk(dir, root));
        vc.mac = ZARV_TRY(mac_address(root));
        vc.share = std::pair<fs::path, std::string>("/", zarv_proto::guest_abi::host_share_tag);
    }

    auto t0 = Clock::now();
    // Released as late as possible: up to here an early return closes the descriptor through the
    // guard, and from here it travels with the configuration.
    vc.console_fd = console_guard.release();
    auto vm = ZARV_TRY(apple::Vm::start(std::move(vc)));
    Guest g;
    g.started = std::chrono::duration_cast<Duration>(Clock::now() - t0);
    g.vm = std::move(vm);

    // The first event decides the boot: a connection supplies the agent's descriptor, while no
    // event, an error or any other event ends it.
    auto event = g.vm.next_event();
    if (!event) return util::fail(Kind::timed_out, "guest did not connect within 10 s");
    if (auto* c = std::get_if<apple::Event::Connection>(&event->value)) {
        g.fd = std::move(c->fd);
    } else if (auto* e = std::get_if<apple::Event::Error>(&event->value)) {
        return util::fail(Kind::other, fmt::format("guest stopped before connecting: Some({})", proto::quote(e->text)));
    } else {
        return util::fail(Kind::other, "guest stopped before connecting: None");
    }

    g.read_buf.reserve(256);
    g.write_buf.reserve(64);
    // The agent speaks first. Nothing is sent until its Hello has arrived and its protocol number
    // equals ours exactly.
    auto first = ZARV_TRY(g.read());
    auto* hello = first.get<proto::Hello>();
    if (!hello) return util::fail(Kind::other, fmt::format("expected Hello, got {}", proto::to_text(first)));
    if (hello->protocol != proto::protocol_version)
        return util::fail(Kind::other,
                          fmt::format("the VM agent speaks protocol {}, this Zarv speaks {}: quit Zarv and open it again",
                                      hello->protocol, proto::protocol_version));
    g.ready = std::chrono::duration_cast<Duration>(Clock::now() - t0);
    g.guest_init = Duration(hello->init_start_ns);
    // Both times are unsigned, so a ready time before the start would wrap to a huge value. 300
    // and 500 give 200 ns; 300 and 200 give 0.
    g.guest_ready = Duration(hello->ready_ns >= hello->init_start_ns ? hello->ready_ns - hello->init_start_ns : 0);
    g.hello = *hello;

    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Needs the connection and the accepted Hello, so it comes last. A host clock set before 1970
    // is sent as 0 instead of wrapping.
    ZARV_TRY(g.send(proto::SetTime{.unix_ns = ns > 0 ? std::uint64_t(ns) : 0}));
    return g;
}

util::Result<proto::Msg> Guest::read() {
    ZARV_TRY(zarv_proto::read_frame_eager(fd.get(), read_buf));
    auto m = proto::decode(read_buf);
    if (!m) return util::fail(Kind::invalid_data, proto::to_text(m.error()));
    return *m;
}

// The buffer is emptied first so that an earlier frame is not sent again. When encoding fails,
// nothing has been written to the connection.
util::Result<void> Guest::send(const proto::Msg& m) {
    write_buf.clear();
    ZARV_TRY(m.encode(write_buf));
    return util::write_all(fd.get(), write_buf);
}

util::Result<Duration> Guest::shutdown() && {
    Guest g = std::move(*this);  // whatever happens, the machine and the link end with this call
    auto t0 = Clock::now();
    ZARV_TRY(g.send(proto::Shutdown{}));
    // Waits through late connections until the machine reports an outcome. If next_event gives up
    // without one, the machine is stopped by force and the call still reports a time-out.
    for (;;) {
        auto event = g.vm.next_event();
        if (!event) {
            g.vm.force_stop();
            return util::fail(Kind::timed_out, "guest did not power off; forced");
        }
        if (std::holds_alternative<apple::Event::Connection>(event->value)) continue;  // closed as it goes
        if (auto* e = std::get_if<apple::Event::Error>(&event->value)) return util::fail(Kind::other, e->text);
        return std::chrono::duration_cast<Duration>(Clock::now() - t0);
    }
}

}  // namespace zarv::guest
