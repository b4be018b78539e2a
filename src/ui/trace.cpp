/*
 * Parses bridge messages as JSON, replaces secret-named values and appends the result to the trace
 * file, one line per message. trace_in and trace_out look for the open file first, so an untraced
 * run parses nothing.
 */
#include "ui/trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "ui/emit.hpp"
#include "util/text.hpp"

namespace zarv::ui {

namespace {

// Opened on first use and kept for the life of the process. -1 means no trace, whether the
// variable is unset or the open failed, and neither is tried again.
int trace_fd() {
    static const int fd = [] {
        auto path = util::env("ZARV_UI_TRACE");
        if (!path || path->empty()) return -1;
        return ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }();
    return fd;
}

bool secret_key(std::string_view key) {
    std::string k = util::ascii_lower(key);
    for (std::string_view w : {"password", "passwd", "secret", "token", "code", "auth", "credential"})
        if (k.find(w) != std::string::npos) return true;
    return false;
}

void write_line(std::string_view dir, std::string_view text) {
    int fd = trace_fd();
    if (fd < 0) return;
    auto v = nlohmann::json::parse(text, nullptr, false);
    // Text that doesn't parse is replaced by a marker, since secrets are found by member name
    // only.
    nlohmann::json line = {{std::string(dir), v.is_discarded() ? nlohmann::json("(not JSON)") : redacted(std::move(v))}};
    std::string out = dump(line) + "\n";
    static std::mutex mu;
    std::lock_guard lk(mu);
    (void)!::write(fd, out.data(), out.size());
}

}  // namespace

nlohmann::json redacted(nlohmann::json v) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Null and booleans stay, so the trace still shows whether a secret was set; an object
            // or array under such a name is replaced whole.
            if (secret_key(it.key()) && !it->is_null() && !it->is_boolean()) *it = "[redacted]";
            else *it = redacted(std::move(*it));
        }
    } else if (v.is_array()) {
        for (auto& e : v) e = redacted(std::move(e));
    }
    return v;
}

void trace_in(std::string_view message) {
    if (trace_fd() >= 0) write_line("in", message);
}

void trace_out(std::string_view event) {
    if (trace_fd() >= 0) write_line("out", event);
}

}  // namespace zarv::ui
