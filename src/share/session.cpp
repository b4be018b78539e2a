/*
 * Runs the reading side of a tunnel's main connection: socket bytes pass through the link into a
 * frame buffer, and whole frames are handled in order on the reading thread. Stream frames go to
 * stream objects found by id in a locked table, while the other kinds act on the session or are
 * answered directly. Handling a frame gives nothing to carry on, or an outcome that ends the loop.
 * Streams are killed outside the table lock, and teardown comes after the loop to release whatever
 * is left.
 */
#include "share/session.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::share {

namespace sp = share_proto;

// Nothing with bad_len false means more bytes are needed; nothing with bad_len true means the
// length is out of range; a value is either a message or a decode error.
std::optional<sp::Decoded<sp::Msg>> FrameBuffer::next(bool& bad_len, std::uint32_t& len) {
    bad_len = false;
    if (buf.size() - pos < 4) return std::nullopt;
    len = sp::frame_len(std::string_view(buf).substr(pos));
    // Checked before waiting for the body, so an absurd length is refused at once instead of being
    // buffered for.
    if (len < sp::min_len || len > sp::max_len) {
        bad_len = true;
        return std::nullopt;
    }
    // The length leaves out its own 4 bytes: a len of 10 needs 14 bytes here, and pos then moves
    // on by 14.
    if (buf.size() - pos < std::size_t(len) + 4) return std::nullopt;
    auto m = sp::decode(std::string_view(buf).substr(pos, std::size_t(len) + 4));
    pos += std::size_t(len) + 4;
    return m;
}

void FrameBuffer::compact() {
    buf.erase(0, pos);
    pos = 0;
    // A burst leaves a large buffer behind; give it back.
    if (buf.capacity() > 262144 && buf.size() < 65536) {
        // erase keeps the capacity, so the remainder is copied to a smaller string and the big
        // allocation is freed along with keep.
        std::string keep = buf;
        keep.reserve(65536);
        buf.swap(keep);
    }
}

util::Result<void> Session::send(const sp::Msg& msg) {
    std::string frame;
    msg.encode(frame);
    return link->write_all(frame);
}

Outcome Session::read_loop(int read_fd, std::optional<std::string>& name) {
    auto lost = [](std::string reason) { return Outcome{Outcome::Kind::Lost, std::move(reason)}; };
    std::string rbuf(chunk, '\0');
    FrameBuffer fb;
    std::string_view received;  // nothing at first: what the handshake left behind is read below
    // A Live may come in with the handshake's last bytes; going straight to recv could leave it
    // waiting for further traffic.
    for (bool first = true;; first = false) {
        if (!first) {
            ssize_t n;
            do n = ::recv(read_fd, rbuf.data(), rbuf.size(), 0);
            while (n < 0 && errno == EINTR);
            if (n == 0) return lost("the edge closed the connection");
            if (n < 0) {
                // A receive timeout set on the socket shows up as EAGAIN or EWOULDBLOCK, TCP's own
                // as ETIMEDOUT.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return lost("the edge stopped answering");
                return lost(util::sys_error(errno).message);
            }
            received = std::string_view(rbuf.data(), static_cast<std::size_t>(n));
        }
        auto fed = link->feed(received, fb.buf);
        if (!fed) return lost("TLS: " + fed.error().message);
        for (;;) {
            bool bad_len = false;
            std::uint32_t len = 0;
            auto m = fb.next(bad_len, len);
            if (bad_len)
                return lost("bad frame from the edge: " + sp::DecodeError{sp::DecodeError::Kind::TooLarge, len}.text());
            // An empty m is an incomplete frame whose bytes stay in fb for the next read; an m
            // holding an error is a whole frame that did not decode.
            if (!m) break;
            if (!*m) return lost("bad frame from the edge: " + m->error().text());
            if (auto out = handle(std::move(**m), name)) return *out;
        }
        fb.compact();
        // Looked at after the frames are drained, so a Refused or Close sent just before the end
        // still decides the outcome.
        if (fed->closed) return lost("the edge closed the connection");
    }
}

