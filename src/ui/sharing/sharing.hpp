// The app's own share links: each "share" of the page becomes a link with an id, shared through the
// share client's tunnel on a thread of its own, and reported to the page as "share" events.
#pragma once

#include <cstdint>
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

// The page event "share" of one tunnel event.
std::string event(std::uint64_t id, const share::Event& event);

}  // namespace zarv::ui::sharing
