/*
 * Gives the image tests their files, tars and child processes. make_tar builds an archive in
 * memory with libarchive, so tests can choose entry paths and link types freely. busybox() runs a
 * script through run() on first use and hands out the resulting paths and digests, read with
 * read_file. run() collects a child's output in temporary files, which it reads once the child has
 * ended.
 */
#include "fixture_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace image_test {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    // The unnamed stream is flushed and closed at the end of the statement, so the content can be
    // read back right away.
    std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> list_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec a missing directory gives the end iterator, hence an empty list.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

const Busybox& busybox() {
    static Busybox b;
    static std::once_flag once;
    // If the script fails, the exception leaves the flag unset and the next caller tries again.
    std::call_once(once, [] {
        fs::path dir = fs::path(ZARV_BINARY_DIR) / "fixtures" / "busybox";
        fs::path script = fs::path(ZARV_SOURCE_DIR) / "tests" / "fixtures" / "busybox-image.sh";
        Exit e = run({script.string(), dir.string()});
        if (e.status != 0) throw std::runtime_error("busybox fixture failed: " + e.err);
        b.dir = dir;
        b.docker_archive = dir / "busybox.tar";
        b.skopeo_archive = dir / "busybox-skopeo.tar";
        b.oci = dir / "oci";
        // Nothing is trimmed, so the script has to write the digests without a trailing newline.
        b.config_digest = read_file(dir / "config-digest");
        b.layer_digest = read_file(dir / "layer-digest");
    });
    return b;
}

namespace {
// The returned count tells libarchive how much was taken; each block is taken whole.
la_ssize_t append_cb(struct archive*, void* data, const void* buf, size_t n) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
}
}  // namespace

std::string make_tar(const std::vector<TarEntry>& entries) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    // Keeps libarchive from padding the last block to its full size, so small tars stay small.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(a, &out, nullptr, append_cb, nullptr);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, 0644);
        switch (e.type) {
            case '5': archive_entry_set_filetype(entry, AE_IFDIR); break;
            case '2':
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case '1':
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                break;
            default:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size goes into the header, which is written before the data.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(a, entry);
        if (e.type == '0' && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Runs a program, found through PATH, and waits for it. In env a value sets a variable and an
// empty optional removes it, in the child alone.
Exit run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
    TempDir logs;
    fs::path out = logs.path() / "out", err = logs.path() / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int n = ::open("/dev/null", O_RDONLY);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp needs a null pointer to end the list.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Exit r;
    // A child killed by a signal reports 128 plus its number, so signal 9 gives 137. 127 can mean
    // that the program could not be started.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

std::string zarv() { return (fs::path(ZARV_BINARY_DIR) / "zarv").string(); }

}  // namespace image_test
