// The container operations of the engine end to end: a real engine on a private data folder,
// a process guest with the real agent, the busybox image.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <gtest/gtest.h>

#include "daemon/engine/engine.hpp"
#include "daemon/logfile/logfile.hpp"
#include "proto/guest_abi.hpp"
#include "support/guest_setup.hpp"
#include "support/process.hpp"
#include "support/tar.hpp"

namespace {

namespace fs = std::filesystem;
namespace eng = zarv::daemon::engine;
namespace lf = zarv::daemon::logfile;
namespace zp = zarv_proto;
using namespace testing_support;
using namespace std::chrono_literals;

// Gives each test a fresh data folder, a loaded busybox image and an engine of its own. The
// helpers build on one another: run creates and then starts, and output joins what records reads.
// Those that look into engine state take its lock for the length of the look, so a test must not
// hold that lock while calling them.
class Engine : public ::testing::Test {
protected:
    TempDir data;
    // Optional because the values depend on the data folder and are set in SetUp. guest_env stays
    // empty when ZARV_GUEST_DIR is already set from outside. The engine is declared after the
    // guards, so it is destroyed before the environment is restored.
    std::optional<EnvGuard> data_env, home_env, idle_env, guest_env;
    std::shared_ptr<eng::Engine> engine;
    zarv_image::store::Image image;

    void SetUp() override {
        // One engine per process in the daemon; here each test boots its own.
        eng::SHUTTING_DOWN = false;
        data_env.emplace("ZARV_DATA_DIR", data.path().string());
        home_env.emplace("HOME", data.path().string());
        idle_env.emplace("ZARV_IDLE_SECS", "0");
        // The guest of this build, unless one is named (a sanitizer build borrows another's).
        if (!std::getenv("ZARV_GUEST_DIR"))
            guest_env.emplace("ZARV_GUEST_DIR", std::string(ZARV_BINARY_DIR) + "/guest/out/x86_64");
        LoadedBusybox bb;
        // A fatal assertion inside a helper returns from that helper alone. The wrapper makes
        // SetUp stop as well, before the store is used.
        ASSERT_NO_FATAL_FAILURE(load_busybox(data.path(), bb));
        auto images = bb.store->images();
        ASSERT_TRUE(images && !images->empty());
        image = images->front();
        eng::Engine::Options opts;
        opts.no_threads = true;
        auto e = eng::Engine::boot(*bb.store, opts);
        ASSERT_TRUE(e) << e.error().text();
        engine = *e;
    }
    void TearDown() override {
        // TearDown also runs after SetUp has failed, and then there may be no engine.
        if (engine) {
            std::vector<std::string> ids;
            {
                // The ids are copied under the lock and the lock is released at the end of the
                // block. Removing a container erases it from this same map, so the removal cannot
                // happen inside the loop over it.
                auto st = engine->lock();
                for (const auto& [id, c] : st->containers) ids.push_back(id);
            }
            for (const auto& id : ids) (void)engine->remove(id, true, true);
            engine->shutdown();
            engine.reset();
        }
        // The check comes last because containers, guest and engine must have ended before
        // anything still present can be called left over.
        auto left = leftovers(data.path());
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }

