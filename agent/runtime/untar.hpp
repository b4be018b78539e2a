// Unpacking a tar stream below a root folder, every entry confined to it. Serves image layers
// (OCI whiteouts become overlay whiteouts) and copies into containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "util/error.hpp"

namespace agent::runtime::untar {

enum class Compression { none, gzip, zstd };

// The compression a layer's media type names; unsupported_media for one we cannot read.
util::Result<Compression> compression_of(std::string_view media_type);

struct Options {
    Compression compression = Compression::none;
    bool overlay_whiteouts = false;  // ".wh." entries become overlay whiteouts (layers)
    bool keep_owners = true;         // the archive's uid and gid; else root's
    bool no_overwrite_dir_non_dir = false;
    bool xattrs = false;             // the archive's extended attributes (layers)
};

// Reads some bytes into the buffer; 0 at the end.
using Source = std::function<util::Result<std::size_t>(std::span<char>)>;

struct Stats {
    std::uint64_t file_bytes = 0;  // bytes of the regular files written
    std::uint64_t entries = 0;
};

// Unpacks the stream into `dest` below `rootfd` (made when missing). The first failing entry
// ends it with an error naming the entry; what came before stays.
util::Result<Stats> extract(const Source& source, int rootfd, const std::string& dest, const Options& opts);

}  // namespace agent::runtime::untar
