/*
 * Removes the program's context from the user's kubeconfig by reading the text, editing it in
 * memory and writing it back. A step that fails prints one line and ends the work, with no error
 * for the caller.
 */
#include <cstdio>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "diag/crash.hpp"
#include "k8s/command.hpp"
#include "kubeconfig/kubeconfig.hpp"

namespace zarv::k8s {

void forget() {
    std::string_view name = flavor::KUBE_CONTEXT.get();
    auto say = [](const std::string& line) { diag::out(line); };
    auto could_not = [&](const util::Error& e) {
        say(fmt::format("could not remove kubectl context `{}` ({})\n", name, e.text()));
    };
    auto path = kubeconfig::path();
    if (!path) return;
    auto file = kubeconfig::real(*path);
    auto text = kubeconfig::read(file);
    if (!text) return could_not(text.error());
    if (!*text) return;
    auto edited = kubeconfig::without(**text, name, file.string());
    if (!edited) return could_not(edited.error());
    // No edited text means there was nothing to remove, so the file is not rewritten.
    if (!*edited) return;
    if (auto w = kubeconfig::write(file, **text, **edited); !w) return could_not(w.error());
    say(fmt::format("removed kubectl context `{}` from {}\n", name, path->string()));
}

}  // namespace zarv::k8s