std::optional<Outcome> Session::handle(sp::Msg&& msg, std::optional<std::string>& name) {
    using M = sp::Msg;
    auto lost = [](std::string reason) { return Outcome{Outcome::Kind::Lost, std::move(reason)}; };
    if (auto* live = std::get_if<M::Live>(&msg.v)) {
        std::string_view u = live->url;
        while (u.starts_with("https://")) u.remove_prefix(8);
        // The name is the host's first label: demo.test:443/x gives demo.
        name = std::string(u.substr(0, u.find_first_of(":./")));
        window = live->window == 0 ? default_window : live->window;
        // Lanes need both a token and a count above zero; an offer of 40 is cut to 15.
        if (!live->lane_token.empty() && live->lanes > 0) start_lanes(std::min(live->lanes, max_lanes), live->lane_token);
        Event::Live ev;
        ev.url = live->url;
        ev.rate = live->rate;
        ev.remaining = live->remaining;
        ev.warning = live->warning;
        std::string_view d = live->domains;
        // Empty pieces are dropped, so "a.test, ,b.test" gives two domains.
        while (!d.empty()) {
            auto comma = d.find(',');
            std::string_view piece = util::trim(d.substr(0, comma));
            if (!piece.empty()) ev.domains.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            d.remove_prefix(comma + 1);
        }
        callback(Event(std::move(ev)));
        return std::nullopt;
    }
    if (auto* r = std::get_if<M::Refused>(&msg.v)) return Outcome{Outcome::Kind::Final, std::move(r->reason)};
    if (auto* o = std::get_if<M::Open>(&msg.v)) {
        on_open(o->id);
        return std::nullopt;
    }
    if (auto* d = std::get_if<M::Data>(&msg.v)) {
        auto s = find(d->id);
        if (!s) return std::nullopt;
        // Taken before the bytes are moved away, because release must give back the same size that
        // hold counted.
        const std::size_t n = d->bytes.size();
        s->bytes_in += n;
        // A relay sending far past the credit we returned would make us hold without end.
        if (!s->hold(n)) {
            fail(s);
            return std::nullopt;
        }
        if (!s->queue.send(std::optional<std::string>(std::move(d->bytes)))) {
            s->release(n);
            fail(s);
        }
        return std::nullopt;
    }
    if (auto* w = std::get_if<M::Window>(&msg.v)) {
        auto s = find(w->id);
        if (!s) return std::nullopt;
        {
            std::lock_guard lk(s->credit_mu);
            // Summed in 64 bits, since a huge grant would wrap 32, then capped at the window: with
            // the default one, 200000 plus 100000 becomes 262144.
            std::uint64_t sum = std::uint64_t(s->credit) + w->credit;
            s->credit = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, window_or_default()));
        }
        s->credit_cv.notify_all();
        return std::nullopt;
    }
    if (auto* e = std::get_if<M::End>(&msg.v)) {
        // The end queues behind data still waiting, and the stream stays in the table so that
        // later Window frames still find it.
        if (auto s = find(e->id)) s->queue.send(std::nullopt);
        return std::nullopt;
    }
    if (auto* r = std::get_if<M::Reset>(&msg.v)) {
        std::shared_ptr<Stream> s;
        {
            std::lock_guard lk(streams_mu_);
            auto it = streams_.find(r->id);
            if (it == streams_.end()) return std::nullopt;
            s = std::move(it->second);
            streams_.erase(it);
        }
        // kill also marks the stream, so a later fail on it sends no Reset back.
        s->kill();
        s->queue.send(std::nullopt);
        return std::nullopt;
    }
    if (auto* p = std::get_if<M::Ping>(&msg.v)) {
        if (auto w = send(M::Pong{p->value}); !w) return lost(w.error().message);
        return std::nullopt;
    }
    if (auto* n = std::get_if<M::Notice>(&msg.v)) {
        callback(Event(Event::Notice{std::move(n->text)}));
        return std::nullopt;
    }
    if (auto* c = std::get_if<M::Close>(&msg.v))
        return Outcome{c->reconnect ? Outcome::Kind::Reconnect : Outcome::Kind::Final, std::move(c->reason)};
    if (std::get_if<M::Challenge>(&msg.v)) {
        // Without an attestation key the answer says so: no key id, no proof.
        if (auto w = send(M::Proof{}); !w) return lost(w.error().message);
        return std::nullopt;
    }
    if (std::get_if<M::Pong>(&msg.v) || std::get_if<M::LaneAccepted>(&msg.v)) return std::nullopt;
    return lost("unexpected frame from the edge");
}

void Session::on_open(std::uint32_t id) {
    auto s = std::make_shared<Stream>(id, window_or_default());
    std::shared_ptr<Stream> old;
    {
        std::lock_guard lk(streams_mu_);
        auto it = streams_.find(id);
        if (it != streams_.end()) {
            old = std::move(it->second);
            streams_.erase(it);
        }
    }
    // The id is the new stream's now: the old one ends here without a frame for it.
    if (old) {
        old->kill();
        old->queue.send(std::nullopt);
    }
    // Counts running streams rather than table entries, so opening and resetting quickly cannot
    // get past the limit.
    if (alive_.load() >= max_streams) {
        (void)send(sp::Msg::Reset{id});
        return;
    }
    {
        std::lock_guard lk(streams_mu_);
        // Entered before the next frame is read, so Data right behind the Open finds its stream.
        streams_[id] = s;
    }
    ++alive_;
    // The thread is detached, so it holds its own references to the session and the stream.
    auto started = util::spawn_detached("share-stream", [self = shared_from_this(), s] { self->open(s); });
    if (!started) {
        --alive_;
        remove(s);
        (void)send(sp::Msg::Reset{id});
    }
}

std::shared_ptr<Stream> Session::find(std::uint32_t id) {
    std::lock_guard lk(streams_mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

void Session::remove(const std::shared_ptr<Stream>& s) {
    std::lock_guard lk(streams_mu_);
    auto it = streams_.find(s->id);
    if (it != streams_.end() && it->second == s) streams_.erase(it);
}

// Several threads may fail one stream; the exchange picks the first, and that one alone sends the
// Reset. A stream already killed by a newer Open with its id sends none, which would otherwise hit
// the new stream.
void Session::fail(const std::shared_ptr<Stream>& s) {
    bool was = s->killed.exchange(true);
    s->kill();
    if (was) return;
    remove(s);
    (void)send(sp::Msg::Reset{s->id});
}

void Session::teardown() {
    closing = true;
    for (auto& lane : lanes.take_all()) lane->queue.close();
    {
        std::lock_guard lk(lane_socks_mu_);
        // shutdown acts on the connection itself, so a thread blocked on it wakes even if it uses
        // another descriptor.
        for (auto& fd : lane_socks_) ::shutdown(fd.get(), SHUT_RDWR);
        lane_socks_.clear();
    }
    std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> all;
    {
        std::lock_guard lk(streams_mu_);
        // Swapped out so that the kills below run without the lock, which remove and find also
        // take.
        all.swap(streams_);
    }
    for (auto& [id, s] : all) {
        s->kill();
        s->queue.send(std::nullopt);
    }
    link->shutdown();
}

}  // namespace zarv::share
