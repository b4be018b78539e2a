// What went wrong, as an Error frame's text carries it. The frame holds only words meant for a
// person, so the guest marks the failures the host acts on: a copy's or a file request's missing
// file opens with "notfound: ", a file where a folder should be with "notdir: ", and a container
// the guest does not have reads "no such container: …". Failures the guest passes on from the
// system carry the system's own words ("No such file or directory", "Permission denied").
//
// The agent writes these texts with `fault_text`; each reader on the host reads them with its
// own one function below, over the one table in faults.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarv_proto {

enum class Fault : std::uint8_t {
    other,
    not_found,     // no file at the path
    not_dir,       // a file where a folder should be
    no_container,  // the guest has no container of that id
    denied,        // the system refused access
    not_running,   // the container's process is gone
};

// The Error text for a failure of that fault: "notfound: " or "notdir: " before the message,
// "no such container: " before an id; any other fault's message as it is.
std::string fault_text(Fault fault, std::string_view message);

// A copy's Error text read: "notfound: " and "notdir: " texts give their fault and the message
// after the prefix, a text that speaks of "no such container" anywhere gives that fault and the
// whole text; anything else is `other` with the whole text.
struct CopyFault {
    Fault fault = Fault::other;
    std::string_view message;
};
CopyFault copy_fault(std::string_view text);

// A file request's Error text (or any error on its way) read for the file server, first match:
// "No such file", "not found" or "notfound: " is `not_found`; "Permission denied" `denied`;
// "Not a directory" or "notdir: " `not_dir`; "not running" `not_running`; anything else `other`.
Fault file_fault(std::string_view text);

}  // namespace zarv_proto
