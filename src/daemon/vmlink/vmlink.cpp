/*
 * Talks to the guest over one stream shared by many threads. Senders take the writer, encode a
 * frame into a shared buffer and write it out, while a detached reader thread decodes what comes
 * back. Most replies carry no id and are matched by order: a requester queues a slot before its
 * frame is written, and the reader answers the oldest slot. Start answers are matched by container
 * id instead, and container input is held back by a credit per id. When the stream ends, the
 * reader fails the waiting requests, closes the windows and reports the link closed.
 */
#include "daemon/vmlink/vmlink.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "diag/log.hpp"
#include "guest/guest.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::vmlink {

namespace zp = zarv_proto;

namespace {

constexpr std::string_view vm_stopped = "the VM stopped";

std::unexpected<util::Error> stopped() { return util::fail(util::Kind::other, std::string(vm_stopped)); }

// Puts the concrete VM behind the Machine interface, so that the link can also be built on another
// implementation or on none.
class VmMachine final : public Machine {
public:
    explicit VmMachine(zarv_vmm::apple::Vm vm) : vm_(std::move(vm)) {}
    bool has_machine() const override { return vm_.has_machine(); }
    bool is_running() const override { return vm_.is_running(); }
    void force_stop() override { vm_.force_stop(); }
    std::optional<std::uint64_t> set_memory_target(std::uint64_t bytes) override {
        return vm_.set_memory_target(bytes);
    }
    util::Result<void> listen(std::uint32_t port, zarv_vmm::apple::Handler handler) override {
        return vm_.listen(port, std::move(handler));
    }
    zarv_vmm::apple::Connector connector() const override { return vm_.connector(); }

private:
    zarv_vmm::apple::Vm vm_;
};

// ---- Text forms ------------------------------------------------------------------------

std::string ip_text(const zp::Ip4& ip) { return fmt::format("[{}, {}, {}, {}]", ip[0], ip[1], ip[2], ip[3]); }

std::string info_text(const FileInfo& f) {
    return fmt::format("FileInfo {{ name: {}, mode: {}, size: {}, mtime: {}, mtime_nsec: {} }}", zp::quote(f.name),
                       f.mode, f.size, f.mtime, f.mtime_nsec);
}

std::string lines_text(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += ", ";
        out += zp::quote(lines[i]);
    }
    return out + "]";
}

// Picks the text by the type of the reply; to_text() below applies it to the variant.
struct ReplyText {
    std::string operator()(const Reply::LayerStatus& r) const {
        return fmt::format("LayerStatus({})", r.present ? "true" : "false");
    }
    std::string operator()(const Reply::LayerStored&) const { return "LayerStored"; }
    std::string operator()(const Reply::Started& r) const { return fmt::format("Started({})", r.pid); }
    std::string operator()(const Reply::Stats& r) const { return "Stats(" + zp::to_text(r.stats) + ")"; }
    std::string operator()(const Reply::Pong&) const { return "Pong"; }
    std::string operator()(const Reply::FsStat& r) const { return "FsStat(" + info_text(r.info) + ")"; }
    std::string operator()(const Reply::FsList& r) const {
        std::string out = "FsList([";
        for (std::size_t i = 0; i < r.entries.size(); ++i) {
            if (i) out += ", ";
            out += info_text(r.entries[i]);
        }
        return out + "])";
    }
    std::string operator()(const Reply::FsData& r) const {
        std::string out = "FsData([";
        for (std::size_t i = 0; i < r.bytes.size(); ++i) {
            if (i) out += ", ";
            // The cast prints a byte as a number from 0 to 255: 0xff gives 255, not -1 or a raw
            // character.
            out += fmt::format("{}", static_cast<unsigned char>(r.bytes[i]));
        }
        return out + "])";
    }
    std::string operator()(const Reply::Ack&) const { return "Ack"; }
    std::string operator()(const Reply::ContainerStats& r) const {
        return "ContainerStats(" + zp::to_text(r.stats) + ")";
    }
    std::string operator()(const Reply::Top& r) const { return "Top(" + lines_text(r.lines) + ")"; }
    std::string operator()(const Reply::Listening& r) const { return "Listening(" + lines_text(r.lines) + ")"; }
    std::string operator()(const Reply::Uplink& r) const {
        return fmt::format("Uplink({}, {})", ip_text(r.ip), ip_text(r.gateway));
    }
    std::string operator()(const Reply::Error& r) const { return "Error(" + zp::quote(r.text) + ")"; }
};

