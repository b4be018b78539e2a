// The release feed: its one record, the comparison of version texts, and reading it over HTTPS.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace http1 {
class Agent;
}

namespace zarv::update {

struct Release {
    std::string version;  // may start with "v"
    std::string url;
    std::string sha256;
    std::string notes;
    std::string notes_url;
};

// Whether version text `a` is newer than `b`: numbers split at "." and "-", a leading "v" dropped,
// a piece that is not a number counting as 0.
bool newer(std::string_view a, std::string_view b);

// ZARV_UPDATE_URL when set, else the built-in feed.
std::string feed_url();

// The feed document (an object, or an array in field order); the reader's message on failure.
util::Result<Release> parse_feed(std::string_view body);

// The agent of the feed and the archive: proxy from the environment, 10 s to connect, redirects
// followed. ZARV_UPDATE_CA names extra trusted roots (PEM) beside the built-in ones.
util::Result<std::shared_ptr<http1::Agent>> agent();

// The current release from the feed.
util::Result<Release> latest();

}  // namespace zarv::update