    eng::Spec spec(std::vector<std::string> cmd) {
        eng::Spec s;
        s.image = "busybox:latest";
        s.image_id = image.config_digest;
        s.cmd = std::move(cmd);
        s.env = {"PATH=/bin"};
        s.network_mode = "none";
        s.labels = nlohmann::json::object();
        s.restart.name = "no";
        return s;
    }
    std::string create(eng::Spec s, std::optional<std::string> name = std::nullopt) {
        // Fatal assertions cannot be used in a function that returns a value, so a failure is
        // recorded and an empty id is returned. The test goes on from there, and the calls that
        // use the id have to report it as unknown.
        auto id = engine->create(std::move(name), std::move(s), image);
        EXPECT_TRUE(id) << id.error().text();
        return id ? *id : std::string();
    }
    std::string run(eng::Spec s) {
        auto id = create(std::move(s));
        auto r = engine->start_inner(id, eng::StartBy::User);
        EXPECT_TRUE(r) << r.error().text();
        return id;
    }
    // Without a tail the whole log is read, and with one just the last lines. A container whose
    // log has no snapshot gives an empty list, which looks the same as one that wrote nothing.
    std::vector<lf::Record> records(const std::string& id, std::optional<std::uint64_t> tail = std::nullopt) {
        auto l = engine->logs(id, false);
        EXPECT_TRUE(l) << l.error().text();
        std::vector<lf::Record> out;
        if (!l || !l->snapshot) return out;
        auto r = lf::Snapshot::tail(std::move(l->snapshot->files), tail);
        while (auto rec = r.next()) out.push_back(std::move(*rec));
        return out;
    }
    std::string output(const std::string& id) {
        std::string s;
        for (const auto& r : records(id)) s += r.bytes;
        return s;
    }
    eng::Container copy_of(const std::string& id) {
        auto st = engine->lock();
        auto& c = st->containers.at(id);
        // Only the members set below are copied, and the rest keep their defaults. A test that
        // wants another member, such as the address, has to read it under the lock or add it here.
        // An unknown id makes at() throw.
        eng::Container out;
        out.status = c.status;
        out.exit_code = c.exit_code;
        out.restart_count = c.restart_count;
        out.exits = c.exits;
        out.paused = c.paused;
        return out;
    }
    std::string health_status(const std::string& id) {
        auto st = engine->lock();
        auto it = st->health.find(id);
        // An empty string means that the container has no health entry, which keeps it distinct
        // from a status that a probe has set.
        return it == st->health.end() ? "" : it->second.health.status;
    }
    // A put of one file into a container through the copy service.
    void put(const std::string& id, const std::string& dir, const std::string& name, const std::string& content) {
        auto conn = engine->copy(id, zp::copy_op::put, dir, zp::put_flag::host);
        ASSERT_TRUE(conn) << conn.error().text();
        std::string tar = make_tar({{name, '0', content}});
        std::string chunks;
        // Lengths go out as four bytes, lowest first: 1536 is 0x600 and becomes 00 06 00 00. The
        // archive is one such chunk, and a chunk of length zero ends the upload.
        auto u32 = [&](std::uint32_t n) {
            for (int i = 0; i < 4; ++i) chunks.push_back(char((n >> (8 * i)) & 0xff));
        };
        u32(std::uint32_t(tar.size()));
        chunks += tar;
        u32(0);
        ASSERT_TRUE(util::write_all(conn->fd(), chunks));
        std::string frame;
        // The answer is read after the end mark has been sent. Anything but CopyDone fails the
        // test and is printed as text.
        ASSERT_TRUE(zp::read_frame(conn->fd(), frame));
        auto m = zp::decode(frame);
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->get<zp::CopyDone>()) << zp::to_text(*m);
    }
};

TEST_F(Engine, OutputGoesToTheLogStreamsApart) {
    auto id = run(spec({"sh", "-c", "echo out; echo err >&2"}));
    auto code = engine->wait(id, "not-running");
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    auto recs = records(id);
    ASSERT_EQ(recs.size(), 2u);
    // The two streams travel separately, so the order of their records is not fixed. The map finds
    // each one by its text, which works because the two lines differ.
    std::map<std::string, std::uint8_t> by;
    for (const auto& r : recs) by[r.bytes] = r.stream;
    EXPECT_EQ(by["out\n"], lf::STDOUT);
    EXPECT_EQ(by["err\n"], lf::STDERR);
    EXPECT_TRUE(fs::exists(data / "containers" / id / "container.log"));
}

TEST_F(Engine, AStalledAttachedClientLosesOnlyItsOwnStream) {
    auto id = create(spec({"sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo line $i; i=$((i+1)); done"}));
    auto stalled = std::make_shared<eng::ChunkQueue>(2);
    ASSERT_TRUE(engine->attach(id, stalled));
    // The reader gives up once the queue has ended, as the API's does for a client that stopped
    // reading: the wait waits for that.
    std::thread gives_up([&] {
        while (!stalled->closed()) std::this_thread::sleep_for(10ms);
        stalled->finish();
    });
    // The result is kept in a variable and asserted after the join. A failing assertion returns at
    // once, and destroying a thread that was not joined would end the whole test program.
    bool ran = engine->start_inner(id, eng::StartBy::User) && engine->wait(id, "not-running");
    // Closing the queue here lets the thread leave its loop even when the start failed and nothing
    // else closed it.
    stalled->close();
    gives_up.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(records(id).size(), 2000u);
    EXPECT_TRUE(stalled->closed());
}

