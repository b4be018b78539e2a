// Container create's long option list through the real docker CLI: each option in docker inspect
// and inside the started container; the list's filters; wait with the exit code.
#include <nlohmann/json.hpp>

#include "api_support.hpp"

namespace {

using api_support::Engine;
using namespace std::chrono_literals;

// Puts one container through create, start, stop and removal and compares what three sources say
// about its options: the inspect JSON, the lines its shell script logs, and the ps filters. A
// second test covers working folders. Requests go through the docker CLI where it can make them
// and as raw HTTP where the engine's own answer is wanted. The steps build on one another: the
// exit code checks need the stop, and the volume can go only after its container.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(CreateOptionsCli, EachOptionIsShownAndInForceAndTheListFiltersOnThem) {
    Engine e(true);
    // The stop signal reaches the trap, whose code wait reports.
    std::string script =
        "echo A=$A; echo uid=$(id -u); echo pwd=$(pwd); echo host=$(hostname); grep nameserver /etc/resolv.conf; "
        "echo nofile=$(ulimit -n); grep -o ' /scratch tmpfs' /proc/mounts; grep -o ' /data ' /proc/mounts; "
        "grep db /etc/hosts; echo up; trap 'exit 3' INT; while true; do sleep 0.1; done";
    auto made = e.docker({"create", "--name", "opts", "-e", "A=1", "--entrypoint", "/bin/sh", "-w", "/tmp", "-u", "1000:1000",
                          "--restart", "on-failure:2", "-l", "k=v", "--memory", "64m", "--cpus", "1.5", "--stop-signal", "SIGINT",
                          "--add-host", "db:10.1.2.3", "--dns", "10.0.0.53", "--ulimit", "nofile=512:1024", "--tmpfs", "/scratch",
                          "--hostname", "h1", "-p", "127.0.0.1::80", "-v", "optsvol:/data", "--health-cmd", "true",
                          "--health-interval", "1s", "busybox", "-c", script});
    ASSERT_EQ(made.status, 0) << made.err;
    auto out = e.docker({"inspect", "opts"});
    ASSERT_EQ(out.status, 0) << out.err;
    auto c = nlohmann::json::parse(out.out)[0];
    EXPECT_EQ(c["Config"]["Entrypoint"], nlohmann::json::array({"/bin/sh"}));
    EXPECT_EQ(c["Config"]["User"], "1000:1000");
    EXPECT_EQ(c["Config"]["Healthcheck"]["Test"], nlohmann::json::array({"CMD-SHELL", "true"}));
    EXPECT_EQ(c["HostConfig"]["Dns"], nlohmann::json::array({"10.0.0.53"}));
    EXPECT_EQ(c["HostConfig"]["Ulimits"], nlohmann::json::parse(R"([{"Hard":1024,"Name":"nofile","Soft":512}])"));
    // The checks below go by position, so they also fix the order: the volume first, then the
    // tmpfs.
    ASSERT_EQ(c["Mounts"].size(), 2u) << c["Mounts"];
    EXPECT_EQ(c["Mounts"][0]["Name"], "optsvol");
    EXPECT_EQ(c["Mounts"][0]["Destination"], "/data");
    EXPECT_EQ(c["Mounts"][1]["Type"], "tmpfs");
    EXPECT_EQ(c["Mounts"][1]["Destination"], "/scratch");

