/*
 * Carries a file request to the guest over the VM link and unwraps the typed reply. Each function
 * builds one message, waits for the matching reply and moves its payload out; a failed call
 * returns its error early.
 */
#include "daemon/nfs/link.hpp"

#include <algorithm>

#include "proto/proto.hpp"

namespace zarv::daemon::nfs {

namespace zp = zarv_proto;
using vmlink::Reply;

util::Result<vmlink::FileInfo> link_stat(vmlink::VmLink& link, std::string_view id, std::string_view path) {
    auto r = ZARV_TRY(link.call<Reply::FsStat>(zp::Msg{zp::FsStatRequest{id, path}}));
    return std::move(r.info);
}

util::Result<std::vector<vmlink::FileInfo>> link_list(vmlink::VmLink& link, std::string_view id,
                                                      std::string_view path) {
    auto r = ZARV_TRY(link.call<Reply::FsList>(zp::Msg{zp::FsListRequest{id, path}}));
    return std::move(r.entries);
}

util::Result<std::string> link_read(vmlink::VmLink& link, std::string_view id, std::string_view path,
                                    std::uint64_t offset, std::uint32_t count) {
    // The answer can hold fewer bytes than asked, so callers go by the returned size.
    zp::FsRead req{id, path, offset, std::min(count, zp::max_fs_read)};
    auto r = ZARV_TRY(link.call<Reply::FsData>(zp::Msg{req}));
    return std::move(r.bytes);
}

}  // namespace zarv::daemon::nfs
