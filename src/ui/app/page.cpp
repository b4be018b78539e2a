#include "ui/app/page.hpp"

namespace zarv::ui {

namespace {
// The joined page, written by src/ui/page/join.py. An array, not a constexpr string_view: its
// length is then known without a compile-time walk over every byte (which has a step limit).
constexpr char PAGE[] =
#include "ui/page_html.inc"
    ;
}  // namespace

std::string_view page_html() { return {PAGE, sizeof PAGE - 1}; }

}  // namespace zarv::ui
