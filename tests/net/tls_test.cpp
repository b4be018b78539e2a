// The local certificate authority on disk, the per-name certificates and a real handshake with them.
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/tls.hpp"
#include "support/process.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;
namespace tls = zarv::net::tls;
using namespace testing_support;

class Tls : public ::testing::Test {
public:
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    fs::path folder() const { return home.path() / ".zarv/tls"; }
    std::string read(const char* name) const { return read_text(folder() / name); }
    void write(const char* name, const std::string& text) const { std::ofstream(folder() / name) << text; }
    static mode_t mode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
};

std::string text_of(const std::string& der) {
    TempDir dir;
    std::ofstream(dir.path() / "c.der", std::ios::binary) << der;
    return run({"/usr/bin/openssl", "x509", "-inform", "DER", "-noout", "-text", "-in", (dir.path() / "c.der").string()}).out;
}

std::string der_of(X509* c) {
    unsigned char* out = nullptr;
    int n = i2d_X509(c, &out);
    std::string der(reinterpret_cast<char*>(out), std::size_t(n));
    OPENSSL_free(out);
    return der;
}

TEST_F(Tls, CreatesTheAuthorityOnceAndKeepsIt) {
    auto first = tls::authority();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(mode(folder()), 0700u);
    EXPECT_EQ(mode(folder() / "ca-key.pem"), 0600u);
    EXPECT_FALSE(fs::exists(folder() / "ca-key.tmp"));
    EXPECT_EQ(read("ca.version"), "2");
    EXPECT_EQ(first->ca_der, tls::pem_to_der(read("ca.pem")));
    EXPECT_NE(read("ca-key.pem").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    std::string text = text_of(first->ca_der);
    for (const char* want : {"Issuer: CN = Zarv Local Certificate Authority, O = Zarv",
                             "Subject: CN = Zarv Local Certificate Authority, O = Zarv", "Not Before: Jan  1 00:00:00 2026 GMT",
                             "Not After : Jan  1 00:00:00 2046 GMT", "X509v3 Name Constraints: critical", "DNS:zarv.internal",
                             "DNS:zarv.localhost", "IP:0.0.0.0/0.0.0.0", "IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0", "CA:TRUE, pathlen:0",
                             "Digital Signature, Certificate Sign, CRL Sign", "ecdsa-with-SHA256", "NIST CURVE: P-256"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(text.find("Authority Key Identifier"), std::string::npos);

    std::string key = read("ca-key.pem");
    auto again = tls::authority();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ca_der, first->ca_der);
    EXPECT_EQ(again->signer->key_id, first->signer->key_id);
    EXPECT_EQ(read("ca-key.pem"), key);
}

TEST_F(Tls, OtherParametersOrMissingFilesMakeANewAuthority) {
    struct Case {
        const char* what;
        std::function<void(const Tls&)> change;
        bool same;
    };
    for (const auto& c : std::vector<Case>{
             {"version with a line end", [](const Tls& t) { t.write("ca.version", "2\n"); }, true},
             {"another version", [](const Tls& t) { t.write("ca.version", "3"); }, false},
             {"empty version", [](const Tls& t) { t.write("ca.version", ""); }, false},
             {"no version", [](const Tls& t) { fs::remove(t.folder() / "ca.version"); }, false},
             {"no certificate", [](const Tls& t) { fs::remove(t.folder() / "ca.pem"); }, false},
         }) {
        auto before = tls::authority();
        ASSERT_TRUE(before) << c.what;
        c.change(*this);
        auto after = tls::authority();
        ASSERT_TRUE(after) << c.what << ": " << after.error().text();
        EXPECT_EQ(after->ca_der == before->ca_der, c.same) << c.what;
        EXPECT_EQ(read("ca.version"), c.same ? "2\n" : "2") << c.what;
    }
}

TEST_F(Tls, BrokenFilesAreErrorsAndLeftAlone) {
    ASSERT_TRUE(tls::authority());
    std::string cert = read("ca.pem");
    write("ca-key.pem", "-----BEGIN PRIVATE KEY-----\nZ2FyYmFnZQ==\n-----END PRIVATE KEY-----\n");
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(tls::authority());
    EXPECT_EQ(read("ca.pem"), cert);

    TempDir other;
    EnvGuard env("HOME", other.path().string());
    ASSERT_TRUE(tls::authority());
    std::ofstream(other.path() / ".zarv/tls/ca.pem") << "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n";
    auto bad = tls::authority();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "ca.pem is not a certificate");

    EnvGuard no_home("HOME", std::nullopt);
    EXPECT_EQ(tls::authority().error().text(), "HOME is not set");
    EXPECT_FALSE(tls::trusted());
}

TEST(TlsPem, LineEndsAndMarkers) {
    std::string lf = "-----BEGIN X-----\naGVs\nbG8=\n-----END X-----\n";
    std::string crlf = "-----BEGIN X-----\r\naGVs\r\nbG8=\r\n-----END X-----\r\n";
    EXPECT_EQ(tls::pem_to_der(lf), "hello");
    EXPECT_EQ(tls::pem_to_der(crlf), "hello");
    EXPECT_EQ(tls::pem_to_der("-----BEGIN X-----\n-----END X-----\n"), "");
    EXPECT_FALSE(tls::pem_to_der("-----BEGIN X-----\n!!\n-----END X-----\n"));
}

TEST_F(Tls, TrustIsTheUsersAndCachedBriefly) {
    tls::forget_trust();
    EXPECT_FALSE(tls::trusted());
    ASSERT_TRUE(tls::authority());
    fs::create_directories(home.path() / ".zarv/trust");
    fs::copy_file(folder() / "ca.pem", home.path() / ".zarv/trust/zarv.pem");
    EXPECT_FALSE(tls::trusted());  // the cached answer
    tls::forget_trust();
    EXPECT_TRUE(tls::trusted());
}

TEST_F(Tls, CertificatesPerNameAndTheirCache) {
    std::int64_t now = 1798761600;  // 2027-01-01
    tls::Certs certs([&] { return now; });
    auto web = certs.resolve("Web.Zarv.Internal.");
    ASSERT_TRUE(web);
    std::string text = text_of(der_of(web->leaf.get()));
    for (const char* want : {"Subject: CN = web.zarv.internal", "DNS:web.zarv.internal", "TLS Web Server Authentication",
                             "X509v3 Key Usage: critical", "Digital Signature", "Not Before: Dec 31 00:00:00 2026 GMT",
                             "Not After : Jan 26 00:00:00 2028 GMT", "Issuer: CN = Zarv Local Certificate Authority, O = Zarv"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);
    EXPECT_EQ(der_of(web->ca.get()), tls::authority()->ca_der);
    // The authority key identifier is the CA's subject key identifier.
    EXPECT_EQ(ASN1_STRING_cmp(X509_get0_authority_key_id(web->leaf.get()), X509_get0_subject_key_id(web->ca.get())), 0);

    EXPECT_EQ(certs.resolve("web.zarv.internal"), web);
    EXPECT_TRUE(certs.resolve("api.zarv.localhost"));
    EXPECT_TRUE(certs.resolve(std::string(63, 'a') + ".zarv.internal"));
    for (std::optional<std::string_view> no :
         {std::optional<std::string_view>(), std::optional<std::string_view>("zarv.internal"), std::optional<std::string_view>("example.com"),
          std::optional<std::string_view>("a..zarv.internal"), std::optional<std::string_view>(".zarv.internal"),
          std::optional<std::string_view>("webzarv.internal")})
        EXPECT_FALSE(certs.resolve(no)) << no.value_or("(none)");
    std::string long_label = std::string(64, 'a') + ".zarv.internal";
    EXPECT_FALSE(certs.resolve(long_label));

    now += 360 * 86400;  // 30 days left: a new key and serial
    auto renewed = certs.resolve("web.zarv.internal");
    ASSERT_TRUE(renewed);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(renewed->leaf.get()), X509_get0_serialNumber(web->leaf.get())), 0);
}

