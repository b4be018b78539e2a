// The Share page's account: the "shareaccount" event, the device-code sign-in and sign-out.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "image/store.hpp"
#include "share/account.hpp"
#include "share/settings.hpp"
#include "ui/addresses.hpp"
#include "ui/emit.hpp"
#include "ui/sharing/links.hpp"
#include "ui/sharing/sharing.hpp"
#include "ui/worker.hpp"
#include "util/thread.hpp"

namespace zarv::ui::sharing {

namespace {

using nlohmann::json;

// The attempt that is signing in, 0 for none. Each attempt has a number of its own, so an attempt
// that was cancelled never takes the place or clears the mark of one started after it.
std::atomic<std::uint64_t> SIGNING_IN{0};
std::atomic<std::uint64_t> ATTEMPTS{0};
// Wakes an attempt that waits between polls when it is cancelled.
std::mutex WAIT_MU;
std::condition_variable WAIT_CV;

json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Identifies the sign-in on the page without revealing the token: "zs_" and 6 bytes of its SHA-256.
std::string fingerprint(const std::string& token) {
    constexpr std::size_t prefix = std::string_view("sha256:").size();
    return "zs_" + zarv_image::store::sha256_digest(token).substr(prefix, 12);
}

bool current(std::uint64_t attempt) { return SIGNING_IN.load() == attempt; }

void end_attempt(std::uint64_t attempt) {
    // Only this attempt's own mark: a newer attempt keeps its own.
    SIGNING_IN.compare_exchange_strong(attempt, 0);
}

std::string failed(const std::string& text) { return dump({{"type", "sharelogin"}, {"error", text}}); }

void run_sign_in(std::uint64_t attempt) {
    auto ticket = share::login_start();
    if (!ticket) {
        end_attempt(attempt);
        emit(failed(ticket.error().text()));
        return;
    }
    emit(dump({{"type", "sharelogin"}, {"code", ticket->user_code}, {"uri", ticket->verification_uri}}));
    // Only the service's own device-login page opens by itself; any other address is only shown.
    if (ticket->verification_uri.starts_with(addresses::SITE_PREFIX)) browser(ticket->verification_uri);
    std::optional<util::Error> error;
    bool cancelled = false;
    for (;;) {
        if (!current(attempt)) {
            cancelled = true;
            break;
        }
        auto poll = share::login_poll(*ticket);
        if (!poll) {
            error = poll.error();
            break;
        }
        if (std::holds_alternative<share::LoginDone>(*poll)) break;
        auto wait = std::get<share::LoginPending>(*poll).wait;
        std::unique_lock lock(WAIT_MU);
        WAIT_CV.wait_for(lock, wait, [&] { return !current(attempt); });
    }
    end_attempt(attempt);
    if (error && !cancelled) emit(failed(error->text()));
    else emit(account());
}

}  // namespace

std::string account() {
    auto config = share::load();
    if (!config) return dump({{"type", "shareaccount"}, {"signedIn", false}, {"error", config.error().text()}});
    return dump({{"type", "shareaccount"},
                 {"signedIn", config->token.has_value()},
                 {"login", opt(config->login)},
                 {"server", opt(config->server)},
                 {"session", config->token ? json(fingerprint(*config->token)) : json(nullptr)}});
}

void sign_in() {
    std::uint64_t attempt = ATTEMPTS.fetch_add(1) + 1;
    std::uint64_t idle = 0;
    if (!SIGNING_IN.compare_exchange_strong(idle, attempt)) return;  // one is under way
    if (auto r = util::spawn_detached("", [attempt] { run_sign_in(attempt); }); !r) {
        end_attempt(attempt);
        emit(failed(r.error().text()));
    }
}

void cancel_sign_in() {
    {
        std::lock_guard lock(WAIT_MU);
        SIGNING_IN.store(0);
    }
    WAIT_CV.notify_all();
}

void sign_out() {
    auto handles = std::make_shared<std::vector<share::Handle>>(take_handles());
    spawn_worker([handles] {
        for (auto& h : *handles) h.stop();
        if (auto r = share::logout(); !r) emit(failed(r.error().text()));
        emit(account());
    });
}

}  // namespace zarv::ui::sharing
