// The image scan stream. No scanner is installed on this build, so every scan ends with its
// error line; the stream's framing is the one clients follow once a scanner arrives.
#include "daemon/api_images.hpp"
#include "daemon/http.hpp"

namespace zarv::daemon::api {

util::Result<Outcome> image_scan(int out, const http::Pairs& query) {
    ZARV_TRY(http::head(out, 200, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
    std::string name;
    for (const auto& [k, v] : query)
        if (k == "name") {
            name = v;
            break;
        }
    std::string text = name.empty() ? "no image named to scan" : "no image scanner is installed";
    ZARV_TRY(http::chunk(out, nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"));
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    return Outcome::keep;
}

}  // namespace zarv::daemon::api
