// What the account, listing and sign-out code needs of the app's link table.
#pragma once

#include <string>
#include <vector>

#include "share/tunnel.hpp"

namespace zarv::ui::sharing {

// Takes the running share's handle out of every link (the links stay until their shares end); a
// link whose share has not started yet is marked so that its handle is stopped when it comes.
std::vector<share::Handle> take_handles();
// The public address of every link that has one.
std::vector<std::string> link_urls();

}  // namespace zarv::ui::sharing
