// The usage text of the command line.
#pragma once

#include <string_view>

namespace zarv {

// One literal joined from adjacent pieces; inline constexpr lets every file that includes it share
// a single object. Each piece but the last ends in its own newline, so whoever prints the text
// adds the final one. Continuation lines start with seven spaces, the width of "usage: ", to line
// the commands up. The raw run line is a short form: -u, -w and --timings appear only in the
// runner's own usage text, so a changed option may need an edit in both.
inline constexpr std::string_view USAGE =
    "usage: zarv COMMAND          docker's commands, on Zarv: zarv run, ps, exec,\n"
    "                             logs, stop, rm, images, pull, build, compose…\n"
    "       zarv daemon\n"
    "       zarv bridge [--socket PATH]   (WSL2: the end of zarv-win.exe)\n"
    "       zarv ui [--start] [--view containers|images|volumes|networks]\n"
    "       zarv setup [--use] [--no-agent] | zarv setup --uninstall\n"
    "       zarv build-with [docker|zarv]   which builder docker build uses\n"
    "       zarv update [--check]\n"
    "       zarv diag logs [-f] [--ui|--engine|--cli] [--errors] [-n N]\n"
    "       zarv diag report [--out PATH] [--send]   (a file to send us, tokens taken out)\n"
    "       zarv PORT [NAME]           share a local port on the internet (same as zarv share PORT)\n"
    "       zarv share PORT|CONTAINER [--name N] | share login | logout | status\n"
    "       zarv k8s start [--use] | stop | status | delete | set [--lan on|off] [--tls-san NAME,…] [--port N]\n"
    "       zarv machine create NAME [--distro D] | list | shell NAME | stop | delete NAME\n"
    "       zarv import [orbstack | desktop-linux] [--list]\n"
    "       zarv bench [--runs N] [--image IMAGE] [--network none|bridge]\n"
    "       zarv boot [--console] [--pings N]\n"
    "       zarv raw run [--rm] [-e KEY=VALUE]... IMAGE [COMMAND...]   (its own guest, no daemon)\n"
    "       zarv raw pull <image> | raw images | raw rmi <image>...";

}  // namespace zarv
