// Attach and exec streams and kept connections, as the docker CLI, the Python docker SDK and a
// client reading the raw socket see them.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "util/fd.hpp"

namespace {

using api_support::Engine;
using namespace std::chrono_literals;

// One request on a fresh connection: its answer's head, then (after `between`) the rest of
// the bytes until the engine closes the connection.
struct Answer {
    std::string head, rest;
    bool closed = false;
};

Answer ask(const Engine& e, const std::string& request, const std::function<void(int fd)>& between);

Answer ask(const Engine& e, const std::string& request, const std::function<void()>& between = {}) {
    return ask(e, request, [&](int) {
        if (between) between();
    });
}

Answer ask(const Engine& e, const std::string& request, const std::function<void(int fd)>& between) {
    Answer a;
    int fd = e.connect();
    if (fd < 0) return a;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    char buf[4096];
    bool head_done = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            a.closed = n == 0;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
        if (!head_done) {
            auto end = got.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            head_done = true;
            a.head = got.substr(0, end + 4);
            got.erase(0, end + 4);
            if (between) between(fd);
        }
    }
    a.rest = got;
    ::close(fd);
    return a;
}

std::string frame(char stream, const std::string& bytes) {
    std::string h(8, '\0');
    h[0] = stream;
    h[7] = static_cast<char>(bytes.size());
    return h + bytes;
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

constexpr const char* UPGRADE = "Connection: Upgrade\r\nUpgrade: tcp\r\n";

// Python with the docker SDK against this engine; the script's output.
testing_support::Exit python(const Engine& e, const std::string& script, const std::string& arg = {}) {
    return testing_support::run({"/usr/bin/env", "python3", "-c", script, arg}, {{"DOCKER_HOST", "unix://" + e.sock().string()}}, "",
                                120s);
}

TEST(StreamsCli, AttachAndExecAnswer101OnlyToAnUpgrade) {
    Engine e(true);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "box", "busybox", "sleep", "600"}).status, 0);
    struct Case {
        bool attach, upgrade, tty;
        std::string status, type;
    };
    const std::string raw = "application/vnd.docker.raw-stream", mux = "application/vnd.docker.multiplexed-stream";
    for (const auto& c : std::vector<Case>{
             {false, true, false, "HTTP/1.1 101 UPGRADED\r\n", raw},
             {false, false, false, "HTTP/1.1 200 OK\r\n", mux},
             {false, false, true, "HTTP/1.1 200 OK\r\n", raw},
             {true, true, false, "HTTP/1.1 101 UPGRADED\r\n", raw},
             {true, false, false, "HTTP/1.1 200 OK\r\n", mux},
             {true, false, true, "HTTP/1.1 200 OK\r\n", raw},
         }) {
        SCOPED_TRACE(::testing::Message() << "attach " << c.attach << " upgrade " << c.upgrade << " tty " << c.tty);
        std::string extra = c.upgrade ? UPGRADE : "";
        Answer a;
        if (c.attach) {
            std::string name = "att" + std::to_string(c.upgrade) + std::to_string(c.tty);
            std::vector<std::string> args = {"create", "--name", name};
            if (c.tty) args.push_back("-t");
            for (const char* w : {"busybox", "echo", "hi"}) args.emplace_back(w);
            ASSERT_EQ(e.docker(args).status, 0);
            // Attached before the start, so none of the output can come before the head.
            a = ask(e, post("/containers/" + name + "/attach?stream=1&stdout=1&stderr=1", "", extra),
                         [&] { EXPECT_EQ(e.docker({"start", name}).status, 0); });
        } else {
            std::string body = nlohmann::json{{"Cmd", {"echo", "hi"}}, {"Tty", c.tty}, {"AttachStdout", true}}.dump();
            auto made = ask(e, post("/containers/box/exec", body, "Connection: close\r\n"));
            auto id = nlohmann::json::parse(made.rest, nullptr, false);
            ASSERT_TRUE(id.is_object() && id.contains("Id")) << made.head << made.rest;
            a = ask(e, post("/exec/" + id["Id"].get<std::string>() + "/start", R"({"Detach":false})", extra));
        }
        EXPECT_TRUE(a.head.starts_with(c.status)) << a.head;
        EXPECT_NE(a.head.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << a.head;
        EXPECT_EQ(a.head.find("Content-Length"), std::string::npos) << a.head;
        EXPECT_EQ(a.rest, c.tty ? std::string("hi\r\n") : frame(1, "hi\n"));
        EXPECT_TRUE(a.closed) << "the stream ends by closing the connection";
    }
    EXPECT_EQ(e.docker({"rm", "-f", "box"}).status, 0);
}

