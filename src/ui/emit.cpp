/*
 * Delivers events, as finished JSON strings, to one process-wide sink that can be replaced while
 * other threads emit. Events are serialised by dump or assembled by toast with json_str for the
 * escaping; these only return text, which the caller must pass to emit. A separate helper splits
 * text into its non-blank lines.
 */
#include "ui/emit.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "diag/log.hpp"
#include "ui/trace.hpp"

namespace zarv::ui {

namespace {

using Sink = std::function<void(std::string)>;

std::mutex& sink_mu() {
    static std::mutex mu;
    return mu;
}
std::shared_ptr<const Sink>& sink_slot() {
    static std::shared_ptr<const Sink> slot;
    return slot;
}

}  // namespace

void set_sink(std::function<void(std::string)> sink) {
    // An empty function is stored as null, so emit then drops events.
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard lk(sink_mu());
    sink_slot() = std::move(next);
}

void emit(std::string event) {
    // The copy keeps the sink alive during the call, which runs unlocked so that a sink may itself
    // emit.
    std::shared_ptr<const Sink> s;
    {
        std::lock_guard lk(sink_mu());
        s = sink_slot();
    }
    trace_out(event);
    if (s) (*s)(std::move(event));
}

void json_str(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters.
        auto u = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (u < 0x20) out += fmt::format("\\u{:04x}", u);
        else out.push_back(c);
    }
    out.push_back('"');
}

std::string json_str(std::string_view s) {
    std::string out;
    json_str(out, s);
    return out;
}

std::string toast(std::string_view kind, std::string_view text) {
    std::string out = R"({"type":"notice","kind":")";
    // Inserted unescaped, so kind must be plain text.
    out += kind;
    out += R"(","text":)";
    json_str(out, text);
    if (kind == "error") {
        if (auto op = diag::current_op()) {
            out += R"(,"op":)";
            json_str(out, *op);
        }
    }
    out.push_back('}');
    return out;
}

std::string notice(std::string_view text) {
    if (diag::enabled(diag::Level::warn)) diag::write(diag::Level::warn, "error shown", {{"text", std::string(text)}});
    return toast("error", text);
}

std::string dump(const nlohmann::json& event) {
    // Invalid UTF-8 is replaced instead of throwing.
    return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}


// "a\r\n\n b" gives "a" and " b": indentation stays.
std::vector<std::string> lastlogs::lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        while (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t\r\f\v") != std::string_view::npos) out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace zarv::ui
