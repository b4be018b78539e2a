// The stand-in sharing service for the page's browser tests, until SIGTERM or SIGINT: a device-code
// sign-in that is approved at the second poll, the account, and an empty tunnel listing.
//
// zarv-test-share-service
// The first line on standard output is "listening SERVER CA" (ZARV_SHARE_SERVER and ZARV_SHARE_CA for
// the app). Sign-in: code "ZARV-TEST", address "https://localhost/device" (never opened by the app),
// then the token "test-token-from-service" for the account "octo".
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "support/share_service.hpp"
#include "ui/standin_main.hpp"

int main() {
    sigset_t quit = zarv::test::quit_signals();
    using nlohmann::json;
    std::atomic<int> polls{0};
    zarv::test::ShareStandIn service([&](const zarv::test::Received& r) -> std::pair<int, std::string> {
        bool bearer = r.head.find("\r\nAuthorization: Bearer test-token-from-service") != std::string::npos;
        if (r.path == "/v1/login/start") {
            polls = 0;
            return {200, json{{"device_code", "dev-code"}, {"user_code", "ZARV-TEST"},
                              {"verification_uri", "https://localhost/device"}, {"interval", 1}}
                             .dump()};
        }
        if (r.path == "/v1/login/poll") {
            if (++polls < 2) return {202, "{}"};
            return {200, json{{"token", "test-token-from-service"}, {"login", "octo"}}.dump()};
        }
        if (!bearer) return {401, R"({"error":"not signed in"})"};
        if (r.path == "/v1/whoami")
            return {200, json{{"login", "octo"},
                              {"usage", {{"used", 1234567}, {"cap", 1000000000}}},
                              {"limits", {{"tunnels", 3}, {"rate", 0}, {"warning", false}}}}
                             .dump()};
        if (r.path == "/v1/tunnels/live") return {200, R"({"items":[],"limit":3})"};
        return {404, R"({"error":"not found"})"};
    });
    auto env = service.env();
    zarv::test::say_listening(*env["ZARV_SHARE_SERVER"] + " " + *env["ZARV_SHARE_CA"]);
    zarv::test::wait_for(quit);
    return 0;
}