// A client that sends the detach keys itself: its stream ends there, and the container runs on
// with its input open and without the keys; keys of another form are refused.
TEST(StreamsCli, DetachKeysEndTheAttachNotTheContainer) {
    Engine e(true);
    ASSERT_EQ(e.docker({"run", "-di", "--name", "echo", "busybox", "cat"}).status, 0);
    std::string attach = "/containers/echo/attach?stream=1&stdin=1&stdout=1&stderr=1";
    auto detached = ask(e, post(attach + "&detachKeys=ctrl-x,y", "", UPGRADE), [](int fd) {
        std::string keys = "one\n\x18z\x18y";  // a ctrl-x that begins no keys is input
        (void)::send(fd, keys.data(), keys.size(), MSG_NOSIGNAL);
    });
    EXPECT_TRUE(detached.head.starts_with("HTTP/1.1 101 ")) << detached.head;
    EXPECT_TRUE(detached.closed);
    EXPECT_EQ(e.docker({"inspect", "-f", "{{.State.Running}}", "echo"}).out, "true\n");
    // The default keys; what came before them arrives.
    auto again = ask(e, post(attach, "", UPGRADE), [](int fd) {
        std::string keys = "two\n\x10\x11";
        (void)::send(fd, keys.data(), keys.size(), MSG_NOSIGNAL);
    });
    EXPECT_TRUE(again.closed);
    EXPECT_EQ(e.docker({"inspect", "-f", "{{.State.Running}}", "echo"}).out, "true\n");
    EXPECT_TRUE(testing_support::eventually([&] { return e.docker({"logs", "echo"}).out == "one\n\x18ztwo\n"; }, 30s))
        << e.docker({"logs", "echo"}).out;
    for (const char* keys : {"ctrl-1", "ctrl-", "ab", "ctrl-p,,"}) {
        SCOPED_TRACE(keys);
        auto refused = ask(e, post(attach + "&detachKeys=" + keys, "", "Connection: close\r\n"));
        EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 400 ")) << refused.head;
        EXPECT_NE(refused.rest.find(std::string("Invalid detach keys (") + keys + ") provided"), std::string::npos) << refused.rest;
    }
    EXPECT_EQ(e.docker({"rm", "-f", "echo"}).status, 0);
}

TEST(StreamsCli, AMissingProgramIsTold126) {
    Engine e(true);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "box", "busybox", "sleep", "600"}).status, 0);
    // A path is looked at, a bare name looked up on PATH, as Docker's runtime tells them.
    ASSERT_EQ(e.docker({"exec", "box", "sh", "-c", "printf '#!/no/shell\\n' > /script; chmod +x /script"}).status, 0);
    struct Case {
        const char* program;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"/nonexistent", "exec: \"/nonexistent\": stat /nonexistent: no such file or directory"},
             {"./nope", "exec: \"./nope\": stat ./nope: no such file or directory"},
             {"no-such-command", "exec: \"no-such-command\": executable file not found in $PATH"},
             {"/script", "exec: \"/script\": no such file or directory"},
         }) {
        SCOPED_TRACE(c.program);
        auto ex = e.docker({"exec", "box", c.program});
        EXPECT_EQ(ex.status, 126) << ex.out << ex.err;
        EXPECT_NE((ex.out + ex.err).find(c.text), std::string::npos) << ex.out << ex.err;
        EXPECT_EQ((ex.out + ex.err).find("unable to upgrade"), std::string::npos) << ex.out << ex.err;
    }
    // The SDK reads the stream itself; the exec's record tells the end.
    auto py = python(e, R"(
import docker
api = docker.from_env().api
x = api.exec_create("box", ["/nonexistent"])
out = api.exec_start(x["Id"])
i = api.exec_inspect(x["Id"])
print(i["ExitCode"], i["Running"], b"/nonexistent" in out)
)");
    EXPECT_EQ(py.out, "126 False True\n") << py.status << py.err;
    EXPECT_EQ(e.docker({"rm", "-f", "box"}).status, 0);
}

