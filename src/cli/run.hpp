#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "guest/guest.hpp"
#include "image/store.hpp"
#include "util/error.hpp"

namespace zarv::run {

// Runs one container in a guest of its own, without the daemon. On success the process ends
// inside the call with the container's exit code.
util::Result<void> run(std::span<const std::string> args);

// The stored image for a reference, pulled when it is not in the store.
util::Result<zarv_image::store::Image> image(const zarv_image::store::Store& store, const std::string& text);

// Uploads the layers the guest does not hold yet, base first; the number uploaded.
util::Result<std::size_t> ensure_layers(guest::Guest& guest, const zarv_image::store::Store& store,
                                        const std::vector<zarv_image::store::Layer>& layers);

// The exit status for a container's exit code, as a shell would see it; a code no process can
// end with (below 0, above 255) gives 255, never its low byte, which could read as success.
int process_status(std::int32_t code);

// 12 lower-case hexadecimal digits.
std::string new_id();

}  // namespace zarv::run
