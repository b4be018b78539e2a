// What every outgoing HTTPS download shares: one client configuration and a safe unpack of a
// gzip tar archive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http1/client.hpp"
#include "util/error.hpp"

namespace zarv::fetch {

// Downloads and digests stream through one buffer of this size.
inline constexpr std::size_t PIECE = 262144;

// User-Agent "zarv/<version>", the environment's proxy, redirects followed (at most 10), the given
// connect time-out and no overall one; extra trusted roots (PEM) from the variable `ca_env` when set.
http1::Config client(std::chrono::seconds connect, const char* ca_env);

// A Content-Length value: decimal digits with an optional leading "+"; nothing otherwise.
std::optional<std::uint64_t> content_length(std::string_view text);

// The SHA-256 of the file as 64 lowercase hexadecimal digits; the file's own error on failure.
util::Result<std::string> sha256_file(const std::filesystem::path& path);

// Whose permissions the unpacked files and folders get: the archive's, or the unpacker's own
// (folders 0755, files 0644, never a set-id bit), for a caller that decides them afterwards.
enum class Modes { archive, plain };

// Unpacks the gzip tar archive into `dir`, which must exist. Only files, folders and links are
// taken, and nothing may land outside `dir`: no absolute names, no "..", no link whose target
// leaves the folder, no writing through a link. On failure the error's text says why, for the
// caller to put behind its own words.
util::Result<void> unpack(const std::filesystem::path& archive, const std::filesystem::path& dir,
                          Modes modes = Modes::archive);

}  // namespace zarv::fetch