// A client may read the output and wait for the exit over two connections: the exit is
// answered only once an attached reader has taken everything before it, even a slow one.
TEST_F(Engine, WaitAnswersOnceTheAttachedReaderHasTheOutput) {
    auto id = create(spec({"sh", "-c", "echo last words"}));
    auto reader = std::make_shared<eng::ChunkQueue>();
    ASSERT_TRUE(engine->attach(id, reader));
    std::string seen;
    std::atomic<bool> done{false};
    // The pause makes the reader lag well behind the exit. done is set before finish, so a wait
    // that returns after finish is sure to find it true.
    std::thread slow([&] {
        std::this_thread::sleep_for(300ms);
        while (auto c = reader->recv()) seen += c->second;
        done = true;
        reader->finish();
    });
    ASSERT_TRUE(engine->start_inner(id, eng::StartBy::User));
    auto code = engine->wait(id, "not-running");
    // This must be checked before the join. Afterwards done would be true in any case and the
    // check would prove nothing.
    EXPECT_TRUE(done.load()) << "the exit was answered before the reader had the output";
    slow.join();
    ASSERT_TRUE(code);
    EXPECT_EQ(seen, "last words\n");
}

TEST_F(Engine, BridgeAddressesAreHeldWhileRunning) {
    auto s = spec({"sh", "-c", "cat /etc/hosts; hostname; sleep 1000"});
    s.network_mode = "bridge";
    s.hostname = "web1";
    auto id = run(std::move(s));
    std::optional<zarv::daemon::network::Ip4> ip;
    {
        auto st = engine->lock();
        ip = st->containers.at(id).ip;
    }
    ASSERT_TRUE(ip);
    EXPECT_EQ((*ip)[0], 172);
    // Each call takes a fresh copy of the bridge's used set under the network lock. Addresses are
    // stored there as distances from the subnet's base, so an address two above the base is held
    // as 2.
    auto offset = [&] {
        auto nets = engine->lock_networks();
        const auto* bridge = nets->find("bridge");
        return std::pair{bridge->used, zarv::daemon::network::ip4_u32(*ip) - zarv::daemon::network::ip4_u32(bridge->subnet)};
    };
    EXPECT_TRUE(offset().first.contains(offset().second));
    ASSERT_TRUE(eventually([&] { return output(id).find("web1\n") != std::string::npos; }, 30s)) << output(id);
    EXPECT_NE(output(id).find("198.19.248.254\thost.docker.internal host.zarv.internal\n"), std::string::npos);
    ASSERT_TRUE(engine->stop(id, 0));
    // The stop clears the container's own address and also gives the offset back to the bridge.
    // Both are checked, because an offset that stayed in the set could not be handed out again.
    EXPECT_FALSE(engine->lock()->containers.at(id).ip);
    EXPECT_FALSE(offset().first.contains(offset().second));
}

TEST_F(Engine, FollowingALogEndsWithTheContainer) {
    // The loop keeps the container alive until the file appears, so the test decides when the
    // second line is written.
    auto id = run(spec({"sh", "-c", "echo a; until [ -e /tmp/go ]; do sleep 0.05; done; echo b"}));
    auto l = engine->logs(id, true);
    ASSERT_TRUE(l) << l.error().text();
    std::string seen;
    // First comes what was stored when the snapshot was taken, then what the receiver delivers
    // from that point on. Together they must give both lines once, with no gap and no repeat at
    // the seam. The receiver's loop ends when the container does.
    auto stored = lf::Snapshot::tail(std::move(l->snapshot->files), std::nullopt);
    while (auto r = stored.next()) seen += r->bytes;
    ASSERT_TRUE(l->snapshot->receiver);
    // The second line is written only once the follower is in place.
    ASSERT_TRUE(engine->exec_capture(id, {"touch", "/tmp/go"}));
    while (auto r = l->snapshot->receiver->recv()) seen += r->bytes;
    EXPECT_EQ(seen, "a\nb\n");
    EXPECT_EQ(copy_of(id).status, eng::Status::Exited);
    auto none = spec({"true"});
    none.log_config.type = "none";
    auto quiet = create(std::move(none));
    auto refused = engine->logs(quiet, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "configured logging driver does not support reading");
}

