// The guest link's file requests as the container-files server needs them: what an engine's
// `nfs::FileSource` sends once it has its link (`Engine::vm`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/vmlink/vmlink.hpp"
#include "util/error.hpp"

namespace zarv::daemon::nfs {

// FsStatRequest awaiting FsStat: "expected FsStat, got {}" for another reply.
util::Result<vmlink::FileInfo> link_stat(vmlink::VmLink& link, std::string_view id, std::string_view path);
// FsListRequest awaiting FsList: "expected FsList, got {}" for another reply.
util::Result<std::vector<vmlink::FileInfo>> link_list(vmlink::VmLink& link, std::string_view id,
                                                      std::string_view path);
// FsRead awaiting FsData, the count lowered to what one FsData frame carries: "expected FsData,
// got {}" for another reply.
util::Result<std::string> link_read(vmlink::VmLink& link, std::string_view id, std::string_view path,
                                    std::uint64_t offset, std::uint32_t count);

}  // namespace zarv::daemon::nfs