// The SDK takes the socket over once it has read the head: output that came with the head
// would be lost, so every run must show all of it.
TEST(StreamsCli, PythonExecRunSeesAllOutputAndTheExitCode) {
    Engine e(true);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "box", "busybox", "sleep", "600"}).status, 0);
    auto py = python(e, R"(
import docker
c = docker.from_env().containers.get("box")
seen = set()
for i in range(20):
    code, out = c.exec_run(["sh", "-c", "echo out; echo err >&2; exit 3"])
    seen.add((code, out))
    code, out = c.exec_run(["echo", "tty"], tty=True)
    seen.add((code, out))
    code, (o, e) = c.exec_run(["sh", "-c", "echo o; echo e >&2"], demux=True)
    seen.add((code, o, e))
for s in sorted(seen, key=repr):
    print(s)
)");
    EXPECT_EQ(py.out, "(0, b'o\\n', b'e\\n')\n(0, b'tty\\r\\n')\n(3, b'out\\nerr\\n')\n") << py.err;
    EXPECT_EQ(e.docker({"rm", "-f", "box"}).status, 0);
}

// docker-py reads an upgraded answer's head through http.client, then the raw socket: output that
// arrived before it read the head would sit in http.client's buffer, lost to it.
TEST(StreamsCli, AClientSlowToReadTheHeadFindsTheWholeOutputOnTheSocket) {
    Engine e(true);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "box", "busybox", "sleep", "600"}).status, 0);
    auto py = python(e, R"(
import http.client, json, os, socket, time

class Unix(http.client.HTTPConnection):
    def __init__(self):
        super().__init__("localhost")
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(os.environ["DOCKER_HOST"][len("unix://"):])

def call(method, path, body=None, headers={}):
    c = Unix()
    c.request(method, path, body=json.dumps(body) if body is not None else None,
              headers={"Content-Type": "application/json", **headers})
    return c, c.getresponse()

for i in range(3):
    _, r = call("POST", "/containers/box/exec", {"Cmd": ["echo", "out"], "AttachStdout": True, "AttachStderr": True})
    exec_id = json.loads(r.read())["Id"]
    c = Unix()
    c.request("POST", f"/exec/{exec_id}/start", body=json.dumps({}),
              headers={"Content-Type": "application/json", "Connection": "Upgrade", "Upgrade": "tcp"})
    time.sleep(0.5)
    r = c.getresponse()
    raw, data = r.fp.raw, b""
    while True:
        got = raw.read(4096)
        if not got:
            break
        data += got
    print(r.status, data == b"\x01\x00\x00\x00\x00\x00\x00\x04out\n")
)");
    EXPECT_EQ(py.out, "101 True\n101 True\n101 True\n") << py.err;
    EXPECT_EQ(e.docker({"rm", "-f", "box"}).status, 0);
}

