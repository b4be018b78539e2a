// Image layers in the guest: stored once per digest, checked against it, unpacked for overlayfs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <set>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace agent::runtime::layers {

struct Stored {
    std::uint64_t unpacked_bytes = 0;
    std::uint64_t elapsed_ns = 0;
};

class Store {
public:
    explicit Store(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    // The unpacked layer's folder (an overlay lower folder).
    util::Result<std::filesystem::path> dir(std::string_view digest) const;
    bool has(std::string_view digest) const;

    // Reads exactly `size` bytes of the blob from `fd`, whatever happens, so that the link stays
    // in step. The layer is kept only when its bytes hash to `digest` and unpack in full.
    util::Result<Stored> receive(int fd, std::string_view digest, std::string_view media_type, std::uint64_t size,
                                 bool* link_broken = nullptr);

    // Unpacks a blob held in memory or a file: for tests and local use.
    util::Result<Stored> receive_from(const std::function<util::Result<std::size_t>(std::span<char>)>& read,
                                      std::string_view digest, std::string_view media_type, std::uint64_t size,
                                      bool* link_broken = nullptr);

    // Removes every layer whose hex digest is not in `keep`.
    void retain(const std::set<std::string>& keep_hex);

private:
    std::filesystem::path root_;
};

}  // namespace agent::runtime::layers
