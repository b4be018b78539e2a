// The real window: `zarv ui --start` under a virtual display with a session bus, against a real
// engine. The bridge's trace shows what the page said and got; the screen is kept as a picture.
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/api_support.hpp"
#include "support/process.hpp"

namespace {

using namespace testing_support;

// A program on the search path, or "".
std::string tool(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    // Folders are tried in PATH order and the first executable match wins. An empty entry, as in
    // "/a::/b", leaves the bare name, which access looks up in the current folder.
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (auto p = std::filesystem::path(dir) / name; ::access(p.c_str(), X_OK) == 0) return p.string();
    return {};
}

// Xvfb's screen file (XWD, 32 bits per pixel) as a PNG.
bool xwd_to_png(const std::filesystem::path& xwd, const std::filesystem::path& png) {
    std::string d = read_text(xwd);
    // Joins four bytes, the highest first: 00 00 00 64 in hex gives 100. It checks no bounds, so
    // the size test has to come before the first call.
    auto be32 = [&](std::size_t at) {
        auto b = reinterpret_cast<const unsigned char*>(d.data() + at);
        return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    };
    if (d.size() < 100) return false;
    std::uint32_t header = be32(0), width = be32(16), height = be32(20), byte_order = be32(28), bpp = be32(44),
                  line = be32(48), ncolors = be32(76);
    // The pixels follow the header and a colour map of 12 bytes an entry: a header of 160 bytes
    // with 256 colours would put the first pixel at 160 + 3072 = 3232.
    std::size_t pixels = header + 12 * std::size_t(ncolors);
    // The loop steps four bytes a pixel and checks nothing more, so other depths and files cut
    // short are turned away here.
    if (bpp != 32 || d.size() < pixels + std::size_t(line) * height) return false;
    std::string raw;
    raw.reserve((width * 3 + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw += '\0';
        for (std::uint32_t x = 0; x < width; ++x) {
            auto p = reinterpret_cast<const unsigned char*>(d.data() + pixels + y * line + x * 4);
            // With the low byte first a pixel lies as blue, green, red, unused; with the high byte
            // first as unused, red, green, blue. Both come out as red, green, blue: 33 22 11 00
            // with the low byte first gives 11 22 33.
            bool lsb = byte_order == 0;
            raw += char(lsb ? p[2] : p[1]), raw += char(lsb ? p[1] : p[2]), raw += char(lsb ? p[0] : p[3]);
        }
    }
    uLongf zlen = compressBound(raw.size());
    std::string z(zlen, '\0');
    if (compress(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), raw.size()) != Z_OK)
        return false;
    // zlen now holds the bytes used; without the cut the buffer's unused tail would go into the
    // IDAT chunk.
    z.resize(zlen);
    std::ofstream out(png, std::ios::binary);
    auto put32 = [&](std::string& s, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 0xff);
    };
    // The length counts the body alone, while the checksum covers type and body, so those two are
    // joined before crc32 runs. IEND has an empty body and still gets both numbers.
    auto chunk = [&](const char* type, const std::string& body) {
        std::string c;
        put32(c, std::uint32_t(body.size()));
        std::string tb = std::string(type, 4) + body;
        c += tb;
        put32(c, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(tb.data()), tb.size())));
        out << c;
    };
    out << "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, width), put32(ihdr, height);
    // Eight bits a channel, colour type 2 (RGB), the standard compression and filter methods, no
    // interlacing. The length 5 is given because the zero bytes would otherwise end the string
    // after two characters.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk("IHDR", ihdr);
    chunk("IDAT", z);
    chunk("IEND", "");
    return bool(out);
}

// Each call reads the trace from its first line, so a caller that polls also sees messages written
// before it began to wait. A file that is not there yet gives an empty list.
std::vector<nlohmann::json> trace_lines(const std::filesystem::path& p) {
    std::vector<nlohmann::json> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
        // Exceptions are off, so a last line the app is still writing is dropped here and found
        // whole by a later call.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

class UiWindow : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test's body from running, so neither an engine nor a display is
    // started where the parts are missing.
    void SetUp() override {
        if (!std::filesystem::exists(std::filesystem::path(zarv_bin()).parent_path() / "zarv-window.so"))
            GTEST_SKIP() << "built without the app's window (GTK 3, WebKitGTK 4.1 and AppIndicator missing)";
        if (tool("Xvfb").empty() || tool("dbus-daemon").empty()) GTEST_SKIP() << "Xvfb and dbus-daemon are needed";
    }
};

