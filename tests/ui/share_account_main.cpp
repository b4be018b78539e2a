// The stand-in sharing service for the Share view's browser test, until SIGTERM or SIGINT.
//
// zarv-test-share-account
// The first line on standard output is "listening SERVER CA". It answers the sign-in (one "wait" poll,
// then a token), who-am-I, and the account's live tunnels: one on another computer and, once the
// sign-in has named this computer's device, one of the command line on this computer. Closing a
// tunnel takes it off the listing. Texts that the page shows carry markup, to be shown as text.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/share_service.hpp"
#include "ui/standin_main.hpp"

using nlohmann::json;

namespace {

const char* const HOSTILE = "<img src=x onerror=\"window.__pwned=1\">";

struct Account {
    std::mutex mu;
    int polls = 0;
    std::string device;
    std::set<std::string> closed;
};

std::pair<int, std::string> answer(Account& a, const zarv::test::Received& r) {
    std::lock_guard lk(a.mu);
    auto now = std::uint64_t(std::time(nullptr));
    if (r.method == "POST" && r.path == "/v1/login/start")
        return {200, json{{"device_code", "dev-code-1"}, {"user_code", "WXYZ-1234"},
                          {"verification_uri", "https://device.invalid/login"}, {"interval", 1}, {"expires_in", 300}}
                         .dump()};
    if (r.method == "POST" && r.path == "/v1/login/poll") {
        auto body = json::parse(r.body, nullptr, false);
        if (body.is_object() && body.value("device", json()).is_string()) a.device = body["device"].get<std::string>();
        if (a.polls++ == 0) return {202, "{}"};
        return {200, json{{"token", "page-token"}, {"login", std::string("octo") + HOSTILE}}.dump()};
    }
    if (r.method == "GET" && r.path == "/v1/whoami")
        return {200, json{{"login", std::string("octo") + HOSTILE},
                          {"usage", {{"used", 9'000'000'000ULL}, {"cap", 10'000'000'000ULL}}},
                          {"limits", {{"tunnels", 3}, {"rate", 1'000'000}, {"warning", true}}}}
                         .dump()};
    if (r.method == "GET" && r.path == "/v1/tunnels/live") {
        json items = json::array();
        if (!a.closed.count("far-1"))
            items.push_back({{"name", "far-1"}, {"label", std::string("far ") + HOSTILE}, {"url", "https://far-1.share.invalid"},
                             {"machine", "another-machine"}, {"device", "another-device"}, {"host", std::string("box ") + HOSTILE},
                             {"kind", "cli"}, {"client", "zarv share 0.1.17"}, {"target", "localhost:8080"}, {"started", now - 3900}});
        if (!a.device.empty() && !a.closed.count("here-1"))
            items.push_back({{"name", "here-1"}, {"label", "here-1"}, {"url", "https://here-1.share.invalid"}, {"machine", ""},
                             {"device", a.device}, {"host", "this-one"}, {"kind", "cli"}, {"client", "zarv share 0.1.17"},
                             {"target", "localhost:5173"}, {"started", now - 45}});
        return {200, json{{"items", items}, {"limit", 3}}.dump()};
    }
    if (r.method == "DELETE" && r.path.starts_with("/v1/tunnels/")) {
        a.closed.insert(r.path.substr(12));
        return {200, "{}"};
    }
    return {404, json{{"error", "no such thing"}}.dump()};
}

}  // namespace

int main() {
    sigset_t quit = zarv::test::quit_signals();
    Account account;
    zarv::test::ShareStandIn service([&](const zarv::test::Received& r) { return answer(account, r); });
    std::string server, ca;
    for (auto& [k, v] : service.env()) {
        if (k == "ZARV_SHARE_SERVER" && v) server = *v;
        if (k == "ZARV_SHARE_CA" && v) ca = *v;
    }
    zarv::test::say_listening(server + " " + ca);
    zarv::test::wait_for(quit);
    return 0;
}
