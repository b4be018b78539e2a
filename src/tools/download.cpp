/*
 * Fetches a file over HTTP into a given path and checks its SHA-256. agent() builds the client
 * with its time limits and proxy, download() streams one response to disk through it, and verify()
 * then compares the digest. download() doesn't look at the digest itself, so a caller must run
 * verify() before using the file. Both remove the file when its content can't be used.
 */
#include "tools/tools.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "diag/log.hpp"
#include "http1/client.hpp"
#include "image/connect.hpp"
#include "net/proxy.hpp"
#include "tools/fetch.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

#ifndef ZARV_TOOLS_READ_TIMEOUT
#define ZARV_TOOLS_READ_TIMEOUT 60
#endif

namespace zarv::tools {

namespace fs = std::filesystem;

namespace {

std::chrono::seconds read_timeout() {
    if (auto v = util::env("ZARV_TOOLS_READ_TIMEOUT")) {
        unsigned n = 0;
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        // The whole value must be a positive number that fits: "90" gives 90 seconds, while "90s",
        // "0" and an empty value fall back to the built-in limit.
        if (ec == std::errc() && p == v->data() + v->size() && n > 0) return std::chrono::seconds(n);
    }
    return std::chrono::seconds(ZARV_TOOLS_READ_TIMEOUT);
}


}  // namespace

util::Result<std::shared_ptr<http1::Agent>> agent() {
    http1::Config c = fetch::client(std::chrono::seconds(15), "ZARV_TOOLS_CA");
    // No overall time-out, but no single read may wait for ever either.
    auto t = read_timeout();
    // The same limit goes to the client's reads and to the connector's stall.
    c.per_read = t;
    auto tcp = std::make_shared<zarv_image::connect::HappyConnector>();
    tcp->stall = t;
    c.tcp = std::move(tcp);
    auto in_force = net::proxy::effective();
    // The https proxy comes first; the http one is used only when there is no https one.
    if (auto address = in_force.https ? in_force.https : in_force.http) {
        if (auto p = http1::Proxy::parse(*address)) c.proxy = std::move(*p);
    }
    return http1::Agent::make(std::move(c));
}

// Errors before the open, such as a status of 400 or more, leave whatever is at `dest` untouched.
// Later ones remove it.
util::Result<void> download(http1::Agent& agent, const std::string& url, const fs::path& dest,
                            const Percent& progress, const fetch::Cap& cap, const Stop& stop) {
    http1::Request req;
    req.url = url;
    auto sent = agent.send(std::move(req));
    if (!sent) return util::fail(util::Kind::other, fmt::format("{}: {}", url, sent.error().text()));
    auto& resp = *sent;
    if (resp.status >= 400) return util::fail(util::Kind::other, fmt::format("{}: status code {}", url, resp.status));
    auto bound = ZARV_TRY(fetch::Bound::of(resp, cap, url));
    // 0 stands for no usable length: the body is read to its end without progress.
    const std::uint64_t total = bound.announced().value_or(0);

    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return util::fail_errno(errno, dest.string());
    util::UniqueFd file(fd);
    // A lambda, so that each early return inside it still reaches the one cleanup below.
    auto fill = [&]() -> util::Result<void> {
        std::vector<char> buf(fetch::PIECE);
        int last = -1;
        for (;;) {
            // Asked once per piece, so a cancel during a blocked read takes effect only after that
            // read returns.
            if (stop && stop()) return util::fail(util::Kind::interrupted, "cancelled");
            std::size_t n = ZARV_TRY(resp.read(buf));
            if (n == 0) break;
            // Counted before writing, so a piece the bound refuses never reaches the file.
            ZARV_TRY(bound.add(n));
            if (auto w = util::write_all(fd, std::string_view(buf.data(), n)); !w)
                return util::fail(util::with_context(w.error(), dest.string()));
            if (total != 0 && progress) {
                // 1000 of 3000 bytes gives 33. The result is held at 100 should more arrive than
                // announced, and `last` starts at -1 so that 0 is reported too.
                int p = int(std::min<std::uint64_t>(bound.count() * 100 / total, 100));
                if (p != last) {
                    last = p;
                    progress(std::uint8_t(p));
                }
            }
        }
        while (::fsync(fd) != 0) {
            if (errno != EINTR) return util::fail_errno(errno, dest.string());
        }
        // The close is part of the result, because a write error may surface only there.
        return file.close();
    };
    auto r = fill();
    if (!r) {
        file.reset();
        std::error_code ec;
        fs::remove(dest, ec);
    }
    return r;
}

util::Result<void> verify(const fs::path& path, std::string_view expected) {
    auto got = ZARV_TRY(fetch::sha256_file(path));
    // Compared as text, so `expected` must be spelled just as sha256_file writes it, letter case
    // included.
    if (got == expected) return {};
    std::error_code ec;
    fs::remove(path, ec);
    std::string name = util::lossy_utf8(path.filename().string());
    diag::warn("tool download does not match its digest", {{"file", name}, {"sha256", got}});
    return util::fail(util::Kind::other, fmt::format("{}: checksum {} is not the expected {}", name, got, expected));
}

}  // namespace zarv::tools
