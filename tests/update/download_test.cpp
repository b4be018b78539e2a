// The feed and the update archive over loopback HTTPS with a test CA, and every way a download
// must fail without touching the running bundle.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sys/stat.h>

#include <fmt/format.h>

#include "update_support.hpp"
#include "support/https_server.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/tar.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/feed.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarv::update;
using testing_support::EnvGuard;
using testing_support::names;
using testing_support::read_text;
using testing_support::TarEntry;
using testing_support::write_file;
using update_test::must;

const std::string ELF_X86 = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(11, '\0') + "\x3e" + std::string(13, '\0');
const std::string THIN_ARM = std::string("\xcf\xfa\xed\xfe\x0c\x00\x00\x01", 8) + std::string(24, '\0');

std::string plist(const std::string& version) {
    return fmt::format("<plist><dict><key>CFBundleShortVersionString</key><string>{}</string></dict></plist>\n", version);
}

// Every file and link under a folder with its content (a link's target), for byte-equal checks.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        auto rel = e.path().lexically_relative(dir).string();
        if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) out[rel] = read_text(e.path());
        else out[rel] = "/";
    }
    return out;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string gzip(const std::string& tar) { return must({"gzip", "-c"}, tar); }

class UpdateDownload : public ::testing::Test {
public:
    testing_support::TempDir tmp;
    testing_support::HttpsServer server{tmp.path()};
    EnvGuard ca{"ZARV_UPDATE_CA", server.ca().string()};
    update_test::KeyPair key = update_test::make_key(tmp.path());
    fs::path apps = tmp / "Applications";
    fs::path running = apps / "Zarv.app";
    fs::path build = tmp / "build";
    std::atomic<bool> cancel{false};

    void SetUp() override {
        write_file(running / "Contents/Info.plist", plist("0.1.17"));
        write_file(running / "Contents/MacOS/zarv", ELF_X86 + "old", 0755);
        write_file(running / SIGNING_KEY, key.public_pem);
    }

    // An update bundle in build/Zarv.app, not yet signed.
    fs::path bundle(const std::string& version = "0.2.0", const std::string& exe = ELF_X86 + "new") {
        fs::path b = build / "Zarv.app";
        fs::remove_all(b);
        write_file(b / "Contents/Info.plist", plist(version));
        write_file(b / "Contents/MacOS/zarv", exe, 0755);
        write_file(b / "Contents/Resources/bin/docker", "#!/bin/sh\n", 0755);
        fs::create_symlink("../MacOS/zarv", b / "Contents/Resources/zarv");
        return b;
    }

    void sign_with(const fs::path& b, const std::string& private_pem) {
        auto r = sign(b, private_pem);
        ASSERT_TRUE(r) << r.error().text();
    }

    std::string pack() {
        fs::path out = tmp / "Zarv.tar.gz";
        must({"tar", "-czf", out.string(), "-C", build.string(), "Zarv.app"});
        return read_text(out);
    }

    Release serve(const std::string& archive, const std::string& version = "v0.2.0", bool with_length = true) {
        server.set("/Zarv.tar.gz", {.status = 200, .body = archive, .with_length = with_length});
        return Release{version, server.url("/Zarv.tar.gz"), testing_support::sha256_hex(archive), "", ""};
    }
};

