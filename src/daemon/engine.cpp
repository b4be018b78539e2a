#include "daemon/engine.hpp"

namespace zarv::daemon::engine {

util::Result<std::shared_ptr<Engine>> Engine::boot(zarv_image::store::Store store) {
    return std::shared_ptr<Engine>(new Engine(std::move(store)));
}

void Engine::shutdown() {}

}  // namespace zarv::daemon::engine
