/*
 * Takes the busybox image from a fixture script to a running guest. busybox_archive builds the
 * tar, load_busybox reads it into a store, and boot_with_layers starts a guest and sends it the
 * layers from that store. Results come back through out parameters, since the gtest ASSERT macros
 * need functions that return void. leftovers looks at the host afterwards for traces of a test's
 * folder.
 */
#include "support/guest_setup.hpp"

#include <cctype>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/run.hpp"
#include "image/archive.hpp"
#include "support/process.hpp"

namespace testing_support {

namespace fs = std::filesystem;

const fs::path& busybox_archive() {
    // The script runs on the first call only, and threads that call meanwhile wait for it. If it
    // throws, the static stays unset and the next call runs the script again.
    static const fs::path archive = [] {
        fs::path dir = fs::path(ZARV_BINARY_DIR) / "fixtures" / "busybox";
        fs::path script = fs::path(ZARV_SOURCE_DIR) / "tests" / "fixtures" / "busybox-image.sh";
        Exit e = run({"/bin/sh", script.string(), dir.string()});
        if (e.status != 0) throw std::runtime_error("busybox fixture failed: " + e.err);
        return dir / "busybox.tar";
    }();
    return archive;
}

void load_busybox(const fs::path& root, LoadedBusybox& out) {
    auto st = zarv_image::store::Store::open(root);
    ASSERT_TRUE(st) << st.error().text();
    int fd = ::open(busybox_archive().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto loaded = zarv_image::archive::load_fd(fd, *st);
    ::close(fd);
    ASSERT_TRUE(loaded) << loaded.error().text();
    // Only the first image of the archive is used.
    out.layers = loaded->front().layers;
    out.store.emplace(std::move(*st));
}

std::vector<std::string> top_first(const std::vector<zarv_image::store::Layer>& layers) {
    std::vector<std::string> out;
    // Layers listed as base, app come out as app, base.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) out.push_back(it->digest);
    return out;
}

void boot_with_layers(const zarv_image::store::Store& store, const std::vector<zarv_image::store::Layer>& layers,
                      std::optional<zarv::guest::Guest>& out, bool console) {
    auto booted = zarv::guest::Guest::boot({.console = console, .devices = true});
    ASSERT_TRUE(booted) << booted.error().text();
    auto sent = zarv::run::ensure_layers(*booted, store, layers);
    if (!sent) {
        // FAIL returns from the function, so the guest is shut down before it. EXPECT lets the
        // test report a failed shutdown as well as the send error, and `out` stays empty.
        auto down = std::move(*booted).shutdown();
        EXPECT_TRUE(down) << down.error().text();
        FAIL() << sent.error().text();
    }
    out.emplace(std::move(*booted));
}

std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    std::istringstream mounts(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);)
        if (line.find(dir.string()) != std::string::npos) out.push_back("mount: " + line);
    std::istringstream loops(run({"losetup", "-a"}).out);
    for (std::string line; std::getline(loops, line);)
        if (line.find(dir.string()) != std::string::npos) out.push_back("loop: " + line);
    for (const auto& p : fs::directory_iterator("/proc")) {
        std::string name = p.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // The test itself is left out, as its own environment may name the folder.
        if (name == std::to_string(::getpid())) continue;
        // environ separates its entries with NUL bytes, which std::string searches across. A
        // process that has gone or cannot be read gives an empty text and so no match.
        if (read_text(p.path() / "environ").find(dir.string()) != std::string::npos) out.push_back("process: " + name);
    }
    return out;
}

}  // namespace testing_support