TEST_F(Tls, TheCacheIsEmptiedAtItsLimit) {
    tls::Certs certs;
    auto first = certs.resolve("n0.zarv.internal");
    for (int i = 1; i < 512; ++i) ASSERT_TRUE(certs.resolve(fmt::format("n{}.zarv.internal", i)));
    EXPECT_EQ(certs.resolve("n0.zarv.internal"), first);
    ASSERT_TRUE(certs.resolve("n512.zarv.internal"));
    EXPECT_NE(certs.resolve("n0.zarv.internal"), first);
}

// A server context with the resolver against a client that checks the chain and the name.
bool handshake(const std::shared_ptr<tls::Certs>& certs, const std::string& sni, const std::string& ca_der) {
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    tls::Certs::install(certs, server_ctx);
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    const auto* p = reinterpret_cast<const unsigned char*>(ca_der.data());
    X509* ca = d2i_X509(nullptr, &p, long(ca_der.size()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), ca);
    X509_free(ca);
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);

    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread server([&] {
        SSL* s = SSL_new(server_ctx);
        SSL_set_fd(s, sv[1]);
        SSL_accept(s);
        SSL_free(s);
        ::shutdown(sv[1], SHUT_RDWR);
    });
    SSL* c = SSL_new(client_ctx);
    SSL_set_fd(c, sv[0]);
    SSL_set_tlsext_host_name(c, sni.c_str());
    SSL_set1_host(c, sni.c_str());
    bool ok = SSL_connect(c) == 1 && SSL_get_verify_result(c) == X509_V_OK;
    SSL_free(c);
    ::shutdown(sv[0], SHUT_RDWR);
    server.join();
    ::close(sv[0]);
    ::close(sv[1]);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
    ERR_clear_error();
    return ok;
}

TEST_F(Tls, AHandshakeGetsAValidCertificateOnlyForContainerNames) {
    auto certs = std::make_shared<tls::Certs>();
    std::string ca = tls::authority()->ca_der;
    EXPECT_TRUE(handshake(certs, "web.zarv.internal", ca));
    EXPECT_FALSE(handshake(certs, "example.com", ca));
}

}  // namespace
