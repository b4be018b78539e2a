// The guest's root as a "newc" cpio archive: a writer for the build and tests, and an unpacker
// that the process guest runs between clone and exec, so it allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/error.hpp"

namespace zarv_vmm::cpio {

// Appends newc entries to an archive held in memory.
class Writer {
public:
    void dir(std::string_view name, mode_t perm = 0755);
    void file(std::string_view name, std::string_view data, mode_t perm = 0644);
    void symlink(std::string_view name, std::string_view target);
    void char_device(std::string_view name, unsigned major, unsigned minor, mode_t perm = 0666);
    // Adds the trailer and hands the archive out.
    std::string finish();

private:
    void entry(std::string_view name, std::uint32_t mode, std::string_view data, unsigned rmajor = 0,
               unsigned rminor = 0);
    std::string out_;
    std::uint32_t ino_ = 1;
};

// Why an unpack stopped: errno (0 for a malformed archive) and the entry's name, in fixed room.
struct UnpackError {
    int err = 0;
    char what[200] = {};
};

// Unpacks the archive below the folder `root_fd`. Names are taken relative to it; a name with a
// ".." part, or one whose folders are not there yet, fails. Allocation-free and async-signal-safe.
bool unpack(int root_fd, const char* data, std::size_t size, UnpackError* error);

// The same, for callers with a heap: the error as a Result.
util::Result<void> unpack_to(int root_fd, std::string_view archive);

}  // namespace zarv_vmm::cpio
