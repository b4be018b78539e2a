// Test helpers for tests that run the busybox image in a process guest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "guest/guest.hpp"
#include "image/store.hpp"

namespace testing_support {

// The busybox image archive, built from tests/fixtures once per test program.
const std::filesystem::path& busybox_archive();

struct LoadedBusybox {
    std::optional<zarv_image::store::Store> store;
    std::vector<zarv_image::store::Layer> layers;  // base layer first, as the image lists them
};

// Loads the busybox image into a store under `root`. Fails the test on an error, so call it
// inside ASSERT_NO_FATAL_FAILURE.
void load_busybox(const std::filesystem::path& root, LoadedBusybox& out);

// Layer digests top first, the order a Run request names them in.
std::vector<std::string> top_first(const std::vector<zarv_image::store::Layer>& layers);

// Boots a process guest with devices and sends it `layers`; the guest goes to `out`. A guest that
// could not take the layers is shut down again. Fails the test on an error, so call it inside
// ASSERT_NO_FATAL_FAILURE.
void boot_with_layers(const zarv_image::store::Store& store, const std::vector<zarv_image::store::Layer>& layers,
                      std::optional<zarv::guest::Guest>& out, bool console = false);

// Mount lines, loop devices and processes that name a folder.
std::vector<std::string> leftovers(const std::filesystem::path& dir);

}  // namespace testing_support
