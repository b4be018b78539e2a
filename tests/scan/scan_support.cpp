/*
 * Opens a store under a temporary folder, loads the busybox archive into it and keeps the one
 * image that comes out, throwing when a step fails so that no test starts on a half-built store.
 */
#include "scan_support.hpp"

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "image/archive.hpp"
#include "util/fd.hpp"

// The image tests' fixtures (temporary folders, child processes, the busybox image), built here too.
#include "image/fixture_support.cpp"

namespace scan_test {

namespace fs = std::filesystem;

BusyboxStore::BusyboxStore() {
    auto opened = zarv_image::store::Store::open(dir.path() / "data");
    if (!opened) throw std::runtime_error(opened.error().text());
    store = *opened;
    util::UniqueFd fd(::open(image_test::busybox().docker_archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open the busybox archive");
    auto loaded = zarv_image::archive::load_fd(fd.get(), store);
    // An empty result would make front() undefined, and several images would leave the choice
    // unclear.
    if (!loaded || loaded->size() != 1) throw std::runtime_error("busybox did not load");
    image = loaded->front();
}

std::string file_digest(const fs::path& path) {
    return zarv_image::store::sha256_digest(image_test::read_file(path));
}

}  // namespace scan_test