TEST_F(Engine, TailOfALongLog) {
    auto id = run(spec({"sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo line $i; i=$((i+1)); done"}));
    ASSERT_TRUE(engine->wait(id, "not-running"));
    // The script counts from 0, so the last two of its 3000 lines are 2998 and 2999.
    auto last = records(id, 2);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].bytes, "line 2998\n");
    EXPECT_EQ(last[1].bytes, "line 2999\n");
    EXPECT_EQ(records(id).size(), 3000u);
}

TEST_F(Engine, OnFailureRestartsWithBackOff) {
    auto s = spec({"sh", "-c", "echo run; exit 3"});
    // Three restarts come on top of the first run, which makes four runs and four exits.
    s.restart = {"on-failure", 3};
    auto t0 = std::chrono::steady_clock::now();
    auto id = run(std::move(s));
    // Until the fourth run has exited.
    ASSERT_TRUE(eventually([&] {
        auto c = copy_of(id);
        // The exit count, the status and the output are awaited together. During a back-off the
        // container is not running either, so the status alone would not show that the last run is
        // over.
        return c.exits == 4 && c.status == eng::Status::Exited && output(id) == "run\nrun\nrun\nrun\n";
    }, 30s)) << output(id);
    // The three restarts waited 100, 200 and 400 ms first.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);
    // That exit asked for no restart (one would have been counted with it), and no fifth run comes.
    EXPECT_EQ(copy_of(id).restart_count, 3u);
    // The waits so far doubled from 100 to 400 ms. A further one at that pace would take 800 ms,
    // so a second is long enough for a fifth run to show itself.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(output(id), "run\nrun\nrun\nrun\n");
    EXPECT_EQ(copy_of(id).exit_code, 3);
}

TEST_F(Engine, StopTakesItsTimeoutAndKills) {
    auto id = run(spec({"sh", "-c", "trap '' TERM; echo ready; while true; do sleep 1; done"}));
    // The line is printed after the trap is set. Waiting for it makes sure that the TERM from stop
    // is ignored; sent earlier, it could end the shell at once and the timeout would not be
    // tested.
    ASSERT_TRUE(eventually([&] { return output(id) == "ready\n"; }, 30s));
    auto t0 = std::chrono::steady_clock::now();
    auto r = engine->stop(id, 2);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    // Stop returns once the exit is recorded.
    auto c = copy_of(id);
    EXPECT_EQ(c.status, eng::Status::Exited);
    // 137 is 128 + 9, the usual code for a process ended by SIGKILL.
    EXPECT_EQ(c.exit_code, 137);
    // So a restart (stop, then start) ends running.
    ASSERT_TRUE(engine->start_inner(id, eng::StartBy::User));
    EXPECT_EQ(copy_of(id).status, eng::Status::Running);
}

TEST_F(Engine, ExecWithInputAndExitCode) {
    auto id = run(spec({"sleep", "1000"}));
    eng::ExecConfig cfg;
    cfg.cmd = {"sh", "-c", "read x; echo got $x; echo oops >&2; exit 5"};
    // The command blocks in read until a line arrives, so its standard input has to be attached
    // before the test can feed it.
    cfg.attach_stdin = true;
    auto x = engine->exec_create(id, cfg);
    ASSERT_TRUE(x) << x.error().text();
    auto started = engine->exec_start(*x);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(engine->input(*x, "abc\n"));
    ASSERT_TRUE(engine->close_stdin(*x));
    std::string out, err;
    while (auto chunk = started->output->recv()) (chunk->first == zp::Stream::Stdout ? out : err) += chunk->second;
    EXPECT_EQ(out, "got abc\n");
    EXPECT_EQ(err, "oops\n");
    // The end of the output and the exit code may arrive at different moments, so the code is
    // waited for. It is an optional that stays empty until the process has ended.
    ASSERT_TRUE(eventually([&] {
        auto code = engine->with_exec(*x, [](eng::Exec& e) { return e.exit_code; });
        return code && *code == 5;
    }));
    auto again = engine->exec_start(*x);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "exec has already run");
    // A command that exits with 2 is still a successful call: the result holds an error only when
    // the command could not be run, and the code is returned next to the output.
    auto cap = engine->exec_capture(id, {"sh", "-c", "echo a; exit 2"});
    ASSERT_TRUE(cap) << cap.error().text();
    EXPECT_EQ(cap->exit_code, 2);
    EXPECT_EQ(cap->output, "a\n");
}

