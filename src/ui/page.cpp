#include "ui/page.hpp"

namespace zarv::ui {

namespace {
// The joined page, written by src/ui/page/join.cmake.
constexpr std::string_view PAGE =
#include "ui/page_html.inc"
    ;
}  // namespace

std::string_view page_html() { return PAGE; }

}  // namespace zarv::ui
