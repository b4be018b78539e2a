/*
 * Builds a tar archive with libarchive, whose write callback appends each block to the string that
 * is returned.
 */
#include "support/tar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

namespace testing_support {

std::string make_tar(const std::vector<TarEntry>& entries) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open(a, &out, nullptr,
                       [](struct archive*, void* d, const void* b, size_t n) -> la_ssize_t {
                           static_cast<std::string*>(d)->append(static_cast<const char*>(b), n);
                           return la_ssize_t(n);
                       },
                       nullptr);
    for (const auto& e : entries) {
        archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.path.c_str());
        // A hard link ('1') falls through to a regular file; the link target set below makes it a
        // link.
        unsigned type = e.type == '5' ? AE_IFDIR : e.type == '2' ? AE_IFLNK : e.type == '3' ? AE_IFCHR : e.type == '6' ? AE_IFIFO : AE_IFREG;
        // Mode 0 means the default, so an entry with no permissions at all cannot be asked for. A
        // file given 0600 keeps 0600.
        unsigned perm = e.mode ? e.mode : e.type == '5' ? 0755 : e.type == '2' ? 0777 : 0644;
        archive_entry_set_mode(ae, type | perm);
        archive_entry_set_uid(ae, e.uid);
        archive_entry_set_gid(ae, e.gid);
        if (e.type == '3') archive_entry_set_rdev(ae, makedev(e.major, e.minor));
        if (e.type == '2') archive_entry_set_symlink(ae, e.content.c_str());
        if (e.type == '1') archive_entry_set_hardlink(ae, e.content.c_str());
        // For links, content is the target and not data, so the size is 0 and no data follows the
        // header.
        archive_entry_set_size(ae, e.type == '0' ? la_int64_t(e.content.size()) : 0);
        archive_write_header(a, ae);
        if (e.type == '0') archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(ae);
    }
    // Closing writes out the buffered blocks and the end of the archive, so out is complete only
    // after it.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace testing_support