TEST_F(UpdateDownload, FeedOverHttpsNeedsTheTrustedCa) {
    server.set("/feed.json", {200, R"({"version":"v0.2.0","url":"https://x/a","sha256":"ab","notes":"fixes"})"});
    server.set("/bad.json", {200, R"({"version":"v0.2.0","url":"https://x/a"})"});
    EnvGuard url{"ZARV_UPDATE_URL", server.url("/feed.json")};
    auto r = latest();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->version, "v0.2.0");
    EXPECT_EQ(r->notes, "fixes");
    {
        EnvGuard bad{"ZARV_UPDATE_URL", server.url("/bad.json")};
        auto b = latest();
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().kind, util::Kind::invalid_data);
        EXPECT_TRUE(b.error().text().starts_with(server.url("/bad.json") + ": missing field `sha256`")) << b.error().text();
    }
    EnvGuard untrusted{"ZARV_UPDATE_CA", std::nullopt};
    EXPECT_FALSE(latest());
}

TEST_F(UpdateDownload, StagesACheckedBundle) {
    for (bool with_length : {true, false}) {
        SCOPED_TRACE(with_length);
        auto before = snapshot(running);
        sign_with(bundle(), key.private_pem);
        std::string archive = pack();
        Release rel = serve(archive, "v0.2.0", with_length);
        rel.sha256 = "  " + upper(rel.sha256) + "\n";
        std::uint64_t last = 0;
        std::optional<std::uint64_t> total{12345};
        auto r = download_for(running, rel, [&](std::uint64_t n, std::optional<std::uint64_t> t) { last = n, total = t; }, cancel);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(last, archive.size());
        EXPECT_EQ(total, with_length ? std::optional<std::uint64_t>(archive.size()) : std::nullopt);
        fs::path staging = apps / STAGING;
        EXPECT_EQ(names(staging), (std::vector<std::string>{"Zarv.app", "version"}));
        EXPECT_EQ(read_text(staging / "version"), "v0.2.0");
        EXPECT_EQ(snapshot(staging / "Zarv.app"), snapshot(build / "Zarv.app"));
        EXPECT_EQ(snapshot(running), before);
    }
}

// Each case builds its update and returns the release the feed would give for it.
struct BadCase {
    const char* name;
    std::function<Release(UpdateDownload&)> make;
    std::string text;
    std::optional<util::Kind> kind = std::nullopt;
};

Release signed_update(UpdateDownload& t, const std::function<void(const fs::path&)>& after_sign = {},
                      const std::string& version = "0.2.0", const std::string& exe = ELF_X86 + "new") {
    fs::path b = t.bundle(version, exe);
    t.sign_with(b, t.key.private_pem);
    if (after_sign) after_sign(b);
    return t.serve(t.pack());
}

// A hand-made archive: a valid bundle, then one unsafe entry.
Release unsafe(UpdateDownload& t, std::vector<TarEntry> extra) {
    std::vector<TarEntry> entries{{"Zarv.app/", '5'}, {"Zarv.app/Contents/", '5'},
                                  {"Zarv.app/Contents/Info.plist", '0', plist("0.2.0")}};
    for (auto& e : extra) entries.push_back(std::move(e));
    return t.serve(gzip(testing_support::make_tar(entries)));
}

bool evil_anywhere(const fs::path& dir) {
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().starts_with("evil")) return true;
    return false;
}

TEST_F(UpdateDownload, BadUpdatesChangeNothing) {
    const std::string NOT_SIGNED = "the update is not signed by Zarv's own signing identity";
    BadCase cases[] = {
        {"wrong checksum, unsafe entry never unpacked",
         [](UpdateDownload& t) {
             Release r = unsafe(t, {{"../../../evil", '0', "x"}});
             r.sha256 = std::string(64, '0');
             return r;
         },
         "download does not match its SHA-256 (got ", util::Kind::invalid_data},
        {"another key's signature",
         [](UpdateDownload& t) {
             fs::path b = t.bundle();
             t.sign_with(b, update_test::make_key(t.tmp.path()).private_pem);
             return t.serve(t.pack());
         },
         NOT_SIGNED},
        {"added file", [](UpdateDownload& t) { return signed_update(t, [](const fs::path& b) { write_file(b / "Contents/MacOS/extra", "x"); }); },
         NOT_SIGNED},
        {"changed file",
         [](UpdateDownload& t) { return signed_update(t, [](const fs::path& b) { write_file(b / "Contents/Resources/bin/docker", "#!/bin/sh\nrm -rf ~\n", 0755); }); },
         NOT_SIGNED},
        {"file beside the signature",
         [](UpdateDownload& t) { return signed_update(t, [](const fs::path& b) { write_file(b / "Contents/_CodeSignature/extra", "x"); }); },
         NOT_SIGNED},
        {"signed list as a link",
         [](UpdateDownload& t) {
             return signed_update(t, [](const fs::path& b) {
                 fs::rename(b / FILE_LIST, b / "Contents/Resources/list");
                 fs::create_symlink("../Resources/list", b / FILE_LIST);
             });
         },
         NOT_SIGNED},
        {"retargeted link",
         [](UpdateDownload& t) {
             return signed_update(t, [](const fs::path& b) {
                 fs::remove(b / "Contents/Resources/zarv");
                 fs::create_symlink("bin/docker", b / "Contents/Resources/zarv");
             });
         },
         NOT_SIGNED},
        {"signed list edited",
         [](UpdateDownload& t) { return signed_update(t, [](const fs::path& b) { write_file(b / FILE_LIST, read_text(b / FILE_LIST) + "\n"); }); },
         NOT_SIGNED},
        {"no signature", [](UpdateDownload& t) { return signed_update(t, [](const fs::path& b) { fs::remove(b / FILE_LIST_SIG); }); },
         "the update is not notarized"},
        {"running bundle without its key",
         [](UpdateDownload& t) {
             write_file(t.running / SIGNING_KEY, "not a key\n");
             return signed_update(t);
         },
         "cannot read the installed app's signing identity to check the update against"},
        {"arm64 only", [](UpdateDownload& t) { return signed_update(t, {}, "0.2.0", THIN_ARM); },
         "the update is not built for this Mac (x86_64)", util::Kind::invalid_data},
        {"version differs from the feed", [](UpdateDownload& t) { return signed_update(t, {}, "0.3.0"); },
         "the update is Zarv 0.3.0, but the feed promised 0.2.0", util::Kind::invalid_data},
        {"no version in Info.plist", [](UpdateDownload& t) { return signed_update(t, {}, ""); },
         "the update's Info.plist has no CFBundleShortVersionString", util::Kind::invalid_data},
        {"feed version not newer",
         [](UpdateDownload& t) {
             Release r = signed_update(t);
             r.version = "0.1.17";
             return r;
         },
         "Zarv 0.1.17 is not newer than this 0.1.17"},
        {"not found",
         [](UpdateDownload& t) {
             Release r = signed_update(t);
             r.url = t.server.url("/gone.tar.gz");
             return r;
         },
         "404"},
        {"cancelled before the first read",
         [](UpdateDownload& t) {
             t.cancel = true;
             return signed_update(t);
         },
         "cancelled", util::Kind::interrupted},
        {"not an archive", [](UpdateDownload& t) { return t.serve("plain text"); }, "could not unpack the update"},
        {"parent entry", [](UpdateDownload& t) { return unsafe(t, {{"../../../evil", '0', "x"}}); }, "could not unpack the update"},
        {"climbing entry", [](UpdateDownload& t) { return unsafe(t, {{"Zarv.app/../../evil", '0', "x"}}); }, "could not unpack the update"},
        {"absolute entry", [](UpdateDownload& t) { return unsafe(t, {{(t.tmp / "evil").string(), '0', "x"}}); },
         "could not unpack the update"},
        {"link out, then a write through it",
         [](UpdateDownload& t) { return unsafe(t, {{"Zarv.app/out", '2', "../../.."}, {"Zarv.app/out/evil", '0', "x"}}); },
         "could not unpack the update"},
        {"absolute link", [](UpdateDownload& t) { return unsafe(t, {{"Zarv.app/out", '2', t.tmp.path().string()}}); },
         "could not unpack the update"},
        {"write through an inside link",
         [](UpdateDownload& t) { return unsafe(t, {{"Zarv.app/in", '2', "Contents"}, {"Zarv.app/in/evil", '0', "x"}}); },
         "could not unpack the update"},
        {"hard link out", [](UpdateDownload& t) { return unsafe(t, {{"Zarv.app/evil", '1', "../../../Applications/Zarv.app/Contents/Info.plist"}}); },
         "could not unpack the update"},
        {"device node", [](UpdateDownload& t) { return unsafe(t, {{"Zarv.app/evil", '3', "", 0666, 0, 0, 1, 3}}); },
         "could not unpack the update"},
        {"fifo", [](UpdateDownload& t) { return unsafe(t, {{"Zarv.app/evil", '6'}}); }, "could not unpack the update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cancel = false;
        write_file(running / SIGNING_KEY, key.public_pem);
        auto before = snapshot(running);
        Release rel = c.make(*this);
        before[SIGNING_KEY.data()] = read_text(running / SIGNING_KEY);
        auto r = download_for(running, rel, {}, cancel);
        EXPECT_FALSE(r);
        if (r) continue;
        EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
        if (c.kind) {
            EXPECT_EQ(r.error().kind, *c.kind) << r.error().text();
        }
        EXPECT_FALSE(fs::exists(apps / STAGING));
        EXPECT_EQ(snapshot(running), before);
        EXPECT_FALSE(evil_anywhere(tmp.path()));
        EXPECT_EQ(names(apps), std::vector<std::string>{"Zarv.app"});
    }
}

TEST_F(UpdateDownload, SecondUpdateAtOnceIsRefused) {
    Release rel = signed_update(*this);
    auto held = lock(apps);
    ASSERT_TRUE(held) << held.error().text();
    auto r = download_for(running, rel, {}, cancel);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("another update of Zarv is under way"), std::string::npos) << r.error().text();
    EXPECT_FALSE(fs::exists(apps / STAGING));
    held->reset();
    EXPECT_TRUE(download_for(running, rel, {}, cancel));
}

// A staged bundle is checked again at install, where the feed's version is not consulted first.
TEST_F(UpdateDownload, CheckRefusesABundleThatIsNotNewer) {
    fs::path b = bundle("0.1.17");
    sign_with(b, key.private_pem);
    auto r = check(b, running, "v0.1.17");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the update is Zarv 0.1.17, which is not newer than this 0.1.17");
    EXPECT_EQ(r.error().kind, util::Kind::invalid_data);
    fs::path good = bundle("0.2.0");
    sign_with(good, key.private_pem);
    EXPECT_TRUE(check(good, running, "v0.2.0"));
}

}  // namespace