// After every complete answer the next request goes on the same connection, or the answer said
// that the connection ends.
TEST(StreamsCli, CompleteAnswersKeepTheConnection) {
    Engine e(true);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "box", "busybox", "sleep", "600"}).status, 0);
    testing_support::TempDir dir;
    auto saved = e.docker({"save", "-o", (dir.path() / "bb.tar").string(), "busybox"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    auto py = python(e, R"(
import http.client, io, json, os, socket, sys, tarfile

class Unix(http.client.HTTPConnection):
    def __init__(self):
        super().__init__("localhost")
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(os.environ["DOCKER_HOST"][len("unix://"):])

buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w") as t:
    data = b"put\n"
    info = tarfile.TarInfo("put.txt")
    info.size = len(data)
    t.addfile(info, io.BytesIO(data))
archive = buf.getvalue()
image = open(sys.argv[1], "rb").read()
cases = [
    ("PUT", "/containers/box/archive?path=/tmp", archive, 200),
    ("PUT", "/containers/nothing/archive?path=/tmp", archive, 404),
    ("PUT", "/containers/box/archive?path=/no/such/dir", archive, 404),
    ("POST", "/images/load?quiet=1", image, 200),
    ("POST", "/images/load", b"not an archive", 400),
    ("POST", "/images/create?fromImage=127.0.0.1:1/none&tag=x", None, 200),
    ("GET", "/containers/box/archive?path=/tmp/put.txt", None, 200),
]
c = Unix()
c.connect()
first = c.sock
for method, path, body, status in cases:
    c.request(method, path, body=body, headers={"Content-Type": "application/x-tar"})
    r = c.getresponse()
    r.read()
    kept = not r.will_close
    if kept:
        c.request("GET", "/_ping")
        p = c.getresponse()
        kept = p.read() == b"OK" and c.sock is first
    if r.status != status or not kept:
        print(method, path, r.status, "kept" if kept else "not kept")
        c.close()
        c.connect()
        first = c.sock
print(len(cases), "answered")

import docker
api = docker.from_env().api
print("sdk", api.put_archive("box", "/tmp", archive) and api.ping() and api.put_archive("box", "/tmp", archive))
)",
                 (dir.path() / "bb.tar").string());
    EXPECT_EQ(py.out, "7 answered\nsdk True\n") << py.err;
    EXPECT_EQ(e.docker({"exec", "box", "cat", "/tmp/put.txt"}).out, "put\n");
    EXPECT_EQ(e.docker({"rm", "-f", "box"}).status, 0);
}