// ---- The reader ------------------------------------------------------------------------

bool is_event_kind(std::uint16_t kind) {
    using K = zp::Kind;
    for (K k : {K::Output, K::Exited, K::MemoryPressure, K::InputConsumed})
        if (kind == static_cast<std::uint16_t>(k)) return true;
    return false;
}

// Runs on the reader thread and shares the windows and waiters with the link, not the link itself,
// so the link can be destroyed while the thread is still finishing. Each decoded message goes to
// the overload for its type.
struct Reader {
    std::shared_ptr<Windows> windows;
    std::shared_ptr<detail::Waiters> waiters;
    EventHandler handler;

    // To the oldest waiter; discarded when nobody waits.
    void deliver(Reply reply) {
        // One slot leaves the list for each ordered reply, even an error. This keeps replies and
        // requesters in step, and a slot of capacity one is enough because it gets a single
        // answer.
        detail::Waiters::Slot slot;
        {
            std::lock_guard lk(waiters->mu);
            if (waiters->list.empty()) return;
            slot = std::move(waiters->list.front());
            waiters->list.pop_front();
            slot->try_send(std::move(reply));
        }
    }

    // The handler runs on the reader thread. One that waited for a reply from the guest would
    // block the thread that has to deliver it.
    void event(LinkEvent e) {
        if (handler) handler(e);
    }

    void operator()(const zp::Pong&) { deliver({Reply::Pong{}}); }
    void operator()(const zp::Error& m) { deliver({Reply::Error{std::string(m.message)}}); }
    void operator()(const zp::Stats& m) { deliver({Reply::Stats{m}}); }
    void operator()(const zp::LayerStatus& m) { deliver({Reply::LayerStatus{m.present}}); }
    void operator()(const zp::LayerStored&) { deliver({Reply::LayerStored{}}); }
    // To the run or exec that waits for this id. These answers have no place among the ordered
    // ones: when nobody waits for the id, the answer is discarded.
    void deliver_for(std::string_view id, Reply reply) {
        std::lock_guard lk(waiters->mu);
        if (auto it = waiters->by_id.find(id); it != waiters->by_id.end()) {
            it->second->try_send(std::move(reply));
            // Erasing the entry frees the id, so that it can be started again later.
            waiters->by_id.erase(it);
        }
    }
    void operator()(const zp::Started& m) { deliver_for(m.id, {Reply::Started{m.pid}}); }
    void operator()(const zp::StartFailed& m) { deliver_for(m.id, {Reply::Error{std::string(m.message)}}); }
    void operator()(const zp::FsStat& m) { deliver({Reply::FsStat{file_info(m.entry)}}); }
    void operator()(const zp::FsList& m) {
        Reply::FsList list;
        // Copied into strings of their own, because the frame buffer is overwritten by the next
        // frame while the requester may still hold the list.
        for (const auto& e : m.each()) list.entries.push_back(file_info(e));
        deliver({std::move(list)});
    }
    void operator()(const zp::FsData& m) { deliver({Reply::FsData{std::string(m.bytes)}}); }
    void operator()(const zp::ContainerStatsMsg& m) { deliver({Reply::ContainerStats{m.stats}}); }
    void operator()(const zp::Top& m) { deliver({Reply::Top{m.lines.to_vector()}}); }
    void operator()(const zp::Listening& m) { deliver({Reply::Listening{m.lines.to_vector()}}); }
    void operator()(const zp::Uplink& m) { deliver({Reply::Uplink{m.ip, m.gateway}}); }
    void operator()(const zp::Ack&) { deliver({Reply::Ack{}}); }