TEST_F(Engine, HealthFollowsTheProbe) {
    auto s = spec({"sleep", "1000"});
    // The probe runs every 200'000'000 ns, which is 200 ms, and with a retry count of 1 a single
    // failed probe is enough to turn the status. The file does not exist at first, so the
    // container begins by becoming unhealthy.
    s.healthcheck = zarv::daemon::health::Healthcheck{{"CMD-SHELL", "test -f /tmp/ok"}, 200'000'000, 0, 0, 0, 1};
    auto id = run(std::move(s));
    ASSERT_TRUE(eventually([&] { return health_status(id) == "unhealthy"; }, 30s)) << health_status(id);
    ASSERT_TRUE(engine->exec_capture(id, {"touch", "/tmp/ok"}));
    ASSERT_TRUE(eventually([&] { return health_status(id) == "healthy"; }, 30s)) << health_status(id);
    ASSERT_TRUE(engine->exec_capture(id, {"rm", "/tmp/ok"}));
    ASSERT_TRUE(eventually([&] { return health_status(id) == "unhealthy"; }, 30s)) << health_status(id);
}

TEST_F(Engine, CopyIntoAStoppedContainerAndOut) {
    auto id = create(spec({"cat", "/tmp/greeting"}));
    // The file is placed before the first start, so the container's files must be reachable
    // without a running process. Its command then prints what was put there.
    ASSERT_NO_FATAL_FAILURE(put(id, "/tmp", "greeting", "hello from the host\n"));
    ASSERT_TRUE(engine->start_inner(id, eng::StartBy::User));
    ASSERT_TRUE(engine->wait(id, "not-running"));
    EXPECT_EQ(output(id), "hello from the host\n");

    auto conn = engine->copy(id, zp::copy_op::get, "/tmp/greeting", 0);
    ASSERT_TRUE(conn) << conn.error().text();
    std::string frame;
    ASSERT_TRUE(zp::read_frame(conn->fd(), frame));
    auto m = zp::decode(frame);
    ASSERT_TRUE(m);
    // A get answers with one framed message about the path, and after it the connection carries
    // the plain archive until its end. The frame has to be read first, or its bytes would be taken
    // for part of the archive.
    ASSERT_TRUE(m->get<zp::CopyStat>()) << zp::to_text(*m);
    auto tar = util::read_to_end(conn->fd());
    ASSERT_TRUE(tar);
    // An uncompressed tar holds file contents as they are, so a plain search finds the text
    // without unpacking.
    EXPECT_NE(tar->find("hello from the host\n"), std::string::npos);
}

TEST_F(Engine, BindMountAndNamedVolume) {
    TempDir host;
    { std::ofstream(host / "in.txt") << "from host\n"; }
    auto s = spec({"sh", "-c", "cat /h/in.txt; echo kept > /v/data; echo out > /h/out.txt"});
    // The process guest sees this machine's root where a VM sees the Mac's.
    std::string shared = zarv_proto::guest_abi::host_root;
    // A mount is one string of source, target and mode, separated by tabs. The bind source needs
    // the prefix under which the guest sees the host, while the volume's source is a path of the
    // guest itself.
    s.mounts = {shared + host.path().string() + "\t/h\trw", "/var/lib/zarv/volumes/keep1/_data\t/v\trw"};
    auto a = run(std::move(s));
    ASSERT_TRUE(engine->wait(a, "not-running"));
    EXPECT_EQ(output(a), "from host\n");
    EXPECT_EQ(read_text(host / "out.txt"), "out\n");
    auto s2 = spec({"cat", "/v/data"});
    // A second container mounts the same volume read-only. It finds the first one's data, so the
    // volume outlives the process that wrote it.
    s2.mounts = {"/var/lib/zarv/volumes/keep1/_data\t/v\tro"};
    auto b = run(std::move(s2));
    ASSERT_TRUE(engine->wait(b, "not-running"));
    EXPECT_EQ(output(b), "kept\n");
}

