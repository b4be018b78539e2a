/*
 * Plays the guest side of a VM inside the test process. Each boot made through booter() creates a
 * Unix socket pair: one end goes into a VmLink together with a Machine, the other to an agent
 * thread that records the frames it reads and answers some of them. The two sides share one
 * running flag, which a forced stop, crash() or a Shutdown frame clears. mu_ guards the frames,
 * hooks and lists, and hooks are called without it. The booter and the agents point back at the
 * FakeGuest, so it must outlive their use.
 */
#include "support/fake_guest.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "proto/proto.hpp"

namespace testing_support {

namespace vl = zarv::daemon::vmlink;
namespace zp = zarv_proto;

namespace {

struct Machine : vl::Machine {
    std::shared_ptr<std::atomic<bool>> on;
    explicit Machine(std::shared_ptr<std::atomic<bool>> o) : on(std::move(o)) {}
    bool has_machine() const override { return true; }
    bool is_running() const override { return on->load(); }
    void force_stop() override { *on = false; }
    std::optional<std::uint64_t> set_memory_target(std::uint64_t) override { return std::nullopt; }
    util::Result<void> listen(std::uint32_t, zarv_vmm::apple::Handler) override { return {}; }
    zarv_vmm::apple::Connector connector() const override { return {}; }
};

}  // namespace

struct FakeGuest::Boot {
    int number = 0;
    util::UniqueFd agent;
    std::shared_ptr<std::atomic<bool>> on = std::make_shared<std::atomic<bool>>(true);
};

FakeGuest::FakeGuest() = default;

FakeGuest::~FakeGuest() {
    {
        std::lock_guard g(mu_);
        for (auto& b : all_) ::shutdown(b->agent.get(), SHUT_RDWR);
    }
    // Joined without mu_, because an agent needs it to record a frame. The shutdowns above wake
    // agents that are blocked reading.
    for (auto& t : threads_) t.join();
}

void FakeGuest::on_kill(std::function<void(const Frame&)> f) {
    std::lock_guard g(mu_);
    on_kill_ = std::move(f);
}

void FakeGuest::before_boot(std::function<void()> f) {
    std::lock_guard g(mu_);
    before_boot_ = std::move(f);
}

std::vector<FakeGuest::Frame> FakeGuest::frames() const {
    std::lock_guard g(mu_);
    return frames_;
}

bool FakeGuest::running() const {
    std::lock_guard g(mu_);
    return !all_.empty() && all_.back()->on->load();
}

void FakeGuest::crash() {
    std::lock_guard g(mu_);
    if (all_.empty()) return;
    *all_.back()->on = false;
    ::shutdown(all_.back()->agent.get(), SHUT_RDWR);
}

zarv::daemon::engine::VmBooter FakeGuest::booter() {
    zarv::daemon::engine::VmBooter b;
    b.boot = [this](std::uint64_t, std::uint64_t, vl::EventHandler handler) -> util::Result<std::shared_ptr<vl::VmLink>> {
        std::function<void()> hook;
        {
            // The hook is copied so that it runs unlocked and may itself call methods that take
            // mu_, such as frames() or crash().
            std::lock_guard g(mu_);
            hook = before_boot_;
        }
        if (hook) hook();
        // A planned failure returns before boots_ is raised, so it uses up no boot number.
        if (fail_boots_.load() > 0) {
            --fail_boots_;
            return util::fail(util::Kind::other, "the fake VM did not boot");
        }
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return util::fail_errno(errno);
        auto boot = std::make_shared<Boot>();
        boot->number = ++boots_;
        boot->agent.reset(fds[0]);
        auto link = vl::VmLink::create(std::make_unique<Machine>(boot->on), util::UniqueFd(fds[1]), std::move(handler));
        if (!link) return link;
        // The boot and its thread are added under one lock, so the destructor never finds a thread
        // whose socket it can't shut down.
        std::lock_guard g(mu_);
        all_.push_back(boot);
        threads_.emplace_back([this, boot] { agent(boot); });
        return link;
    };
    return b;
}

void FakeGuest::agent(std::shared_ptr<Boot> b) {
    std::string buf;
    for (;;) {
        if (!zp::read_frame(b->agent.get(), buf)) break;
        auto d = zp::decode(buf);
        if (!d) break;
        const zp::Msg& m = *d;
        Frame f;
        f.boot = b->number;
        f.kind = std::string(m.name());
        if (auto* k = m.get<zp::Kill>()) {
            f.id = k->id;
            f.signal = k->signal;
        }
        if (auto* r = m.get<zp::Retain>())
            f.list = r->ids.to_vector();
        if (auto* r = m.get<zp::RetainLayers>())
            f.list = r->digests.to_vector();
        std::function<void(const Frame&)> kill_hook;
        {
            std::lock_guard g(mu_);
            // Recorded before the frame is acted on or answered: whoever sees the reply, or
            // running() turn false, already finds it in frames().
            frames_.push_back(f);
            kill_hook = on_kill_;
        }
        if (m.get<zp::Shutdown>()) {
            *b->on = false;
            break;
        }
        if (m.get<zp::Kill>() && kill_hook) kill_hook(f);
        std::string out;
        if (m.get<zp::Ping>()) (void)zp::Msg{zp::Pong{}}.encode(out);
        // Other kinds are recorded but get no answer.
        if (m.get<zp::Freeze>() || m.get<zp::NetAttach>() || m.get<zp::Route>() || m.get<zp::RemoveVolume>()) (void)zp::Msg{zp::Ack{}}.encode(out);
        if (!out.empty() && !util::write_all(b->agent.get(), out)) break;
    }
    ::shutdown(b->agent.get(), SHUT_RDWR);
}

}  // namespace testing_support
