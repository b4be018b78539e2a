#include "daemon/engine/engine_support.hpp"


namespace engine_test {

util::Result<void> Booted::boot(bool threads) {
    auto store = ZARV_TRY(zarv_image::store::Store::open(data.path()));
    eng::Engine::Options o;
    o.booter = guest.booter();
    o.no_threads = !threads;
    engine = ZARV_TRY(eng::Engine::boot(std::move(store), std::move(o)));
    return {};
}

Booted::~Booted() {
    // The engine's link goes before the guest's agents are ended and joined, and the link's
    // reader is done with the engine before the next test changes the environment.
    std::weak_ptr<eng::Engine> gone = engine;
    engine.reset();
    testing_support::eventually([&] { return gone.expired(); }, std::chrono::seconds(60));
}

void Booted::add_running(const std::string& id, const std::string& name, eng::Spec spec) {
    auto st = engine->lock();
    eng::Container c;
    c.id = id;
    c.name = name;
    c.spec = eng::SharedSpec(std::move(spec));
    c.status = eng::Status::Running;
    c.created = eng::Clock::now();
    c.started = c.created;
    st->containers[id] = std::move(c);
}

}  // namespace engine_test