    void operator()(const zp::Output& m) { event({LinkEvent::Output{m.id, m.stream, m.data}}); }
    void operator()(const zp::Exited& m) {
        // First, so that a writer blocked on this id's credit returns before the exit is seen.
        windows->close(m.id);
        event({LinkEvent::Exited{m.id, m.code, m.oom_killed}});
    }
    void operator()(const zp::MemoryPressure&) { event({LinkEvent::MemoryPressure{}}); }
    // Credit is returned to the windows here and does not reach the event handler.
    void operator()(const zp::InputConsumed& m) { windows->give(m.id, m.bytes); }

    // Hello, Ping and everything only the host sends.
    template <class M>
    void operator()(const M& m) {
        deliver({Reply::Error{fmt::format("unexpected message from guest: {}", zp::to_text(zp::Msg(m)))}});
    }

    // Takes a whole frame with its 4-byte length. When decoding fails, the kind is read by hand to
    // decide who must hear of it: a bad event or start answer is logged, anything else counts as a
    // reply and fails the oldest waiter.
    void frame(std::string_view bytes) {
        auto msg = zp::decode(bytes);
        if (msg) {
            std::visit(*this, static_cast<const zp::MsgVariant&>(*msg));
            return;
        }
        // The kind follows the length, low byte first: 0x02 0x01 gives 0x0102, or 258.
        auto kind = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[4]) |
                                               (static_cast<unsigned char>(bytes[5]) << 8));
        if (is_event_kind(kind) || kind == static_cast<std::uint16_t>(zp::Kind::Started) ||
            kind == static_cast<std::uint16_t>(zp::Kind::StartFailed)) {
            // Not an ordered reply: handing it to a waiter would shift every later reply by one.
            if (diag::enabled(diag::Level::warn))
                diag::warn(kind == static_cast<std::uint16_t>(zp::Kind::Started) ||
                                   kind == static_cast<std::uint16_t>(zp::Kind::StartFailed)
                               ? "bad start answer from guest"
                               : "bad event frame from guest",
                           {{"kind", std::string(zp::kind_name(static_cast<zp::Kind>(kind)))},
                            {"error", zp::to_text(msg.error())}});
            return;
        }
        // The bad frame still uses up one waiter, so that the next reply reaches the right
        // requester.
        deliver({Reply::Error{fmt::format("bad frame from guest: {}", zp::to_text(msg.error()))}});
    }

    // Runs once, after the last frame. Closing the list and failing its slots happen under one
    // lock, the same lock under which a requester checks closed and joins, so no slot can slip in
    // afterwards and wait forever.
    void end() {
        {
            std::lock_guard lk(waiters->mu);
            waiters->closed = true;
            for (auto& slot : waiters->list) {
                slot->try_send(Reply{Reply::Error{std::string(vm_stopped)}});
                slot->close();
            }
            waiters->list.clear();
            for (auto& [id, slot] : waiters->by_id) {
                slot->try_send(Reply{Reply::Error{std::string(vm_stopped)}});
                slot->close();
            }
            waiters->by_id.clear();
        }
        // Wakes the writers waiting for credit before the handler learns that the link is closed.
        windows->close_all();
        event({LinkEvent::Closed{}});
    }

    // Reads frames until the stream ends, a read fails or a length is refused. After a bad length
    // there is no way to find the next frame's start, so the link is given up.
    void run(util::UniqueFd fd) {
        std::string buf;
        buf.reserve(65536);
        for (;;) {
            char len_bytes[4];
            if (!util::read_exact(fd.get(), len_bytes)) break;
            std::uint32_t len = zp::read_len(len_bytes);
            // The bound comes before any allocation: a bad length cannot make us grow the buffer.
            if (!zp::check_len(len)) break;
            // The length is kept in front of the body, since frame() expects it there. The buffer
            // is reused, so views into it last until the next round.
            buf.resize(4 + static_cast<std::size_t>(len));
            std::memcpy(buf.data(), len_bytes, 4);
            if (!util::read_exact(fd.get(), std::span<char>(buf.data() + 4, len))) break;
            frame(buf);
        }
        end();
    }
};

}  // namespace

