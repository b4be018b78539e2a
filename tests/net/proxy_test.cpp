// The proxy in force: the user's settings file, the system settings through the scutil layer, the
// forms for containers and registries, and the cache.
#include <sys/stat.h>

#include <fstream>

#include "net/proxy.hpp"
#include "platform/scutil.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace proxy = zarv::net::proxy;
using namespace testing_support;
using Json = nlohmann::json;

class Proxy : public ::testing::Test {
protected:
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    fs::path calls = home.path() / "calls";
    std::optional<EnvGuard> scutil;

    void SetUp() override { proxy::forget(); }
    void settings(const std::string& json) {
        fs::create_directories(home.path() / ".zarv");
        std::ofstream(home.path() / ".zarv/proxy.json") << json;
    }
    // A stand-in for scutil that prints `text` and counts its runs.
    void system(const std::string& text) {
        fs::path script = home.path() / "scutil";
        std::ofstream(script) << "#!/bin/sh\necho x >> '" << calls.string() << "'\ncat <<'EOF'\n" << text << "\nEOF\n";
        ::chmod(script.c_str(), 0755);
        scutil.emplace("ZARV_SCUTIL", script.string());
    }
    std::size_t runs() const { return fs::exists(calls) ? read_text(calls).size() / 2 : 0; }
};

constexpr const char* MAC = R"(<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
    1 : 169.254/16
  }
  HTTPEnable : 1
  HTTPProxy : proxyhost
  HTTPSEnable : 0
  HTTPSPort : 443
  HTTPSProxy : secure
  ProxyAutoConfigEnable : 1
})";

TEST_F(Proxy, SettingsFallBackToTheirDefaults) {
    Json defaults = {{"containers", false}, {"http", ""}, {"https", ""}, {"mode", "system"}, {"no_proxy", ""}};
    EXPECT_EQ(proxy::settings(), defaults);
    for (const char* raw : {R"({"mode":"System"})", R"({"mode":3,"containers":"true"})", "not json", "[1]"}) {
        settings(raw);
        EXPECT_EQ(proxy::settings(), defaults) << raw;
    }
    settings(R"({"mode":"custom","http":"h:1","containers":true,"other":1})");
    EXPECT_EQ(proxy::settings().dump(), R"({"containers":true,"http":"h:1","https":"","mode":"custom","no_proxy":""})");
}

TEST_F(Proxy, CustomAddressesAndExceptions) {
    settings(R"({"mode":"custom","http":" proxyhost:3128 ","https":"socks5://s:1080","no_proxy":"alpha, beta  ,gamma,,"})");
    auto e = proxy::effective();
    EXPECT_EQ(e.http, "http://proxyhost:3128");
    EXPECT_EQ(e.https, "socks5://s:1080");
    EXPECT_EQ(e.no_proxy, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    proxy::forget();
    settings(R"({"mode":"custom","http":"   "})");
    EXPECT_EQ(proxy::effective(), proxy::Effective{});
}

TEST_F(Proxy, SystemSettingsThroughScutil) {
    system(MAC);
    auto e = proxy::effective();
    EXPECT_EQ(e.http, "http://proxyhost:8080");
    EXPECT_FALSE(e.https);  // HTTPSEnable 0
    EXPECT_TRUE(e.pac);
    EXPECT_EQ(e.no_proxy, (std::vector<std::string>{"*.local", "169.254/16"}));
    EXPECT_EQ(proxy::report().dump(),
              R"({"effective":{"http":"http://proxyhost:8080","https":null,"no_proxy":["*.local","169.254/16"],"pac":true},)"
              R"("settings":{"containers":false,"http":"","https":"","mode":"system","no_proxy":""}})");
    EXPECT_EQ(runs(), 1u);  // the report reused the answer

    // A saved change is seen at once, without waiting for the cache to age.
    ASSERT_TRUE(proxy::save({{"mode", "none"}, {"http", "  x "}}));
    EXPECT_EQ(proxy::effective(), proxy::Effective{});
    struct stat st {};
    ASSERT_EQ(::stat((home.path() / ".zarv/proxy.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(home.path() / ".zarv/proxy.json"), R"({"containers":false,"http":"x","https":"","mode":"none","no_proxy":""})");
}

TEST_F(Proxy, ContainerLinesAndTheRegistryForm) {
    system("HTTPEnable : 1\nHTTPProxy : 127.0.0.1\nHTTPPort : 3128\n");
    EXPECT_TRUE(proxy::container_env().empty());
    EXPECT_EQ(proxy::for_registry(), (std::pair<std::string, std::vector<std::string>>{"http://127.0.0.1:3128", {}}));

    settings(R"({"containers":true})");
    std::string none = "=localhost,127.0.0.1,.zarv.internal,.zarv.localhost,host.docker.internal";
    EXPECT_EQ(proxy::container_env(),
              (std::vector<std::string>{"HTTP_PROXY=http://host.docker.internal:3128", "http_proxy=http://host.docker.internal:3128",
                                        "HTTPS_PROXY=http://host.docker.internal:3128", "https_proxy=http://host.docker.internal:3128",
                                        "NO_PROXY" + none, "no_proxy" + none}));

    settings(R"({"containers":true,"mode":"none"})");
    EXPECT_TRUE(proxy::container_env().empty());
    settings(R"({"mode":"custom","http":"a:1","https":"b:2"})");
    EXPECT_EQ(proxy::for_registry()->first, "http://b:2");
}

TEST_F(Proxy, AScutilThatHangsGivesNoProxy) {
    fs::path script = home.path() / "hang";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
    ::chmod(script.c_str(), 0755);
    EnvGuard hang("ZARV_SCUTIL", script.string());
    EXPECT_EQ(proxy::effective(), proxy::Effective{});
}

TEST(ScutilLayer, TheEnvironmentInScutilsForm) {
    EnvGuard http("HTTP_PROXY", "http://user:pw@proxyhost:3128/");
    EnvGuard https("HTTPS_PROXY", std::nullopt);
    EnvGuard https_lower("https_proxy", "secure");
    EnvGuard none("NO_PROXY", "*.corp, 10.0.0.0/8");
    auto e = proxy::parse_system(zarv::platform::scutil::proxy_from_env());
    EXPECT_EQ(e.http, "http://proxyhost:3128");
    EXPECT_EQ(e.https, "http://secure:8080");
    EXPECT_EQ(e.no_proxy, (std::vector<std::string>{"*.corp", "10.0.0.0/8"}));
}

}  // namespace
