// Helpers for tests that run process guests: small guest roots and checks that nothing is left.
#pragma once

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <vector>

#include "util/fd.hpp"
#include "vmm/cpio.hpp"

namespace vmm_test {

namespace fs = std::filesystem;

// The guest folder this build made.
inline fs::path built_guest_dir() { return fs::path(ZARV_BINARY_DIR) / "guest" / "out" / "x86_64"; }

inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

// A guest root whose init is a busybox shell script.
inline std::string script_root(const std::string& script) {
    zarv_vmm::cpio::Writer w;
    for (const char* d : {"bin", "proc", "sys", "dev", "mnt", "tmp"}) w.dir(d);
    auto busybox = util::read_file("/usr/bin/busybox");
    w.file("bin/busybox", busybox ? *busybox : std::string(), 0755);
    for (const char* a : {"sh", "mount", "umount", "cat", "echo", "sleep", "ls", "mkdir", "exit"})
        w.symlink(std::string("bin/") + a, "busybox");
    w.file("init", "#!/bin/sh\nexport PATH=/bin\n" + script, 0755);
    return w.finish();
}

// A guest folder in `dir` with a placeholder kernel and the given root.
inline void make_guest_dir(const fs::path& dir, const std::string& initrd) {
    fs::create_directories(dir);
    write_file(dir / "bzImage", "placeholder\n");
    write_file(dir / "initramfs.cpio", initrd);
}

// The machine's id, from its run folder "vm-<id>-XXXXXX".
inline std::string machine_id(const fs::path& run_dir) {
    std::string name = run_dir.filename().string();
    auto last = name.rfind('-');
    return name.substr(3, last - 3);
}

// Every cgroup folder of that machine that still exists.
inline std::vector<fs::path> cgroups_left(const std::string& id) {
    std::vector<fs::path> out;
    std::error_code ec;
    std::string want = "zarv-vm-" + id;
    for (auto it = fs::recursive_directory_iterator("/sys/fs/cgroup", fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it.depth() > 4) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory(ec) && it->path().filename() == want) out.push_back(it->path());
    }
    return out;
}

// Loop devices still backed by `file`.
inline std::vector<std::string> loops_on(const fs::path& file) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/sys/block", ec)) {
        auto backing = util::read_file((e.path() / "loop" / "backing_file").string());
        if (backing && backing->find(file.string()) == 0) out.push_back(e.path().filename().string());
    }
    return out;
}

inline bool process_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace vmm_test