std::unique_ptr<Machine> wrap(zarv_vmm::apple::Vm vm) { return std::make_unique<VmMachine>(std::move(vm)); }

// Makes the name an owned string. The inode number is set to 0 and so never reaches a reply.
FileInfo file_info(const zp::FsEntry& e) {
    FileInfo f = e.as<std::string>();
    f.ino = 0;
    return f;
}

std::string to_text(const Reply& r) { return std::visit(ReplyText{}, r.value); }

// ---- Windows ---------------------------------------------------------------------------

void Windows::open(std::string_view id) {
    std::lock_guard lk(mu_);
    // An id used again starts with full credit, whatever an earlier use left behind.
    auto it = credit_.find(id);
    if (it == credit_.end()) credit_.emplace(std::string(id), full_credit);
    else it->second = full_credit;
}

void Windows::close(std::string_view id) {
    {
        std::lock_guard lk(mu_);
        if (auto it = credit_.find(id); it != credit_.end()) credit_.erase(it);
    }
    // Writers for all ids wait on one condition variable, so all are woken and each looks at its
    // own id again.
    cv_.notify_all();
}

void Windows::give(std::string_view id, std::uint64_t bytes) {
    {
        std::lock_guard lk(mu_);
        // Credit for an unknown id is dropped. The inner minimum keeps the sum from wrapping round
        // on a huge count, and the outer one caps the window at full_credit. With a full window,
        // giving 5 more changes nothing.
        if (auto it = credit_.find(id); it != credit_.end())
            it->second = std::min(it->second + std::min(bytes, full_credit), full_credit);
    }
    cv_.notify_all();
}

void Windows::close_all() {
    {
        std::lock_guard lk(mu_);
        // Nothing sets this back, so every later take() returns closed at once.
        closed_ = true;
        credit_.clear();
    }
    cv_.notify_all();
}

// Blocks until the whole of n can be taken; it grants no part of it. With a credit of 100 a take
// of 150 waits, and after 60 more it goes through and leaves 10. Credit is capped at full_credit,
// so a larger n would wait until the window closes.
Windows::Take Windows::take(std::string_view id, std::uint64_t n) {
    std::unique_lock lk(mu_);
    for (;;) {
        if (closed_) return Take::closed;
        // Looked up again after each wait, because the entry may have been erased while the lock
        // was released.
        auto it = credit_.find(id);
        if (it == credit_.end()) return Take::no_window;
        if (it->second >= n) {
            it->second -= n;
            return Take::granted;
        }
        cv_.wait(lk);
    }
}

std::optional<std::uint64_t> Windows::credit(std::string_view id) const {
    std::lock_guard lk(mu_);
    auto it = credit_.find(id);
    if (it == credit_.end()) return std::nullopt;
    return it->second;
}

bool Windows::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

// ---- The link --------------------------------------------------------------------------

util::Result<std::shared_ptr<VmLink>> VmLink::create(zarv_vmm::apple::Vm vm, util::UniqueFd stream,
                                                     EventHandler handler) {
    return create(wrap(std::move(vm)), std::move(stream), std::move(handler));
}

// Splits a started guest into its machine and its stream.
util::Result<std::shared_ptr<VmLink>> VmLink::create(guest::Guest guest, EventHandler handler) {
    return create(std::move(guest.vm), std::move(guest.fd), std::move(handler));
}