// A kept connection read as a client reads it: what has come, and more of it on demand.
struct Reading {
    util::UniqueFd fd;
    std::string got;
    bool ended = false;
    // Reads until `done` holds or the connection ends; false after 30 s without it.
    bool until(const std::function<bool(const std::string&)>& done) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        char buf[65536];
        while (!done(got)) {
            if (ended || std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) ended = true;
            else got.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    bool head() {
        return until([](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
    }
    bool to_end() {
        return until([this](const std::string&) { return ended; });
    }
};

// As dockerode's run: an attach without taking the connection over, then start and wait on a
// second connection. The output waits on one socket while the exit's answer is due on the other.
struct AttachedRun {
    Reading attach, wait;
};

void begin_run(const Engine& e, const std::string& name, AttachedRun& run) {
    run.attach.fd = util::UniqueFd(e.connect());
    run.wait.fd = util::UniqueFd(e.connect());
    ASSERT_TRUE(run.attach.fd && run.wait.fd);
    std::string attach = post("/containers/" + name + "/attach?stream=1&stdout=1&stderr=1", "");
    ASSERT_EQ(::send(run.attach.fd.get(), attach.data(), attach.size(), MSG_NOSIGNAL), ssize_t(attach.size()));
    ASSERT_TRUE(run.attach.head()) << run.attach.got;
    ASSERT_TRUE(run.attach.got.starts_with("HTTP/1.1 200 OK\r\n")) << run.attach.got;
    run.attach.got.erase(0, run.attach.got.find("\r\n\r\n") + 4);
    std::string start = post("/containers/" + name + "/start", "");
    ASSERT_EQ(::send(run.wait.fd.get(), start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    ASSERT_TRUE(run.wait.head()) << run.wait.got;
    ASSERT_TRUE(run.wait.got.starts_with("HTTP/1.1 204")) << run.wait.got;
    run.wait.got.clear();
    std::string wait = post("/containers/" + name + "/wait", "");
    ASSERT_EQ(::send(run.wait.fd.get(), wait.data(), wait.size(), MSG_NOSIGNAL), ssize_t(wait.size()));
}

bool has_answer(const std::string& wait) { return wait.find("\r\n0\r\n\r\n") != std::string::npos; }

// The payload of a multiplexed stream, stdout and stderr apart.
std::pair<std::string, std::string> demux(std::string_view s) {
    std::pair<std::string, std::string> out;
    while (s.size() >= 8) {
        std::size_t n = 0;
        for (int i = 4; i < 8; ++i) n = n << 8 | static_cast<unsigned char>(s[i]);
        (s[0] == 1 ? out.first : out.second) += s.substr(8, n);
        s.remove_prefix(std::min(s.size(), 8 + n));
    }
    return out;
}

// A client on a loaded machine may find the output and the exit's answer waiting at once, and
// its event loop may take the answer first (dockerode's run then ends with no output): the exit
// is answered only once the client has read every byte of the output.
TEST(StreamsCli, AnAttachedRunsExitIsAnsweredOnlyAfterItsOutputIsRead) {
    Engine e(true);
    for (int i = 0; i < 3; ++i) {
        std::string name = "run" + std::to_string(i);
        ASSERT_EQ(e.docker({"create", "--name", name, "busybox", "sh", "-c", "echo to-out; echo to-err >&2; exit 4"}).status, 0);
        AttachedRun run;
        ASSERT_NO_FATAL_FAILURE(begin_run(e, name, run));
        ASSERT_TRUE(run.wait.head()) << run.wait.got;
        // All the output is on the socket once the engine has ended the stream; then the client
        // is busy for a moment, as a loaded one is, and reads nothing.
        pollfd ended{run.attach.fd.get(), POLLRDHUP, 0};
        ASSERT_EQ(::poll(&ended, 1, 30000), 1);
        std::this_thread::sleep_for(200ms);
        pollfd answer{run.wait.fd.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&answer, 1, 0), 0) << "the exit was answered before the client read the output";
        EXPECT_FALSE(has_answer(run.wait.got)) << run.wait.got;
        ASSERT_TRUE(run.attach.to_end());
        EXPECT_EQ(demux(run.attach.got), (std::pair<std::string, std::string>("to-out\n", "to-err\n")));
        ASSERT_TRUE(run.wait.until(has_answer)) << run.wait.got;
        EXPECT_NE(run.wait.got.find("\"StatusCode\":4"), std::string::npos) << run.wait.got;
        EXPECT_EQ(e.docker({"rm", name}).status, 0);
    }
}

// A client that never reads its attach does not hold the exit's answer for ever, and still gets
// all of the output when it reads at last: more than the socket holds, so the engine was still
// writing when it let the answer go.
TEST(StreamsCli, AnAttachNeverReadDoesNotHoldTheExitNorLoseTheOutput) {
    Engine e(true);
    ASSERT_EQ(e.docker({"create", "--name", "big", "busybox", "sh", "-c", "head -c 4000000 /dev/zero; exit 5"}).status, 0);
    AttachedRun run;
    ASSERT_NO_FATAL_FAILURE(begin_run(e, "big", run));
    ASSERT_TRUE(run.wait.until(has_answer)) << run.wait.got;
    EXPECT_NE(run.wait.got.find("\"StatusCode\":5"), std::string::npos) << run.wait.got;
    ASSERT_TRUE(run.attach.to_end());
    EXPECT_EQ(demux(run.attach.got).first, std::string(4000000, '\0'));
    EXPECT_EQ(e.docker({"rm", "big"}).status, 0);
}

}  // namespace
