/*
 * Fetches a small JSON document over HTTP, turns it into a Release and decides which of two
 * version texts is newer. latest() picks the address, sends one request through a freshly made
 * agent, reads a bounded body and hands it to parse_feed(). An error at any step comes back as a
 * Result, and latest() logs it before passing it on. newer() stands apart from the network path
 * and works on the number lists that numbers() makes.
 */
#include "update/feed.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/version.hpp"
#include "diag/log.hpp"
#include "http1/client.hpp"
#include "tools/fetch.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace zarv::update {

namespace {

namespace jr = util::json_reader;

constexpr std::array<jr::Field, 5> FEED_FIELDS{
    jr::text("version", jr::Need::required), jr::text("url", jr::Need::required),
    jr::text("sha256", jr::Need::required),  jr::text("notes"),
    jr::text("notes_url"),
};
constexpr jr::Record FEED{"struct Release", FEED_FIELDS, true};

// The feed is a few hundred bytes; anything far larger is not a feed.
constexpr std::size_t FEED_LIMIT = 1 << 20;

// "v1.10.0-rc1" loses its "v" and splits into "1", "10", "0" and "rc1", which gives {1, 10, 0, 0}.
std::vector<std::uint64_t> numbers(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    // Running one step past the last character closes the final piece without extra code after the
    // loop. It also means an empty text yields {0}, not an empty list.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.' && text[i] != '-') continue;
        std::string_view piece = text.substr(start, i - start);
        start = i + 1;
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        std::uint64_t n = 0;
        bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
            // Digits too large for 64 bits count as 0, like a piece that is no number.
            if (ec != std::errc() || p != piece.data() + piece.size()) n = 0;
        }
        out.push_back(n);
    }
    return out;
}

}  // namespace

bool newer(std::string_view a, std::string_view b) {
    auto x = numbers(a), y = numbers(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        // A missing piece reads as 0, so "1.2" and "1.2.0" are equal and neither is newer. Numbers
        // are compared, not characters: "1.10.0" beats "1.9.3" because 10 > 9 at the second piece.
        std::uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q;
    }
    return false;
}

std::string feed_url() {
    if (auto v = util::env("ZARV_UPDATE_URL")) return *v;
    return "https://downloads.zarv.dev/latest-mac-x86_64.json";
}

util::Result<Release> parse_feed(std::string_view body) {
    auto doc = jr::read(body, jr::Shape::of(FEED));
    if (!doc) return util::fail(util::Kind::invalid_data, doc.error().text());
    return Release{jr::text_of(*doc, "version"), jr::text_of(*doc, "url"), jr::text_of(*doc, "sha256"),
                   jr::text_of(*doc, "notes"), jr::text_of(*doc, "notes_url")};
}

util::Result<std::shared_ptr<http1::Agent>> agent() {
    return http1::Agent::make(fetch::client(std::chrono::seconds(10), "ZARV_UPDATE_CA"));
}

namespace {

util::Result<Release> fetch(const std::string& url) {
    auto a = ZARV_TRY(agent());
    http1::Request req;
    req.url = url;
    auto resp = ZARV_TRY(a->send(std::move(req)));
    if (resp.status >= 400)
        return util::fail(util::Kind::other, fmt::format("{}: status code {}", url, resp.status));
    auto body = ZARV_TRY(resp.read_to_string(FEED_LIMIT));
    auto release = parse_feed(body);
    // The address goes in front of the parser's message, since parse_feed() does not know where
    // the text came from.
    if (!release) return util::fail(util::Kind::invalid_data, fmt::format("{}: {}", url, release.error().text()));
    return release;
}

}  // namespace

util::Result<Release> latest() {
    auto r = fetch(feed_url());
    if (!r) {
        diag::warn("update check failed", {{"error", r.error().text()}});
        return r;
    }
    diag::info("update check", {{"latest", r->version}, {"current", std::string(version::text())}});
    return r;
}

}  // namespace zarv::update
