// Helpers for the scan tests: a temporary store holding the busybox fixture image.
#pragma once

#include <filesystem>
#include <string>

#include "image/fixture_support.hpp"
#include "image/store.hpp"
#include "support/process.hpp"

namespace scan_test {

using testing_support::TempDir;

// A store in a fresh folder with the busybox image loaded from its `docker save` archive.
struct BusyboxStore {
    TempDir dir;
    zarv_image::store::Store store;
    zarv_image::store::Image image;

    BusyboxStore();
};

// "sha256:" and the SHA-256 of a file's bytes.
std::string file_digest(const std::filesystem::path& path);

}  // namespace scan_test
