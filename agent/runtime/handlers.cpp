#include "runtime/handlers.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/confined.hpp"
#include "runtime/containers.hpp"
#include "runtime/copy.hpp"
#include "runtime/files.hpp"
#include "runtime/ids.hpp"
#include "runtime/layers.hpp"
#include "runtime/link.hpp"
#include "runtime/net.hpp"
#include "runtime/paths.hpp"
#include "runtime/publish.hpp"
#include "runtime/relay.hpp"
#include "util/file.hpp"
#include "util/fd.hpp"
#include "util/thread.hpp"

namespace agent::runtime {

namespace {

util::Result<void> reply_error(const util::Error& e) { return link::send_error(e.text()); }

template <class T>
util::Result<void> reply(const util::Result<T>& r, auto&& make) {
    if (!r) return reply_error(r.error());
    return link::send(make(*r));
}

util::Result<void> ack(const util::Result<void>& r) {
    if (!r) return reply_error(r.error());
    return link::send(proto::Ack{});
}

// The runs and execs under way, by the ids they name.
struct Beside {
    std::mutex mu;
    std::condition_variable cv;
    std::multiset<std::string, std::less<>> ids;
    std::size_t jobs = 0;
};
Beside& beside() {
    static Beside* b = new Beside;
    return *b;
}

// Runs `work` on a thread of its own; `ids` are under way until it is done.
void go_beside(std::vector<std::string> ids, std::function<void()> work) {
    struct Job {
        std::vector<std::string> ids;
        std::function<void()> work;
    };
    auto job = std::make_shared<Job>(Job{std::move(ids), std::move(work)});
    {
        auto& b = beside();
        std::lock_guard lk(b.mu);
        for (const auto& id : job->ids) b.ids.insert(id);
        ++b.jobs;
    }
    auto body = [job] {
        // Its reply is written before anyone waiting for it goes on.
        job->work();
        auto& b = beside();
        {
            std::lock_guard lk(b.mu);
            for (const auto& id : job->ids) b.ids.erase(b.ids.find(id));
            --b.jobs;
        }
        b.cv.notify_all();
    };
    // No thread to be had: here and now.
    if (!util::spawn_detached("zarv-start", body)) body();
}

}  // namespace

void wait_for(std::string_view id) {
    auto& b = beside();
    std::unique_lock lk(b.mu);
    b.cv.wait(lk, [&] { return b.ids.find(id) == b.ids.end(); });
}

void wait_for_all() {
    auto& b = beside();
    std::unique_lock lk(b.mu);
    b.cv.wait(lk, [&] { return b.jobs == 0; });
}

void serve() {
    copy::serve();
    relay::serve();
}

void reserve_files() {
    // The kernel's table of a process's open files grows by doubling, and while the process has
    // other threads each growth waits for an RCU grace period, holding up every thread that opens
    // a file meanwhile: starts side by side stood still for that. Grown once, here, it stays.
    constexpr rlim_t room = 8192;
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
    if (now.rlim_cur < room) {
        rlimit more{.rlim_cur = room, .rlim_max = std::max(room, now.rlim_max)};
        if (::setrlimit(RLIMIT_NOFILE, &more) != 0) return;
    }
    int high = ::fcntl(0, F_DUPFD_CLOEXEC, int(room) - 1);
    if (high < 0) {
        util::UniqueFd any(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (any) high = ::fcntl(any.get(), F_DUPFD_CLOEXEC, int(room) - 1);
    }
    if (high >= 0) ::close(high);
}

void start(int link_fd) {
    link::set_fd(link_fd);
    // Containers may ask for up to the kernel's limit of open files: raise ours where we may.
    if (auto nr = util::read_file("/proc/sys/fs/nr_open", 64)) {
        rlimit want{};
        want.rlim_cur = want.rlim_max = std::strtoull(nr->c_str(), nullptr, 10);
        (void)::setrlimit(RLIMIT_NOFILE, &want);
    }
    for (const auto& d : {paths::layers(), paths::containers(), paths::volumes(), paths::roots().run / "c", paths::crun_root()})
        (void)util::create_dirs(d, 0711);
}

void shutdown() { containers::shutdown(); }

util::Result<void> on(const proto::LayerQuery& m) {
    if (auto hex = ids::digest_hex(m.digest); !hex) return reply_error(hex.error());
    layers::Store store(paths::layers());
    return link::send(proto::LayerStatus{.present = store.has(m.digest)});
}

util::Result<void> on(const proto::LayerBegin& m) {
    layers::Store store(paths::layers());
    bool broken = false;
    auto r = store.receive(link::fd(), m.digest, m.media_type, m.size, &broken);
    if (!r) {
        // A link that broke while the bytes came cannot be answered on.
        if (broken) return std::unexpected(r.error());
        return reply_error(r.error());
    }
    return link::send(proto::LayerStored{.unpacked_bytes = r->unpacked_bytes, .elapsed_ns = r->elapsed_ns});
}

util::Result<void> on(const proto::Run& m) {
    auto req = std::make_shared<containers::RunRequest>(containers::from(m.spec));
    go_beside({req->id}, [req] {
        relay::wait_host_bound();
        auto r = containers::run(*req);
        // A reply that cannot be written means a broken link, which the main loop's read sees.
        if (!r) (void)link::send(proto::StartFailed{.id = req->id, .message = r.error().text()});
        else (void)link::send(proto::Started{.id = r->id, .pid = r->pid});
    });
    return {};
}

util::Result<void> on(const proto::Exec& m) {
    auto req = std::make_shared<containers::ExecRequest>(containers::from(m.spec));
    go_beside({req->container_id, req->exec_id}, [req] {
        auto r = containers::exec(*req);
        if (!r) (void)link::send(proto::StartFailed{.id = req->exec_id, .message = r.error().text()});
        else (void)link::send(proto::Started{.id = r->id, .pid = r->pid});
    });
    return {};
}

util::Result<void> on(const proto::Kill& m) {
    containers::kill(std::string(m.id), m.signal);
    return {};
}

util::Result<void> on(const proto::Remove& m) {
    containers::remove(std::string(m.id));
    return {};
}

util::Result<void> on(const proto::Input& m) {
    containers::input(std::string(m.id), std::string(m.data));
    return {};
}

util::Result<void> on(const proto::CloseStdin& m) {
    containers::close_stdin(std::string(m.id));
    return {};
}

util::Result<void> on(const proto::Resize& m) {
    containers::resize(std::string(m.id), m.rows, m.cols);
    return {};
}

util::Result<void> on(const proto::Retain& m) {
    containers::retain(m.ids.to_vector());
    return {};
}

util::Result<void> on(const proto::RetainLayers& m) {
    std::set<std::string> keep;
    for (auto d : m.digests.iter()) {
        auto h = ids::digest_hex(d);
        // A list that is not all digests cannot say what to keep: keep everything. The request
        // has no reply, so an Error frame would be taken as the answer to the host's next request.
        if (!h) {
            std::fputs(fmt::format("zarv-agent: RetainLayers refused: {}\n", h.error().text()).c_str(), stderr);
            return {};
        }
        keep.insert(*h);
    }
    for (auto& h : containers::layers_in_use()) keep.insert(h);
    layers::Store(paths::layers()).retain(keep);
    return {};
}

util::Result<void> on(const proto::Freeze& m) { return ack(containers::freeze(std::string(m.id), m.frozen)); }

util::Result<void> on(const proto::Update& m) { return ack(containers::update(std::string(m.id), m.limits)); }

util::Result<void> on(const proto::StatsQuery& m) {
    return reply(containers::stats(std::string(m.id)), [](const proto::ContainerStats& s) { return proto::ContainerStatsMsg{.stats = s}; });
}

util::Result<void> on(const proto::TopQuery& m) {
    auto r = containers::top(std::string(m.id));
    if (!r) return reply_error(r.error());
    std::string storage;
    return link::send(proto::Top{.lines = proto::StrList::of(storage, *r)});
}

util::Result<void> on(const proto::ListenQuery& m) {
    auto r = containers::listening(std::string(m.id));
    if (!r) return reply_error(r.error());
    std::string storage;
    return link::send(proto::Listening{.lines = proto::StrList::of(storage, *r)});
}

util::Result<void> on(const proto::NetAttach& m) {
    std::string id(m.id);
    if (auto c = ids::check_id(id); !c) return reply_error(c.error());
    auto pid = containers::pid_of(id);
    if (!pid) return reply_error(util::Error{util::Kind::not_found, 0, fmt::format("container {} is not running", id)});
    net::Attachment a{std::string(m.net.bridge), m.net.ip, m.net.gateway, m.net.prefix, m.net.opts.to_vector(),
                      m.net.dns_names.to_vector()};
    return ack(net::attach(id, *pid, std::string(m.ifname), a));
}

util::Result<void> on(const proto::NetDetach& m) {
    std::string id(m.id);
    if (auto c = ids::check_id(id); !c) return reply_error(c.error());
    return ack(net::detach(id, std::string(m.ifname)));
}

util::Result<void> on(const proto::RemoveBridge& m) {
    // Removals the host asked for before this one come first.
    containers::settle();
    net::remove_bridge(std::string(m.bridge));
    return {};
}

// Answered once the data is gone (an error when it could not go): the host forgets the
// removal only on the answer.
util::Result<void> on(const proto::RemoveVolume& m) {
    if (!ids::valid_volume_name(m.name)) return link::send(proto::Ack{});
    containers::settle();
    util::UniqueFd dir(::open(paths::volumes().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return link::send(proto::Ack{});
    return ack(confined::remove_tree(dir.get(), std::string(m.name)));
}

util::Result<void> on(const proto::FsStatRequest& m) {
    auto r = files::stat(std::string(m.id), m.path);
    if (!r) return reply_error(r.error());
    return link::send(proto::FsStat{.entry = r->as<std::string_view>()});
}

util::Result<void> on(const proto::FsListRequest& m) {
    auto r = files::list(std::string(m.id), m.path);
    if (!r) return reply_error(r.error());
    std::string raw;
    for (const auto& e : *r) proto::put_entry(raw, e.as<std::string_view>());
    return link::send(proto::FsList{.count = std::uint32_t(r->size()), .entries = raw});
}

util::Result<void> on(const proto::FsRead& m) {
    auto r = files::read(std::string(m.id), m.path, m.offset, m.len);
    if (!r) return reply_error(r.error());
    return link::send(proto::FsData{.bytes = *r});
}

util::Result<void> on(const proto::Publish& m) { return ack(publish::add(m)); }

util::Result<void> on(const proto::Unpublish& m) {
    publish::remove(m.id);
    return {};
}

util::Result<void> on(const proto::UplinkQuery&) {
    auto u = publish::uplink();
    if (!u) return reply_error(u.error());
    return link::send(*u);
}

util::Result<void> on(const proto::Route& m) { return ack(publish::route(m)); }

}  // namespace agent::runtime
