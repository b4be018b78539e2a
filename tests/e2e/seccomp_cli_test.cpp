// The containers' system-call filter through the docker CLI: a probe program tries the calls that
// Docker's default profile refuses, in a default container, in an exec, and with the options that
// loosen the filter.
#include <filesystem>
#include <map>

#include "api_support.hpp"

namespace {

using api_support::Engine;
namespace fs = std::filesystem;

// "name errno" lines of the probe.
std::map<std::string, std::string> results(const std::string& out) {
    std::map<std::string, std::string> r;
    std::size_t at = 0;
    while (at < out.size()) {
        auto nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (auto sp = line.find(' '); sp != std::string::npos) r[line.substr(0, sp)] = line.substr(sp + 1);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return r;
}

TEST(SeccompCli, DefaultContainersAndTheirExecsAreRefusedWhatDockerRefuses) {
    fs::path probe = fs::path(ZARV_BINARY_DIR) / "tests" / "syscall-probe";
    ASSERT_TRUE(fs::exists(probe)) << probe << " is missing: build the target syscall-probe";
    Engine e(true);
    // A container per way of running, the probe copied in; "exec" probes from an exec of a default one.
    struct Mode {
        std::string name;
        std::vector<std::string> options;
    };
    const std::vector<Mode> modes = {{"default", {}},
                                     {"unconfined", {"--security-opt", "seccomp=unconfined"}},
                                     {"sysadmin", {"--cap-add", "SYS_ADMIN"}},
                                     {"privileged", {"--privileged"}},
                                     {"exec", {}}};
    std::map<std::string, std::map<std::string, std::string>> got;
    for (const auto& m : modes) {
        std::vector<std::string> args = {"create", "--name", "probe-" + m.name};
        args.insert(args.end(), m.options.begin(), m.options.end());
        args.insert(args.end(), {"busybox", m.name == "exec" ? "sleep" : "/probe"});
        if (m.name == "exec") args.push_back("600");
        auto made = e.docker(args);
        ASSERT_EQ(made.status, 0) << made.err;
        auto cp = e.docker({"cp", probe.string(), "probe-" + m.name + ":/probe"});
        ASSERT_EQ(cp.status, 0) << cp.err;
        auto run = m.name == "exec" ? e.docker({"start", "probe-exec"}) : e.docker({"start", "-a", "probe-" + m.name});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        if (m.name == "exec") run = e.docker({"exec", "probe-exec", "/probe"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        got[m.name] = results(run.out);
    }

    // EPERM (1) where the filter refuses; "ok" where it lets the call through, whatever the
    // kernel then answers; "-" where the capabilities decide (no CAP_SYS_ADMIN: EPERM either way).
    const std::string R = "1", OK = "ok", CAPS = "-";
    struct Row {
        std::string call;
        std::string default_, unconfined, sysadmin, privileged;
    };
    const std::vector<Row> table = {
        {"keyctl", R, OK, R, OK},
        {"add_key", R, OK, R, OK},
        {"unshare_user", R, OK, OK, OK},
        {"mount_ns", R, CAPS, "0", "0"},
        {"perf_event_open", R, OK, OK, OK},
        {"userfaultfd", R, OK, R, OK},
        {"kcmp", R, OK, R, OK},
        {"process_vm_readv", R, OK, R, OK},
        {"personality", R, OK, R, OK},
    };
    auto check = [&](const std::string& mode, const std::string& call, const std::string& want) {
        ASSERT_TRUE(got[mode].contains(call)) << mode << " " << call;
        const std::string& v = got[mode][call];
        if (want == OK) {
            EXPECT_NE(v, "1") << mode << ": " << call << " was refused";
        } else if (want != CAPS) {
            EXPECT_EQ(v, want) << mode << ": " << call;
        }
    };
    for (const auto& row : table) {
        check("default", row.call, row.default_);
        check("exec", row.call, row.default_);
        check("unconfined", row.call, row.unconfined);
        check("sysadmin", row.call, row.sysadmin);
        check("privileged", row.call, row.privileged);
    }

    for (const auto& m : modes) EXPECT_EQ(e.docker({"rm", "-f", "probe-" + m.name}).status, 0);
}

}  // namespace
