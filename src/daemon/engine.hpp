// The engine object every daemon thread shares.
#pragma once

#include <memory>

#include "daemon/nfs.hpp"
#include "image/store.hpp"
#include "util/error.hpp"

namespace zarv::daemon::engine {

// So far the engine holds only its image store; containers, networks, volumes and the VM
// join it as they are built.
class Engine {
public:
    static util::Result<std::shared_ptr<Engine>> boot(zarv_image::store::Store store);

    // Saves state and powers the VM off; reports nothing to its caller.
    void shutdown();

    const zarv_image::store::Store& store() const { return store_; }

    // The engine's containers as the container-files server sees them.
    static std::shared_ptr<nfs::FileSource> files(std::shared_ptr<Engine> engine);

private:
    explicit Engine(zarv_image::store::Store store) : store_(std::move(store)) {}
    zarv_image::store::Store store_;
};

}  // namespace zarv::daemon::engine
