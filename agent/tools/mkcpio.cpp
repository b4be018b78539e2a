// zarv-mkcpio: makes the guest's initramfs, a newc cpio archive.
//
//   zarv-mkcpio OUT [--init BIN] [--exe DEST SRC] [--busybox SRC] [--file DEST SRC] [--dir DEST]
//
// --init and --exe add a program with the shared libraries it needs (found with ldd); --busybox
// adds busybox with a link for each of its applets. The layout of /bin, /sbin and /lib follows
// the host's (merged into /usr or not), so that the programs find their libraries where ldd did.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "vmm/cpio.hpp"

namespace fs = std::filesystem;

namespace {

// `source` stays empty for a folder, and `mode` is not passed on for a link.
struct Entry {
    enum Type { dir, file, link } type = dir;
    std::string source;  // file: host path; link: target
    mode_t mode = 0755;
};

// Keys are archive paths without a leading slash. The map's sorting puts "usr" before "usr/bin",
// so each folder is written ahead of its contents, as unpacking a cpio archive requires.
std::map<std::string, Entry> entries;
std::map<std::string, std::string> merged;  // "bin" -> "usr/bin" where the host merges them

std::string normal(std::string dest) {
    while (!dest.empty() && dest.front() == '/') dest.erase(0, 1);
    // Where the host links /bin to usr/bin, "/bin/sh" becomes "usr/bin/sh", since an entry cannot
    // lie below a link in the archive. The slash in the comparison keeps "binary/x" out, and a
    // bare "bin" stays as it is.
    for (auto& [top, target] : merged) {
        if (dest.starts_with(top + "/")) return target + dest.substr(top.size());
    }
    return dest;
}

// Expects a path from `normal`: with a leading slash the loop would never end, as the parent of
// "/" is "/". try_emplace leaves an entry that is already there alone, be it a link or a folder
// with another mode.
void add_dirs(const std::string& path) {
    fs::path p(path);
    for (fs::path parent = p.parent_path(); !parent.empty(); parent = parent.parent_path()) {
        entries.try_emplace(parent.string(), Entry{Entry::dir, {}, 0755});
    }
}

// A later entry for the same path replaces the earlier one. A path that is empty once its slashes
// are gone is dropped, as the root needs no entry.
void add(std::string dest, Entry e) {
    dest = normal(std::move(dest));
    if (dest.empty()) return;
    add_dirs(dest);
    entries[dest] = std::move(e);
}

// The exit status is not passed on; a command that cannot run simply yields no output.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

void add_file(const std::string& dest, const fs::path& src) {
    struct stat st{};
    if (::stat(src.c_str(), &st) != 0) {
        std::cerr << "zarv-mkcpio: " << src << " not found\n";
        std::exit(1);
    }
    // Links on the host are resolved for both contents and mode, so the archive holds the real
    // file under the name asked for.
    add(dest, Entry{Entry::file, fs::canonical(src).string(), mode_t(st.st_mode & 07777)});
}

// The program's shared libraries, each where the dynamic loader will look for it.
void add_libraries(const fs::path& program) {
    std::istringstream in(run("ldd '" + program.string() + "' 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        std::string path;
        // ldd prints "libc.so.6 => /lib/libc.so.6 (0x...)" for a library and
        // "/lib64/ld-linux-x86-64.so.2 (0x...)" for the loader, which has no arrow. Cutting at the
        // next space drops the address.
        auto arrow = line.find("=> ");
        if (arrow != std::string::npos) path = line.substr(arrow + 3);
        else path = line.substr(line.find_first_not_of(" \t"));
        path = path.substr(0, path.find(' '));
        if (path.empty() || path[0] != '/') continue;  // the vDSO, or "not a dynamic executable"
        fs::path p(path);
        // Only the folder is resolved, for instance /lib to /usr/lib. The file name stays, because
        // the loader looks for the name the program records, even where that is a link to a
        // versioned file on the host.
        add_file((fs::weakly_canonical(p.parent_path()) / p.filename()).string(), p);
    }
}

void write_text(const std::string& dest, std::string text, mode_t mode = 0644) {
    fs::path tmp = fs::temp_directory_path() / ("zarv-mkcpio-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(entries.size()));
    // The unnamed stream closes at the end of this statement, so the text is on disk before
    // `add_file` looks at it.
    std::ofstream(tmp) << text;
    add_file(dest, tmp);
    // `add_file` took the mode from the temporary file, where it depends on the umask, so the
    // wanted one is put in afterwards. The temporary file has to stay until `main` reads it for
    // the archive.
    entries[normal(dest)].mode = mode;
    entries[normal(dest)].source = tmp.string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: zarv-mkcpio OUT [--init BIN] [--exe DEST SRC] [--busybox SRC] [--file DEST SRC] [--dir DEST]\n";
        return 1;
    }
    fs::path out = argv[1];
    // Has to run before the first `add`, because `normal` relies on `merged`. The links go into
    // `entries` directly, with a target free of its leading slash and so relative to the archive's
    // root.
    for (const char* top : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        fs::path host = fs::path("/") / top;
        std::error_code ec;
        if (fs::is_symlink(host, ec)) {
            std::string target = fs::read_symlink(host, ec).string();
            while (!target.empty() && target.front() == '/') target.erase(0, 1);
            entries[top] = Entry{Entry::link, target, 0777};
            merged[top] = target;
        }
    }
    for (const char* d : {"proc", "sys", "dev", "tmp", "run", "etc", "root", "mnt", "var/lib", "usr/bin", "usr/sbin"})
        add(d, Entry{Entry::dir, {}, 0755});
    std::vector<std::string> temps;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&](int n) {
            // With argc 4 and "--exe" at index 2, two values would need index 4, so 2 + 2 >= 4
            // stops it.
            if (i + n >= argc) {
                std::cerr << "zarv-mkcpio: " << a << " needs " << n << " values\n";
                std::exit(1);
            }
        };
        if (a == "--init") {
            need(1);
            std::string src = argv[++i];
            // Without its debug sections init is a fraction of the size, and the guest unpacks it
            // at every boot.
            fs::path stripped = fs::temp_directory_path() / ("zarv-mkcpio-init-" + std::to_string(::getpid()));
            // If strip is missing or fails, the branch below packs the program unstripped.
            if (std::system(("strip --strip-debug -o '" + stripped.string() + "' '" + src + "' 2>/dev/null").c_str()) == 0) {
                add_file("init", stripped);
                entries["init"].source = stripped.string();
                temps.push_back(stripped.string());
            } else {
                add_file("init", src);
            }
            add_libraries(src);
        } else if (a == "--exe") {
            need(2);
            add_file(argv[i + 1], argv[i + 2]);
            add_libraries(argv[i + 2]);
            i += 2;
        } else if (a == "--file") {
            need(2);
            add_file(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (a == "--dir") {
            need(1);
            add(argv[++i], Entry{Entry::dir, {}, 0755});
        } else if (a == "--busybox") {
            need(1);
            std::string src = argv[++i];
            add_file("usr/bin/busybox", src);
            add_libraries(src);
            // busybox lists its applets with their paths, such as "bin/sh", which `normal` moves
            // along with a merged folder. Its own entry is skipped, or it would become a link to
            // itself.
            std::istringstream in(run("'" + src + "' --list-full"));
            std::string applet;
            while (std::getline(in, applet)) {
                if (applet.empty() || normal(applet) == "usr/bin/busybox") continue;
                // This covers programs named before --busybox. One named after it replaces the
                // applet's link through `add`.
                if (entries.count(normal(applet))) continue;  // a real program wins
                add(applet, Entry{Entry::link, "/usr/bin/busybox", 0777});
            }
        } else {
            std::cerr << "zarv-mkcpio: unknown option " << a << "\n";
            return 1;
        }
    }
    write_text("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n");
    write_text("etc/group", "root:x:0:\nnogroup:x:65534:\n");
    write_text("etc/hostname", "zarv\n");

    zarv_vmm::cpio::Writer w;
    for (auto& [name, e] : entries) {
        switch (e.type) {
            case Entry::dir: w.dir(name, e.mode); break;
            case Entry::link: w.symlink(name, e.source); break;
            case Entry::file: {
                std::ifstream in(e.source, std::ios::binary);
                std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                w.file(name, data, e.mode);
                // Temporary files are recognised by their name and removed once their contents are
                // in the archive.
                if (e.source.find("/zarv-mkcpio-") != std::string::npos) fs::remove(e.source);
                break;
            }
        }
    }
    std::string archive = w.finish();
    // The stripped init is usually gone by now through the loop above; fs::remove only returns
    // false for a missing file.
    for (auto& t : temps) fs::remove(t);
    // The archive is written beside its destination and renamed over it, so a reader of OUT finds
    // the old file or the new one, not a half-written one. The inner block closes the stream
    // before the rename.
    fs::path tmp = out;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary);
        f.write(archive.data(), std::streamsize(archive.size()));
        if (!f) {
            std::cerr << "zarv-mkcpio: cannot write " << tmp << "\n";
            return 1;
        }
    }
    fs::rename(tmp, out);
    return 0;
}
