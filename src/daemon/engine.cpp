/*
 * Makes an engine by taking over an image store, and answers file requests through a source that
 * knows no containers. The source's three lookups by id fail with the error its resolve builds, so
 * one message serves them. The source shares ownership of the engine, which therefore lives at
 * least as long as the source does.
 */
#include "daemon/engine.hpp"

#include "daemon/vmlink.hpp"

namespace zarv::daemon::engine {

util::Result<std::shared_ptr<Engine>> Engine::boot(zarv_image::store::Store store) {
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<Engine>(new Engine(std::move(store)));
}

void Engine::shutdown() {}

namespace {

// No container exists yet, so every name resolves to nothing and no file is ever asked for.
class Files : public nfs::FileSource {
public:
    explicit Files(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
    std::vector<nfs::Container> containers() override { return {}; }
    util::Result<nfs::Container> resolve(std::string_view text) override {
        while (text.starts_with('/')) text.remove_prefix(1);
        return util::fail(util::Kind::not_found, fmt::format("No such container: {}", text));
    }
    util::Result<vmlink::FileInfo> stat(std::string_view id, std::string_view) override { return std::unexpected(missing(id)); }
    util::Result<std::vector<vmlink::FileInfo>> list(std::string_view id, std::string_view) override {
        return std::unexpected(missing(id));
    }
    util::Result<std::string> read(std::string_view id, std::string_view, std::uint64_t, std::uint32_t) override {
        return std::unexpected(missing(id));
    }

private:
    // Taking the error unchecked is sound only while resolve has no successful outcome.
    util::Error missing(std::string_view id) { return resolve(id).error(); }
    std::shared_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<nfs::FileSource> Engine::files(std::shared_ptr<Engine> engine) {
    return std::make_shared<Files>(std::move(engine));
}

}  // namespace zarv::daemon::engine
