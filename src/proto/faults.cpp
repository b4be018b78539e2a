#include "proto/faults.hpp"

#include <array>

namespace zarv_proto {

namespace {

// One way a text shows a fault: its words, and whether they open the text (a prefix, which the
// copy's reader drops from the message) or may stand anywhere in it.
struct Words {
    std::string_view words;
    bool prefix;
    Fault fault;

    bool in(std::string_view text) const {
        return prefix ? text.starts_with(words) : text.find(words) != std::string_view::npos;
    }
};

constexpr Words not_found_prefix{"notfound: ", true, Fault::not_found};
constexpr Words not_dir_prefix{"notdir: ", true, Fault::not_dir};
constexpr Words no_container{"no such container", false, Fault::no_container};

// Each reader's words in the order it tries them; the first that is in the text wins.
constexpr std::array copy_words{not_found_prefix, not_dir_prefix, no_container};
constexpr std::array file_words{
    Words{"No such file", false, Fault::not_found},
    Words{"not found", false, Fault::not_found},
    not_found_prefix,
    Words{"Permission denied", false, Fault::denied},
    Words{"Not a directory", false, Fault::not_dir},
    not_dir_prefix,
    Words{"not running", false, Fault::not_running},
};

}  // namespace

std::string fault_text(Fault fault, std::string_view message) {
    std::string_view head;
    switch (fault) {
        case Fault::not_found: head = not_found_prefix.words; break;
        case Fault::not_dir: head = not_dir_prefix.words; break;
        case Fault::no_container: head = "no such container: "; break;
        default: break;
    }
    std::string out(head);
    out += message;
    return out;
}

CopyFault copy_fault(std::string_view text) {
    for (const auto& w : copy_words)
        if (w.in(text)) return {w.fault, w.prefix ? text.substr(w.words.size()) : text};
    return {Fault::other, text};
}

Fault file_fault(std::string_view text) {
    for (const auto& w : file_words)
        if (w.in(text)) return w.fault;
    return Fault::other;
}

}  // namespace zarv_proto
