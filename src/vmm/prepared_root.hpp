// The process guest's prepared root: the guest's root as unpacked from one initramfs, kept for the
// boots after the first.
#pragma once

#include <filesystem>
#include <memory>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv_vmm::prepared {

// The prepared root of the initramfs, unpacked now when this process has none of that file;
// null where the kernel cannot layer it, and the guest unpacks its own.
util::Result<std::shared_ptr<util::UniqueFd>> root(const std::filesystem::path& initrd);

}  // namespace zarv_vmm::prepared
