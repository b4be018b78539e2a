#include <gtest/gtest.h>

#include "ui/app/mac.hpp"
#include "ui/mac/status_menu.hpp"

namespace zarv::ui::mac {
namespace {

std::vector<std::string> labels(const MenuState& s) {
    std::vector<std::string> out;
    for (const auto& i : status_items(s)) out.push_back(i.separator ? "--" : i.label);
    return out;
}

TEST(StatusMenu, ShowsTheVmRowsAndTheToggle) {
    MenuState s{.rows = {{"a1", "web", "http://web.zarv.local"}, {"b2", "db", std::nullopt},
                         {"c3", "api", "https://api.zarv.local"}},
                .vm = "Running"};
    EXPECT_EQ(labels(s), (std::vector<std::string>{"Linux VM: Running", "--", "web  \u00b7  web.zarv.local", "db",
                                                   "api  \u00b7  https://api.zarv.local", "--", "Open Zarv",
                                                   "Settings\u2026", "Stop Linux VM", "--", "Quit Zarv"}));
    auto items = status_items(s);
    EXPECT_EQ(items[3].target, 1);
    EXPECT_EQ(items[3].action, "open-container");
    EXPECT_TRUE(items[0].action.empty()) << "the VM row is not a command";

    EXPECT_EQ(labels({.vm = "Asleep"})[2], "No containers running");
    EXPECT_EQ(labels({.vm = "Asleep"})[6], "Start Linux VM");
}

TEST(StatusMenu, ShowsTwelveRowsAndCountsTheRest) {
    for (std::size_t n : {12u, 13u}) {
        MenuState s{.vm = "Running"};
        for (std::size_t i = 0; i < n; ++i) s.rows.push_back({std::to_string(i), "c" + std::to_string(i), {}});
        auto l = labels(s);
        EXPECT_EQ(std::count_if(l.begin(), l.end(), [](auto& x) { return x.starts_with("c"); }), 12);
        EXPECT_EQ(std::find(l.begin(), l.end(), "and 1 more\u2026") != l.end(), n == 13) << n;
    }
}

TEST(StatusMenu, DetailEventCarriesTheIdAsJson) {
    EXPECT_EQ(detail_event("ab\"c\n"), R"({"type":"detail","id":"ab\"c\u000a"})");
}

TEST(FontFamilies, MenuOrderSortsIgnoringCaseAndDropsPrivateAndRepeats) {
    EXPECT_EQ(menu_order({"Menlo", "menlo", "Arial", ".SF NS", "Arial", "DejaVu Sans"}),
              (std::vector<std::string>{"Arial", "DejaVu Sans", "Menlo", "menlo"}));
}

}  // namespace
}  // namespace zarv::ui::mac