// Sets up the shared state, starts the reader on a duplicate descriptor, then fills in the link.
// The reader may handle frames before the link exists, which works because it uses the windows and
// waiters alone. A null vm is accepted and gives a link without a machine.
util::Result<std::shared_ptr<VmLink>> VmLink::create(std::unique_ptr<Machine> vm, util::UniqueFd stream,
                                                     EventHandler handler) {
    auto waiters = std::make_shared<detail::Waiters>();
    // Asks for a descriptor of 3 or above, so the duplicate cannot land on a closed standard
    // stream, and sets close-on-exec.
    int dup = ::fcntl(stream.get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return util::fail_errno(errno);
    util::UniqueFd reader_fd(dup);
    auto windows = std::make_shared<Windows>();

    // The descriptor moves into the thread through a shared holder, so that it is closed
    // whether or not the thread starts.
    auto fd_holder = std::make_shared<util::UniqueFd>(std::move(reader_fd));
    auto reader = std::make_shared<Reader>(Reader{windows, waiters, std::move(handler)});
    ZARV_TRY(util::spawn_detached("zarv-vm-reader", [reader, fd_holder]() mutable {
        util::UniqueFd fd = std::move(*fd_holder);
        fd_holder.reset();
        reader->run(std::move(fd));
    }));

    std::shared_ptr<VmLink> link(new VmLink());
    link->windows_ = std::move(windows);
    link->waiters_ = std::move(waiters);
    link->buffer_.reserve(4096);
    link->copy_buffer_.assign(copy_buffer_size, 0);
    link->stream_ = std::move(stream);
    // The connector is taken before the machine moves into the link, as vm is null after that.
    if (vm) link->connector_ = vm->connector();
    link->vm_ = std::move(vm);
    return link;
}

VmLink::~VmLink() {
    // The reader reads from a duplicate: shutting the socket down is what ends it.
    if (stream_) ::shutdown(stream_.get(), SHUT_RDWR);
    stream_.reset();
}

// The caller must hold the writer lock. A send may take part of the bytes: of 100, a first send of
// 60 leaves 40 for the next round. Any failure ends the link, since a frame cut short would make
// the guest read the next one from the wrong place.
util::Result<void> VmLink::write_locked(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(stream_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // A stream that is not a socket refuses send(), so plain write() takes over.
        if (n < 0 && errno == ENOTSOCK) n = ::write(stream_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because the calls in end_locked() can change errno.
            int err = errno;
            end_locked();
            return util::fail_errno(err);
        }
        if (n == 0) {
            end_locked();
            return util::fail(util::Kind::write_zero, "failed to write whole buffer");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Turns new requesters away, then shuts the socket down so that the reader meets the end of the
// stream. Those already waiting are failed by the reader's end(), not here.
void VmLink::end_locked() {
    {
        std::lock_guard lk(waiters_->mu);
        waiters_->closed = true;
    }
    ::shutdown(stream_.get(), SHUT_RDWR);
}

// ---- Writer ----------------------------------------------------------------------------

std::string& VmLink::Writer::buffer() {
    // Clearing keeps the memory, so later frames rarely need an allocation.
    link_->buffer_.clear();
    return link_->buffer_;
}

std::vector<char>& VmLink::Writer::copy_buffer() { return link_->copy_buffer_; }

util::Result<void> VmLink::Writer::flush() { return link_->write_locked(link_->buffer_); }

util::Result<void> VmLink::Writer::write_raw(std::string_view bytes) { return link_->write_locked(bytes); }

util::Result<void> VmLink::Writer::send(const zp::Msg& msg) {
    std::string& buf = buffer();
    ZARV_TRY(msg.encode(buf));
    return flush();
}

// Sends a request and returns at once with a place to wait for its reply. The slot joins the list
// before the frame is written, because the answer could otherwise arrive before anyone is listed.
// The writer lock, held throughout, makes the order of slots the order of frames.
util::Result<VmLink::Pending> VmLink::Writer::request(const std::function<util::Result<void>(std::string&)>& encode) {
    std::string& buf = buffer();
    ZARV_TRY(encode(buf));  // a frame that cannot be sent is refused before it joins the list
    auto slot = std::make_shared<util::Channel<Reply>>(1);
    auto& w = *link_->waiters_;
    {
        // Held for the joining alone: a failed flush takes this same lock in end_locked(), and
        // holding it across the write would deadlock.
        std::lock_guard lk(w.mu);
        if (w.closed) return stopped();
        w.list.push_back(slot);
    }
    if (auto r = flush(); !r) {
        // Our place must not take the reply meant for the next requester. It is the last one:
        // nobody joins while we hold the writer lock.
        std::lock_guard lk(w.mu);
        // The reader may have emptied the list in the meantime, so the slot is removed only if it
        // is still there.
        if (!w.list.empty() && w.list.back() == slot) w.list.pop_back();
        return std::unexpected(std::move(r).error());
    }
    return Pending(std::move(slot));
}

util::Result<VmLink::Pending> VmLink::Writer::request(const zp::Msg& msg) {
    return request([&](std::string& buf) { return msg.encode(buf); });
}

// Like request(), but the slot is filed under an id, so its answer may arrive in any order
// relative to the others.
util::Result<VmLink::Pending> VmLink::Writer::request_for(std::string_view id,
                                                          const std::function<util::Result<void>(std::string&)>& encode) {
    std::string& buf = buffer();
    ZARV_TRY(encode(buf));
    auto slot = std::make_shared<util::Channel<Reply>>(1);
    auto& w = *link_->waiters_;
    {
        std::lock_guard lk(w.mu);
        if (w.closed) return stopped();
        // The engine starts a container once at a time; two answers for one id could not be told apart.
        if (!w.by_id.emplace(std::string(id), slot).second)
            return util::fail(util::Kind::already_exists, fmt::format("{} is already being started", id));
    }
    if (auto r = flush(); !r) {
        std::lock_guard lk(w.mu);
        // Comparing the slot makes sure that an entry made under the same id by someone else is
        // left in place.
        if (auto it = w.by_id.find(id); it != w.by_id.end() && it->second == slot) w.by_id.erase(it);
        return std::unexpected(std::move(r).error());
    }
    return Pending(std::move(slot));
}

// Blocks until the reader answers or closes the slot. An error reply becomes a failed result. The
// slot is given up on the way, so a second wait, like one on an empty Pending, reports that the VM
// stopped.
util::Result<Reply> VmLink::Pending::wait() {
    if (!slot_) return stopped();
    auto reply = slot_->recv();
    slot_.reset();
    if (!reply) return stopped();
    if (auto* e = std::get_if<Reply::Error>(&reply->value)) return util::fail(util::Kind::other, std::move(e->text));
    return std::move(*reply);
}

// ---- Requests --------------------------------------------------------------------------

util::Result<Reply> VmLink::request(const std::function<util::Result<void>(std::string&)>& encode) {
    Pending pending;
    {
        // The writer is released at the end of this block, before the wait. Held longer, it would
        // keep all other threads from sending until this reply came.
        Writer w = writer();
        pending = ZARV_TRY(w.request(encode));
    }
    return pending.wait();
}

util::Result<Reply> VmLink::request(const zp::Msg& msg) {
    return request([&](std::string& buf) { return msg.encode(buf); });
}

// Same pattern as request(): the writer lock covers the sending, not the wait.
util::Result<Reply> VmLink::request_for(std::string_view id,
                                        const std::function<util::Result<void>(std::string&)>& encode) {
    Pending pending;
    {
        Writer w = writer();
        pending = ZARV_TRY(w.request_for(id, encode));
    }
    return pending.wait();
}

util::Result<Reply> VmLink::request_for(std::string_view id, const zp::Msg& msg) {
    return request_for(id, [&](std::string& buf) { return msg.encode(buf); });
}

util::Result<void> VmLink::send(const zp::Msg& msg) { return writer().send(msg); }

util::Result<std::uint32_t> VmLink::run(const zp::RunFields& spec) {
    // Opened before the request goes out. If the container exited at once, opening the window
    // after the answer could follow the reader's close and leave a window for an id that is gone.
    windows_->open(spec.id);
    auto started =
        expect<Reply::Started>(request_for(spec.id, [&](std::string& buf) { return zp::encode_run(buf, spec); }));
    if (!started) {
        // A second start of an id under way leaves the first one's window alone.
        if (started.error().kind != util::Kind::already_exists) windows_->close(spec.id);
        return std::unexpected(std::move(started).error());
    }
    return started->pid;
}

util::Result<zp::Stats> VmLink::stats() {
    auto r = ZARV_TRY(call<Reply::Stats>(zp::StatsRequest{}));
    return r.stats;
}

util::Result<void> VmLink::freeze(std::string_view id, bool frozen) {
    ZARV_TRY(call<Reply::Ack>(zp::Freeze{id, frozen}));
    return {};
}

util::Result<void> VmLink::route(const zp::Ip4& dst, const zp::Ip4& via, bool add) {
    ZARV_TRY(call<Reply::Ack>(zp::Route{dst, 16, via, add}));
    return {};
}

// These messages wait for no reply: success means that the frame was written, not that the guest
// has acted on it.
util::Result<void> VmLink::kill(std::string_view id, std::uint32_t signal) { return send(zp::Kill{id, signal}); }
util::Result<void> VmLink::remove(std::string_view id) { return send(zp::Remove{id}); }
util::Result<void> VmLink::close_stdin(std::string_view id) { return send(zp::CloseStdin{id}); }
util::Result<void> VmLink::resize(std::string_view id, std::uint16_t rows, std::uint16_t cols) {
    return send(zp::Resize{id, rows, cols});
}
util::Result<void> VmLink::unpublish(std::string_view id) { return send(zp::Unpublish{id}); }

util::Result<void> VmLink::retain(const std::vector<std::string>& ids) {
    // The named writer holds the lock from encoding to flush, so no other thread can overwrite the
    // shared buffer in between.
    Writer w = writer();
    std::string& buf = w.buffer();
    ZARV_TRY(zp::frame(buf, static_cast<std::uint16_t>(zp::Kind::Retain), [&](std::string& b) { zp::put_list(b, ids); }));
    return w.flush();
}

util::Result<void> VmLink::retain_layers(const std::vector<std::string>& digests) {
    Writer w = writer();
    std::string& buf = w.buffer();
    ZARV_TRY(zp::frame(buf, static_cast<std::uint16_t>(zp::Kind::RetainLayers),
                       [&](std::string& b) { zp::put_list(b, digests); }));
    return w.flush();
}

// A failure is ignored: the write has then already ended the link.
void VmLink::shutdown() { (void)send(zp::Shutdown{}); }

// Sends the data in pieces of at most input_chunk bytes, each paid for with credit first; two and
// a half chunks make three messages. Empty data sends nothing.
util::Result<void> VmLink::input(std::string_view id, std::string_view data) {
    while (!data.empty()) {
        std::string_view chunk = data.substr(0, input_chunk);
        // May block, so it runs without the writer lock: a container that does not read its input
        // then holds up this caller and not the other senders.
        switch (windows_->take(id, chunk.size())) {
            case Windows::Take::closed: return stopped();
            // The id has exited or was never opened. The rest of the input is dropped and reported
            // as success, since there is nobody left to read it.
            case Windows::Take::no_window: return {};
            case Windows::Take::granted: break;
        }
        ZARV_TRY(send(zp::Input{id, chunk}));
        data.remove_prefix(chunk.size());
    }
    return {};
}

bool VmLink::holds_layer(std::string_view digest) const {
    std::lock_guard lk(layers_mu_);
    return layers_.find(digest) != layers_.end();
}

void VmLink::note_layer(std::string_view digest) {
    std::lock_guard lk(layers_mu_);
    // Noting a digest twice changes nothing, as the set keeps one copy.
    layers_.emplace(digest);
}

// ---- The machine -----------------------------------------------------------------------

bool VmLink::wait_stopped(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Held for the whole wait, so listen() and set_memory_target() block until it is over.
    std::lock_guard lk(vm_mu_);
    for (;;) {
        if (!vm_ || !vm_->has_machine() || !vm_->is_running()) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            vm_->force_stop();
            return false;
        }
        // The state is polled: with a limit of 50 ms it is looked at after about 0, 20, 40 and 60
        // ms, and the last look forces the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void VmLink::set_memory_target(std::uint64_t bytes) {
    std::lock_guard lk(vm_mu_);
    // Without a machine this does nothing, and what the machine returns is not passed on.
    if (vm_) vm_->set_memory_target(bytes);
}

util::Result<void> VmLink::listen(std::uint32_t port, zarv_vmm::apple::Handler handler) {
    std::lock_guard lk(vm_mu_);
    if (!vm_) return stopped();
    return vm_->listen(port, std::move(handler));
}

}  // namespace zarv::daemon::vmlink