TEST_F(Engine, PauseUnpauseAndForcedRemove) {
    auto id = run(spec({"sleep", "1000"}));
    ASSERT_TRUE(engine->pause(id, true));
    EXPECT_TRUE(copy_of(id).paused);
    auto twice = engine->pause(id, true);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), fmt::format("Container {} is already paused", id.substr(0, 12)));
    ASSERT_TRUE(engine->pause(id, false));
    EXPECT_FALSE(copy_of(id).paused);

    auto plain = engine->remove(id, false, false);
    ASSERT_FALSE(plain);
    // Without force a running container is refused as a conflict and stays as it was, ready for
    // the forced removal below.
    EXPECT_EQ(plain.error().kind, eng::Error::Kind::Conflict);
    auto other = run(spec({"sleep", "1000"}));
    ASSERT_TRUE(engine->pause(other, true));
    // One container is running and the other is paused, and force has to end both. The lock taken
    // in the loop body is released at the end of each round, before the next removal begins.
    for (const auto& c : {id, other}) {
        auto r = engine->remove(c, true, false);
        ASSERT_TRUE(r) << r.error().text();
        auto st = engine->lock();
        EXPECT_FALSE(st->containers.contains(c));
    }
    EXPECT_FALSE(fs::exists(data / "containers" / id));
}

TEST_F(Engine, AFailedUploadKeepsTheLinkInStep) {
    // A layer whose blob cannot be read after its size was announced.
    zarv_image::store::Image broken = image;
    broken.layers = {{"sha256:" + std::string(64, 'e'), 0, "application/vnd.oci.image.layer.v1.tar+gzip"}};
    auto blob = engine->store().blob_path(broken.layers[0].digest);
    ASSERT_TRUE(blob);
    // A folder stands where the blob file should be. The path exists, but reading it as a file
    // fails, and that is the Io error expected below.
    fs::create_directories(*blob);
    auto bad = engine->create(std::nullopt, spec({"true"}), broken);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, eng::Error::Kind::Io);
    // The next exchanges on the same link read as they should.
    auto id = run(spec({"echo", "still here"}));
    ASSERT_TRUE(engine->wait(id, "not-running"));
    EXPECT_EQ(output(id), "still here\n");
}

TEST_F(Engine, CreateNamesAndRename) {
    auto a = create(spec({"true"}), "/web");
    // The leading slash is not part of the stored name, so "/web" and "web" collide, although the
    // message shows the slash. A name of slashes alone is empty once they are gone and is refused,
    // hence the empty brackets in the text below.
    auto dup = engine->create("web", spec({"true"}), image);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text(), "Conflict. The container name \"/web\" is already in use. You have to remove (or "
                                  "rename) that container to be able to reuse that name.");
    auto bad = engine->create("///", spec({"true"}), image);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Invalid container name (), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed");
    auto gen = create(spec({"true"}));
    {
        auto st = engine->lock();
        EXPECT_NE(st->containers.at(gen).name.find('_'), std::string::npos);
    }
    auto same = engine->rename(a, "web");
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().text(), "Renaming a container with the same name as its current name");
    // The container is addressed by its name here and by its id above; rename takes either. The
    // new name loses its slash too.
    ASSERT_TRUE(engine->rename("web", "/app"));
    EXPECT_EQ(engine->lock()->containers.at(a).name, "app");
}