TEST_F(UiWindow, OpensOnTheEngineShowsItsContainersAndQuitsFromTheMenu) {
    api_support::Engine engine(true);
    ASSERT_EQ(engine.docker({"create", "--name", "shown-in-window", "busybox", "true"}).status, 0);

    // Declared before Xvfb and so destroyed after it: the server keeps its screen file in this
    // folder.
    TempDir tmp;
    // A display of its own: the lowest free number above the ones tests commonly take.
    int display = 90 + (getpid() % 400);
    // -fbdir makes Xvfb keep its screen in the file Xvfb_screen0, from which the test takes
    // pictures without being an X client.
    Child xvfb({tool("Xvfb"), ":" + std::to_string(display), "-screen", "0", "1440x900x24", "-fbdir", tmp.path().string(),
                "-nolisten", "tcp"},
               {}, tmp.path());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)); }));
    // With --fork the command returns while the bus runs on in the background, so the process
    // number it prints is what the test needs to end it.
    auto bus = run({tool("dbus-daemon"), "--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"});
    ASSERT_EQ(bus.status, 0) << bus.err;
    std::istringstream bus_out(bus.out);
    std::string bus_address, bus_pid;
    bus_out >> bus_address >> bus_pid;
    // Ends the bus also when an ASSERT leaves the test early. It is made before the app's object
    // and so runs after that one is gone.
    struct KillBus {
        std::string pid;
        ~KillBus() { ::kill(std::stoi(pid), SIGTERM); }
    } kill_bus{bus_pid};

    auto trace = tmp.path() / "trace.jsonl";
    // HOME is three folders above the engine's socket: /h/a/b/s gives /h. The bus of its own keeps
    // this app apart from one running in the user's session.
    EnvChanges env{{"DISPLAY", ":" + std::to_string(display)},
                   {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                   {"HOME", engine.sock().parent_path().parent_path().parent_path().string()},
                   {"ZARV_SOCKET", engine.sock().string()},
                   {"ZARV_UI_TRACE", trace.string()},
                   {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    Child ui({zarv_bin(), "ui", "--start"}, env, tmp.path());

    auto saw = [&](auto pred) {
        for (const auto& l : trace_lines(trace))
            if (pred(l)) return true;
        return false;
    };
    // One line per message in ({"in":…}) and event out ({"out":…}).
    auto in = [](const nlohmann::json& l) { return l.contains("in") && l["in"].is_object() ? l["in"] : nlohmann::json::object(); };
    // A line of another kind gives an empty object, because value() throws on anything that is not
    // an object; on an empty one it returns the default "", which matches no type asked for.
    auto out = [](const nlohmann::json& l) { return l.contains("out") && l["out"].is_object() ? l["out"] : nlohmann::json::object(); };
    ASSERT_TRUE(eventually([&] { return saw([&](auto& l) { return in(l).value("cmd", "") == "ready"; }); },
                           std::chrono::seconds(30)))
        << ui.err();
    // The name is searched in the whole event's text, so the test does not depend on the list's
    // layout.
    ASSERT_TRUE(eventually(
        [&] {
            return saw([&](auto& l) {
                return out(l).value("type", "") == "lists" && out(l).dump().find("shown-in-window") != std::string::npos;
            });
        },
        std::chrono::seconds(30)))
        << ui.err();

    // The screen as it is now, kept beside the test's other output.
    auto artifacts = std::filesystem::path(ZARV_BINARY_DIR) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the list paint
    EXPECT_TRUE(xwd_to_png(tmp.path() / "Xvfb_screen0", artifacts / "ui-window.png"));

    // Opening the app again shows the running one's window instead of a second app.
    auto again = run({zarv_bin(), "ui"}, env, "", std::chrono::seconds(30));
    EXPECT_EQ(again.status, 0) << again.err;
    // A wait of zero only asks: no value means the process has not ended.
    EXPECT_FALSE(ui.wait(std::chrono::milliseconds(0))) << "the first app still runs";

    // The menu model's Quit, as a menu host would activate it.
    auto quit = run({tool("gdbus"), "call", "--session", "--dest", "dev.zarv.app", "--object-path", "/dev/zarv/app",
                     "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"},
                    {{"DBUS_SESSION_BUS_ADDRESS", bus_address}});
    EXPECT_EQ(quit.status, 0) << quit.err;
    auto status = ui.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << ui.err();
    EXPECT_TRUE(engine.alive()) << "quitting the app leaves the engine running";
    struct stat st{};
    ASSERT_EQ(::stat(trace.c_str(), &st), 0);
    // The mask drops the file type bits, 0100600 becoming 0600: only the owner may read or write
    // the trace.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A container run from a terminal shows in the real window without a reload: the screen's table area
// changes when the list that names it arrives.
TEST_F(UiWindow, AContainerRunFromATerminalAppearsInTheWindow) {
    api_support::Engine engine(true);
    ASSERT_EQ(engine.docker({"run", "-d", "--name", "first-one", "busybox", "sleep", "1000"}).status, 0);
    TempDir tmp;
    // The shift by 200 gives another number than the first test's for the same process number:
    // 1000 gives 90 here and 290 there.
    int display = 90 + ((getpid() + 200) % 400);
    Child xvfb({tool("Xvfb"), ":" + std::to_string(display), "-screen", "0", "1440x900x24", "-fbdir", tmp.path().string(),
                "-nolisten", "tcp"},
               {}, tmp.path());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)); }));
    auto bus = run({tool("dbus-daemon"), "--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"});
    ASSERT_EQ(bus.status, 0) << bus.err;
    std::istringstream bus_out(bus.out);
    std::string bus_address, bus_pid;
    bus_out >> bus_address >> bus_pid;
    struct KillBus {
        std::string pid;
        ~KillBus() { ::kill(std::stoi(pid), SIGTERM); }
    } kill_bus{bus_pid};
    auto trace = tmp.path() / "trace.jsonl";
    EnvChanges env{{"DISPLAY", ":" + std::to_string(display)},
                   {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                   {"HOME", engine.sock().parent_path().parent_path().parent_path().string()},
                   {"ZARV_SOCKET", engine.sock().string()},
                   {"ZARV_UI_TRACE", trace.string()},
                   {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    Child ui({zarv_bin(), "ui", "--start"}, env, tmp.path());
    auto out = [](const nlohmann::json& l) { return l.contains("out") && l["out"].is_object() ? l["out"] : nlohmann::json::object(); };
    auto listed = [&](const std::string& name) {
        for (const auto& l : trace_lines(trace))
            if (out(l).value("type", "") == "lists" && out(l).dump().find(name) != std::string::npos) return true;
        return false;
    };
    // The first picture waits for the first container's list, so that this row's arrival is not
    // counted as the change.
    ASSERT_TRUE(eventually([&] { return listed("first-one"); }, std::chrono::seconds(30))) << ui.err();
    // The table area of the screen (the main column below the toolbar), as raw pixels.
    auto table = [&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the list paints on the next frames
        std::string d = read_text(tmp.path() / "Xvfb_screen0");
        // Counting from the end makes the header's size irrelevant. A row is 1440 * 4 = 5760
        // bytes; the cut starts 700 rows before the end of 900 and takes 500, so rows 200 to 699.
        return d.size() > 2'000'000 ? d.substr(d.size() - 1440 * 4 * 700, 1440 * 4 * 500) : d;
    };
    auto before = table();
    auto artifacts = std::filesystem::path(ZARV_BINARY_DIR) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    EXPECT_TRUE(xwd_to_png(tmp.path() / "Xvfb_screen0", artifacts / "ui-window-before-run.png"));
    // As typed in a terminal.
    ASSERT_EQ(engine.docker({"run", "-d", "--name", "run-from-a-terminal", "busybox", "sleep", "1000"}).status, 0);
    ASSERT_TRUE(eventually([&] { return listed("run-from-a-terminal"); }, std::chrono::seconds(30))) << ui.err();
    auto after = table();
    EXPECT_TRUE(xwd_to_png(tmp.path() / "Xvfb_screen0", artifacts / "ui-window-after-run.png"));
    ASSERT_EQ(before.size(), after.size());
    std::size_t changed = 0;
    // Counts pixels, not bytes: four bytes that differ in several places count once.
    for (std::size_t i = 0; i + 4 <= before.size(); i += 4)
        if (before.compare(i, 4, after, i, 4) != 0) ++changed;
    // A new row is hundreds of pixels wide and tens high; a changed figure in the status bar is not in this area.
    EXPECT_GT(changed, 2000u) << "the window's table did not change when the container appeared";

    auto quit = run({tool("gdbus"), "call", "--session", "--dest", "dev.zarv.app", "--object-path", "/dev/zarv/app",
                     "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"},
                    {{"DBUS_SESSION_BUS_ADDRESS", bus_address}});
    EXPECT_EQ(quit.status, 0) << quit.err;
    EXPECT_TRUE(ui.wait(std::chrono::seconds(20)));
}

}  // namespace
