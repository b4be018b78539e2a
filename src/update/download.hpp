// Finding the running bundle, and downloading, testing, unpacking, checking and staging a release
// in ".zarv-update" beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "update/feed.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv::update {

inline constexpr std::string_view STAGING = ".zarv-update";

// Bytes received so far, and the Content-Length when the answer gave one.
using Progress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

// The nearest folder named "*.app" that holds `exe` (resolved first), itself included.
util::Result<std::filesystem::path> app_of(const std::filesystem::path& exe);
// The bundle of the running executable.
util::Result<std::filesystem::path> app();

// Holds the update lock of the folder that holds a bundle while it lives; a second holder, in
// this process or another, is refused with a clear error.
util::Result<util::UniqueFd> lock(const std::filesystem::path& parent);

// Unpacks the gzip tar archive into `dir`, which must exist. Only files, folders and links are
// taken, and nothing may land outside `dir`: no absolute names, no "..", no link whose target
// leaves the folder, no writing through a link. Folders get 0755 and files 0644, never the
// archive's modes.
util::Result<void> unpack(const std::filesystem::path& archive, const std::filesystem::path& dir);

// Stages the release beside the running bundle.
util::Result<void> download(const Release& release, const Progress& progress, const std::atomic<bool>& cancel);
// The same beside the given bundle.
util::Result<void> download_for(const std::filesystem::path& running, const Release& release,
                                const Progress& progress, const std::atomic<bool>& cancel);
// The same for a caller that already holds the update lock of the bundle's folder.
util::Result<void> stage(const std::filesystem::path& running, const Release& release, const Progress& progress,
                         const std::atomic<bool>& cancel);

}  // namespace zarv::update