// create+start+wait+remove of `true` through the engine with the guest awake, against `crun run`
// of the same root file system on this machine. Run by hand:
//   build/tests/test_containers --gtest_also_run_disabled_tests --gtest_filter='*Benchmark*'
TEST_F(Engine, DISABLED_BenchmarkAgainstCrun) {
    constexpr int N = 20;
    // The list is taken by value because it gets sorted. With 20 values the result is the element
    // at index 10, the upper of the two middle ones, not their mean.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // Wake the guest and unpack the layer once.
    auto warm = run(spec({"true"}));
    ASSERT_TRUE(engine->wait(warm, "not-running"));
    ASSERT_TRUE(engine->remove(warm, false, false));
    std::vector<double> ours, creates, starts, waits, removes;
    for (int i = 0; i < N; ++i) {
        // The five time points share their edges, so for each round the four steps add up to the
        // total. The medians are taken separately and need not.
        auto t0 = std::chrono::steady_clock::now();
        auto id = engine->create(std::nullopt, spec({"true"}), image);
        ASSERT_TRUE(id);
        auto t1 = std::chrono::steady_clock::now();
        ASSERT_TRUE(engine->start_inner(*id, eng::StartBy::User));
        auto t2 = std::chrono::steady_clock::now();
        ASSERT_TRUE(engine->wait(*id, "not-running"));
        auto t3 = std::chrono::steady_clock::now();
        ASSERT_TRUE(engine->remove(*id, false, false));
        auto t4 = std::chrono::steady_clock::now();
        ours.push_back(ms(t4 - t0));
        creates.push_back(ms(t1 - t0));
        starts.push_back(ms(t2 - t1));
        waits.push_back(ms(t3 - t2));
        removes.push_back(ms(t4 - t3));
    }
    std::printf("engine medians: create %.1f ms, start %.1f ms, wait %.1f ms, remove %.1f ms\n", median(creates),
                median(starts), median(waits), median(removes));

    TempDir bundle;
    fs::create_directories(bundle / "rootfs");
    // The first seven characters are the "sha256:" in front of the digest, while the blob's file
    // name is the bare hex. One layer is unpacked, so the root is complete only for an image that
    // has a single one.
    std::string layer = image.layers.front().digest.substr(7);
    ASSERT_EQ(testing_support::run({"/usr/bin/tar", "-xzf", (data / "blobs" / "sha256" / layer).string(), "-C", (bundle / "rootfs").string()}).status, 0);
    nlohmann::json cfg = {
        {"ociVersion", "1.0.0"},
        {"process", {{"terminal", false}, {"user", {{"uid", 0}, {"gid", 0}}}, {"args", {"/bin/true"}},
                     {"env", {"PATH=/bin"}}, {"cwd", "/"}}},
        {"root", {{"path", (bundle / "rootfs").string()}, {"readonly", true}}},
        {"hostname", "bench"},
        {"mounts", {{{"destination", "/proc"}, {"type", "proc"}, {"source", "proc"}},
                    {{"destination", "/dev"}, {"type", "tmpfs"}, {"source", "tmpfs"},
                     {"options", {"nosuid", "strictatime", "mode=755", "size=65536k"}}},
                    {{"destination", "/sys"}, {"type", "sysfs"}, {"source", "sysfs"},
                     {"options", {"nosuid", "noexec", "nodev", "ro"}}}}},
        {"linux", {{"namespaces", {{{"type", "pid"}}, {{"type", "network"}}, {{"type", "ipc"}}, {{"type", "uts"}},
                                   {{"type", "mount"}}}}}},
    };
    { std::ofstream(bundle / "config.json") << cfg.dump(); }
    // The script runs in a mount namespace of its own. Making the mounts private first keeps the
    // cgroup mount from spreading back to the host. Each round prints its time in nanoseconds, and
    // a failing run ends the script, which the status check then catches.
    std::string script = fmt::format(
        "mount --make-rprivate / && mount -t cgroup2 none /sys/fs/cgroup && for i in $(seq {}); do "
        "s=$(date +%s%N); crun --cgroup-manager=disabled --root {} run -b {} b$i || exit 1; "
        "echo $(( $(date +%s%N) - s )); done",
        N, (bundle / "state").string(), bundle.path().string());
    auto e = testing_support::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script});
    ASSERT_EQ(e.status, 0) << e.err;
    std::vector<double> crun;
    std::istringstream in(e.out);
    // Nanoseconds divided by 1e6 give milliseconds: 12500000 becomes 12.5. The count check
    // afterwards makes sure that there is one time per round.
    for (std::string line; std::getline(in, line);) crun.push_back(std::stod(line) / 1e6);
    ASSERT_EQ(crun.size(), std::size_t(N));
    std::printf("create+start+wait+remove of true: engine median %.1f ms, crun run median %.1f ms (%.1fx)\n",
                median(ours), median(crun), median(ours) / median(crun));
}

}  // namespace
