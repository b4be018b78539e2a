/*
 * Finds container engines to import from, lists what they hold and copies the chosen items over.
 * import_cmd() takes the page's three commands and runs each on a worker, which reports through
 * events. An import sends a "running" event and then "done" or "error" for each named item, and
 * one "importdone" with the totals at the end.
 */
#include "ui/import.hpp"

#include <array>

#include <fmt/format.h>

#include "client/client.hpp"
#include "import/copy.hpp"
#include "import/inventory.hpp"
#include "import/tool.hpp"
#include "ui/emit.hpp"
#include "ui/workers.hpp"
#include "util/command.hpp"

namespace zarv::ui {

using nlohmann::json;

namespace {

// A source is on this machine when the docker tool has its context (the engine made it when it was
// installed); whether it runs is whether it answers through that context.
bool has_context(const std::filesystem::path& cli, std::string_view context) {
    auto r = util::run_capture({cli.string(), "context", "inspect", std::string(context)}, true, true, true);
    return r && r->wait_status == 0;
}

void sources_worker() {
    auto cli = client::docker_cli();
    json list = json::array();
    // Sources without a docker context are left out, and without a docker tool the list is empty;
    // the event is sent either way. The version query asks for the server's version, so it needs
    // an answer from the engine itself.
    for (const auto& s : import::SOURCES) {
        if (!cli || !has_context(*cli, s.context)) continue;
        bool running = import::succeeds(s.context, {"version", "--format", "{{.Server.Version}}"});
        list.push_back({{"id", s.context}, {"label", s.label}, {"running", running}});
    }
    emit(dump(json{{"sources", list}, {"type", "importsources"}}));
}

void inventory_worker(const std::string& source) {
    auto inv = import::inventory(source);
    // The inventory object itself becomes the event once its type is set; a result that is no
    // object is reported as an error.
    if (inv && inv->is_object()) {
        (*inv)["type"] = "inventory";
        emit(dump(*inv));
    } else {
        emit(dump(json{{"error", inv ? std::string("no inventory") : inv.error().text()}, {"source", source},
                       {"type", "inventory"}}));
    }
}

using Importer = util::Result<void> (*)(std::string_view, std::string_view);
// `name` is both the key of the item list in the page's value and the "kind" of the events.
struct Kind {
    const char* name;
    Importer copy;
};
// Array order is import order: images and volumes have been tried before the first container.
constexpr std::array<Kind, 3> KINDS{{{"images", import::image}, {"volumes", import::volume}, {"containers", import::container}}};

// One failed item is counted and the rest go on. A value that is no object imports nothing, yet
// "importdone" with 0 and 0 and the refresh still follow.
void import_worker(const std::string& source, const json& value, const Sender& tx) {
    int done = 0, failed = 0;
    for (const auto& kind : KINDS) {
        if (!value.is_object()) break;
        auto it = value.find(kind.name);
        if (it == value.end() || !it->is_array()) continue;
        for (const auto& item : *it) {
            if (!item.is_string()) continue;
            const std::string& name = item.get_ref<const std::string&>();
            emit(dump(json{{"kind", kind.name}, {"name", name}, {"state", "running"}, {"type", "importstep"}}));
            util::Result<void> r = import_item_ok(name)
                                       ? kind.copy(source, name)
                                       : util::Result<void>(util::fail(util::Kind::invalid_input,
                                                                       fmt::format("not a name to import: {}", name)));
            if (r) {
                ++done;
                emit(dump(json{{"kind", kind.name}, {"name", name}, {"state", "done"}, {"type", "importstep"}}));
            } else {
                ++failed;
                emit(dump(json{{"error", r.error().text()}, {"kind", kind.name}, {"name", name}, {"state", "error"},
                               {"type", "importstep"}}));
            }
        }
    }
    emit(dump(json{{"done", done}, {"failed", failed}, {"type", "importdone"}}));
    tx.send(Cmd::Refresh{});
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool import_item_ok(std::string_view name) {
    // The first character must be a letter or digit, so a name can't start like an option:
    // "nginx:1.27" passes; "-v", "a b" and the empty name don't.
    if (name.empty() || name.size() > 1024 || !name_char(name.front())) return false;
    for (char c : name)
        if (!name_char(c) && c != '_' && c != '.' && c != ':' && c != '/' && c != '@' && c != '-') return false;
    return true;
}

// Returns false, with `m` untouched, for a command that belongs elsewhere. Name and value are
// moved into the worker, so the caller must not use them after true.
bool import_cmd(PageCmd& m, const Sender& tx) {
    const std::string& c = m.cmd;
    if (c == "importsources") spawn_worker(sources_worker);
    else if (c == "inventory") spawn_worker([source = std::move(m.name)] { inventory_worker(source); });
    else if (c == "import")
        spawn_worker([source = std::move(m.name), value = std::move(m.value), tx] { import_worker(source, value, tx); });
    else return false;
    return true;
}

}  // namespace zarv::ui