    ASSERT_EQ(e.docker({"start", "opts"}).status, 0);
    // The script echoes "up" after all its other output, so logs read from here on hold every line
    // looked for below.
    ASSERT_TRUE(testing_support::eventually([&] { return has(e.docker({"logs", "opts"}).out, "up\n"); }, 60s))
        << e.docker({"logs", "opts"}).out;
    auto logs = e.docker({"logs", "opts"}).out;
    // Of the limit 512:1024 the shell's ulimit -n prints the soft half, hence nofile=512.
    for (const char* line : {"A=1\n", "uid=1000\n", "pwd=/tmp\n", "host=h1\n", "nameserver 10.0.0.53\n", "nofile=512\n",
                             " /scratch tmpfs\n", " /data \n", "10.1.2.3\tdb\n"})
        EXPECT_TRUE(has(logs, line)) << line << "\n" << logs;
    EXPECT_TRUE(testing_support::eventually(
        [&] { return e.docker({"inspect", "-f", "{{.State.Health.Status}}", "opts"}).out == "healthy\n"; }, 60s));
    // The host port is not known in advance, so only the address in front of it is compared.
    auto port = e.docker({"port", "opts", "80"});
    EXPECT_TRUE(port.out.starts_with("127.0.0.1:")) << port.out << port.err;
    auto ports = e.docker({"inspect", "-f", "{{json .NetworkSettings.Ports}}", "opts"});
    EXPECT_TRUE(has(ports.out, R"({"80/tcp":[{"HostIp":"127.0.0.1","HostPort":")")) << ports.out;

    // This container is made but never started. It shares the image with opts and lacks the label,
    // so each filter below has something to leave out: the label filter by label, the ancestor
    // filter, which runs without -a, by state.
    ASSERT_EQ(e.docker({"create", "--name", "plain", "busybox", "true"}).status, 0);
    EXPECT_EQ(e.docker({"ps", "-a", "--filter", "label=k=v", "--format", "{{.Names}}"}).out, "opts\n");
    EXPECT_EQ(e.docker({"ps", "--filter", "ancestor=busybox", "--format", "{{.Names}}"}).out, "opts\n");
    auto ids = e.docker({"ps", "-aq", "--no-trunc"}).out;
    // Two full ids of 64 hex digits, each with its newline: 2 * 65 = 130 characters.
    EXPECT_EQ(ids.size(), 2 * 65u) << ids;
    EXPECT_EQ(ids.find_first_not_of("0123456789abcdef\n"), std::string::npos) << ids;

    // Stop sends the SIGINT set at create, and the trap turns it into exit code 3. That is a
    // failure to the on-failure policy, yet a container stopped by hand must stay stopped for the
    // exited filter below to find it.
    ASSERT_EQ(e.docker({"stop", "opts"}).status, 0);
    auto waited = e.docker({"wait", "opts"});
    EXPECT_EQ(waited.out, "3\n") << waited.err;
    EXPECT_EQ(e.docker({"ps", "-a", "--filter", "exited=3", "--format", "{{.Names}}"}).out, "opts\n");

    // The CLI refuses this pair itself, so the engine's own refusal is asked for directly.
    std::string body = R"({"Image":"busybox","HostConfig":{"AutoRemove":true,"RestartPolicy":{"Name":"always"}}})";
    auto rm_restart = e.raw("POST /containers/create HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(has(rm_restart, "HTTP/1.1 400")) << rm_restart;
    EXPECT_TRUE(has(rm_restart, "can't create 'AutoRemove' container with restart policy")) << rm_restart;

    // The containers go first, since a volume still used by one cannot be removed.
    EXPECT_EQ(e.docker({"rm", "-f", "opts", "plain"}).status, 0);
    EXPECT_EQ(e.docker({"volume", "rm", "optsvol"}).status, 0);
    EXPECT_EQ(e.docker({"ps", "-aq"}).out, "");
}

TEST(CreateOptionsCli, RefusesWorkingFoldersThatAreNoAbsolutePath) {
    Engine e(true);
    auto rel = e.docker({"create", "-w", "rel/dir", "busybox", "true"});
    EXPECT_NE(rel.status, 0);
    EXPECT_TRUE(has(rel.err, "the working directory 'rel/dir' is invalid, it needs to be an absolute path")) << rel.err;
    // A NUL byte, which no path holds: taken by the engine, the start would fail.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\u0000x")", R"(the working directory '\u0000x' is invalid, it needs to be an absolute path)"},
        {R"("/tmp/\u0000x")", R"(the working directory '/tmp/\u0000x' is invalid, it must not contain a NUL byte)"}};
    for (const auto& [dir, text] : cases) {
        std::string body = R"({"Image":"busybox","Cmd":["true"],"WorkingDir":)" + dir + "}";
        auto answer = e.raw("POST /containers/create HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_TRUE(has(answer, "HTTP/1.1 400")) << answer;
        EXPECT_TRUE(has(answer, text)) << answer;
    }
    auto abs = e.docker({"run", "--rm", "-w", "/tmp", "busybox", "pwd"});
    EXPECT_EQ(abs.status, 0) << abs.err;
    EXPECT_EQ(abs.out, "/tmp\n");
    // Neither the refused creates nor the --rm run may leave a container.
    EXPECT_EQ(e.docker({"ps", "-aq"}).out, "");
}

}  // namespace
