// What every outgoing HTTPS download shares: one client configuration, the bounds of a body, and a
// safe unpack of a gzip tar archive.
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

// The most a download of each kind may bring, whatever its server says: several times the real
// files, far below what fills a disk.
struct Cap {
    std::uint64_t bytes;
    std::string_view what;  // for the error: "more than {what} may have"
};
inline constexpr Cap UPDATE_CAP{512ull << 20, "an update"};
inline constexpr Cap SCANNER_CAP{256ull << 20, "the scanner's archive"};
inline constexpr Cap TOOL_CAP{256ull << 20, "a docker tool"};

// Counts a body as it arrives: it may bring neither more than its server announced (Content-Length)
// nor more than the cap of its kind. Errors name the URL.
class Bound {
public:
    // Fails at once (too large) when the announced length is already over the cap.
    static util::Result<Bound> of(const http1::Response& resp, const Cap& cap, std::string_view url);
    // The announced length, when the answer gave a usable one.
    std::optional<std::uint64_t> announced() const { return announced_; }
    std::uint64_t count() const { return count_; }
    // Adds a piece; fails (too large) once the body has gone past either bound.
    util::Result<void> add(std::size_t n);

private:
    Bound(std::optional<std::uint64_t> announced, const Cap& cap, std::string_view url)
        : announced_(announced), cap_(cap), url_(url) {}
    std::optional<std::uint64_t> announced_;
    Cap cap_;
    std::string url_;
    std::uint64_t count_ = 0;
};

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
