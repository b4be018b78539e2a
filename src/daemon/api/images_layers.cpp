// GET /zarv/images/layers: a stored image's layers, history lines and run settings, as the
// desktop app shows them on an image's page.
#include "builds/image.hpp"
#include "daemon/api/images.hpp"

namespace zarv::daemon::api {

engine::Result<nlohmann::json> image_layers(const http::Pairs& query) {
    // Any failure, an unknown image included, is the store's input/output error: 500.
    return builds::image_layers(query_value(query, "name"));
}

}  // namespace zarv::daemon::api
