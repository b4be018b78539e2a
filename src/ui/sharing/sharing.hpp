// The app's own share links: each "share" of the page becomes a link with an id, shared through the
// share client's tunnel on a thread of its own, and reported to the page as "share" events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "share/tunnel.hpp"

namespace zarv::ui::sharing {

// The page's "share": a port, HOST:PORT or container name, and the wanted public name (may be empty).
void open(const std::string& target, const std::string& name);
// The page's "shares": every link of the app with the running totals.
void list();
// The page's "unshare": ends one link's share on a worker thread.
void close(std::uint64_t id);
// The engine's Stop: ends every link of the app and every live tunnel of this computer; returns at once.
void close_all();
// The page's "shareopen": the link's public address in the browser.
void browse(std::uint64_t id);
// The page's "sharestop": asks the sharing service to close a live tunnel by name.
void stop_tunnel(const std::string& name);
// Opens an address in the default browser, through the window's opener.
void browser(const std::string& address);

// The page's "sharebrowse": a tunnel of the last listing, by name, in the browser.
void browse_tunnel(const std::string& name);

// The "shareaccount" event: whether a sign-in exists, whose, and its fingerprint (never the token).
std::string account();
// The page's "sharelogin": one device-code sign-in at a time, on a worker thread; "sharelogin" events
// carry the code and address, or the failure; "shareaccount" follows its end.
void sign_in();
// The page's "sharecancel": the sign-in under way ends at once with "shareaccount" (no error).
void cancel_sign_in();
// The page's "sharelogout": stops the app's links, forgets the sign-in, then "shareaccount".
void sign_out();
// The page's "shareusage": the account's plan and this month's use, on a worker thread.
void usage();
// The page's "sharetunnels": every live tunnel of the account; one listing runs at a time, and a
// request made while it runs gets a listing of its own after it.
void tunnels();
// The page's "sharetraffic": what the command-line shares of this computer have served, read from
// their traffic files on a worker thread.
void traffic();

// The page's "k8sshare": a cluster service's or pod's address (ip, port) shared through a loopback
// forward that the engine makes; key is the cluster share key, label the service's or pod's name.
void open_k8s(const std::string& key, const std::string& ip, std::uint16_t port, const std::string& label,
              const std::string& name);

// What a link dials, worked out on its own thread; forward is the engine's Kubernetes forward made for
// it, removed when the link ends.
struct Resolved {
    share::Target target;
    std::optional<std::uint16_t> forward;
};
using Resolver = std::function<util::Result<Resolved>()>;
// The body of a link thread: resolves, records the link and starts its share.
void start_link(std::uint64_t id, std::string source, std::optional<std::string> name, Resolver resolve);
// A new link id.
std::uint64_t next_id();
// Removes the engine's Kubernetes forward of an ended link, in the background; nothing without a port.
void unforward(std::optional<std::uint16_t> port);

// The page event "share" of one tunnel event.
std::string event(std::uint64_t id, const share::Event& event);

}  // namespace zarv::ui::sharing
