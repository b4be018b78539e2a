// A stored image written out as an OCI image layout folder, the form the scanner reads.
//
// The configuration and layer blobs are hard links to the store's own files (copies where a link
// cannot be made); only the manifest, "index.json" and "oci-layout" are new. Nothing names the image.
#pragma once

#include <filesystem>
#include <string_view>

#include "image/store.hpp"
#include "util/error.hpp"

namespace zarv::scan {

inline constexpr std::string_view OCI_LAYOUT = R"({"imageLayoutVersion":"1.0.0"})";
inline constexpr std::string_view MANIFEST_MEDIA_TYPE = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view CONFIG_MEDIA_TYPE = "application/vnd.oci.image.config.v1+json";

// The export folder of an image in the store's "tmp": "scan-{pid}-{hex}". An id other than "sha256:"
// and 64 hex digits is "invalid sha256 digest \"…\"" (invalid data), so the name never leaves "tmp".
util::Result<std::filesystem::path> export_dir(const zarv_image::store::Store& store, std::string_view id);
// Removes the export folders of processes that have ended, which a stopped engine leaves.
void remove_ended_exports(const zarv_image::store::Store& store);

// Writes the image's layout into the folder `target` (created with its parents). The layout is built under a
// temporary name beside it and renamed into place whole, replacing what the folder held: a failed
// export leaves neither a partial layout nor the temporary folder. A blob missing from the store is
// "blob {} is not in the store" (not found); one whose size differs from the record's is invalid data.
util::Result<void> layout(const zarv_image::store::Store& store, const zarv_image::store::Image& image,
                          const std::filesystem::path& target);

}  // namespace zarv::scan
