// The security screen's native side: scans with progress, an image's stored scans, one stored result,
// saving a scan's SBOM and opening an advisory the scan listed.
#pragma once

#include "ui/cmd.hpp"

namespace zarv::ui {

// Carries out a scan command of the page ("scan", "scanhistory", "scanopen" on a worker thread;
// "savesbom" and "advisory" here); false when the command is none of them.
bool scan_cmd(PageCmd& m);

}  // namespace zarv::ui
