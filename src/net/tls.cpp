/*
 * Keeps a private certificate authority on disk and issues server certificates for names under the
 * two local domains during TLS handshakes. authority loads the key and certificate, or has create
 * make them; Certs::issue signs a new leaf key with them, and Certs::resolve keeps the results by
 * name. Certs::install connects resolve to an SSL context, so the server name a client sends picks
 * the certificate. resolve takes the cache lock and the authority lock one after the other, not
 * nested. trusted works apart from this and caches the platform's answer about ca.pem for 5
 * seconds.
 */
#include "net/tls.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "http1/tls.hpp"
#include "image/b64.hpp"
#include "net/dns.hpp"
#include "platform/trust.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::net::tls {

namespace fs = std::filesystem;

namespace {

// Compared with ca.version on disk; another value there makes authority replace the stored key and
// certificate. A change to ca_params reaches existing installations only if this changes too.
constexpr std::string_view VERSION = "2";
constexpr std::int64_t DAY = 86400;
constexpr std::size_t CACHE_LIMIT = 512;

util::Error generator_error() { return util::Error{util::Kind::other, 0, http1::openssl_error_text()}; }

// The free function is a template argument, so the deleter holds no data and the unique_ptr stays
// as small as a plain pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

// Takes over the raw pointer, so the caller must not free it as well.
Key own(EVP_PKEY* k) { return Key(k, EVP_PKEY_free); }
Cert own(X509* c) { return Cert(c, X509_free); }

// Returns the 32 raw digest bytes, not hexadecimal text.
std::string sha256(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

template <class F>
std::string der_of(F&& encode) {
    // A null output pointer makes OpenSSL's i2d functions allocate the buffer themselves, which is
    // why it is released with OPENSSL_free. A failed encoding gives an empty string.
    unsigned char* out = nullptr;
    int n = encode(&out);
    std::string der = n > 0 ? std::string(reinterpret_cast<char*>(out), std::size_t(n)) : std::string();
    OPENSSL_free(out);
    return der;
}

std::string spki_der(EVP_PKEY* k) {
    return der_of([&](unsigned char** out) { return i2d_PUBKEY(k, out); });
}

// The key's identifier: SHA-256 of its public key info, cut to 20 bytes.
std::string key_id(EVP_PKEY* k) { return sha256(spki_der(k)).substr(0, 20); }

util::Result<Key> new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) return std::unexpected(generator_error());
    return own(k);
}

// 20 bytes from SHA-256 of the raw public point, top bit cleared, so a new key means a new serial.
util::Result<void> set_serial(X509* x, EVP_PKEY* k) {
    unsigned char* point = nullptr;
    std::size_t n = EVP_PKEY_get1_encoded_public_key(k, &point);
    if (n == 0) return std::unexpected(generator_error());
    std::string digest = sha256(std::string_view(reinterpret_cast<char*>(point), n)).substr(0, 20);
    OPENSSL_free(point);
    // With its top bit set, the number would need a leading zero byte to stay positive, making 21
    // bytes where certificates allow 20. A first byte of 0x9C becomes 0x1C.
    digest[0] = char(std::uint8_t(digest[0]) & 0x7F);
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(digest.data()), int(digest.size()), nullptr);
    ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    // The ASN.1 integer is a copy, so bn can go at once. These free functions accept null, which
    // lets one path serve success and failure.
    BN_free(bn);
    bool ok = serial && X509_set_serialNumber(x, serial) == 1;
    ASN1_INTEGER_free(serial);
    if (!ok) return std::unexpected(generator_error());
    return {};
}

// Entries are added in the order given. The CA's subject and each leaf's issuer are both built
// here from the same list, and clients need the two names to match.
util::Result<NamePtr> make_name(const std::vector<std::pair<std::string, std::string>>& entries) {
    NamePtr name(X509_NAME_new());
    for (const auto& [field, value] : entries)
        // UTF8String as given: no length table, since a container name may pass the common name's 64.
        if (!name || X509_NAME_add_entry_by_txt(name.get(), field.c_str(), V_ASN1_UTF8STRING,
                                                reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1)
            return std::unexpected(generator_error());
    return name;
}

// The value is in OpenSSL's configuration syntax, where commas separate items, so only fixed or
// self-made texts belong here. X509_add_ext stores a copy, and ext is freed either way.
util::Result<void> add_conf_ext(X509* x, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
    bool ok = ext && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!ok) return std::unexpected(generator_error());
    return {};
}

util::Result<void> add_octets_ext(X509* x, int nid, std::string_view bytes) {
    ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
    bool ok = o && ASN1_OCTET_STRING_set(o, reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size())) == 1 &&
              X509_add1_ext_i2d(x, nid, o, 0, X509V3_ADD_DEFAULT) == 1;
    ASN1_OCTET_STRING_free(o);
    if (!ok) return std::unexpected(generator_error());
    return {};
}

util::Result<void> set_validity(X509* x, std::int64_t not_before, std::int64_t not_after) {
    if (!ASN1_TIME_set(X509_getm_notBefore(x), time_t(not_before)) || !ASN1_TIME_set(X509_getm_notAfter(x), time_t(not_after)))
        return std::unexpected(generator_error());
    return {};
}

util::Result<void> sign(X509* x, EVP_PKEY* key) {
    // Ed25519 keys sign without a separate digest.
    const EVP_MD* md = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    // The signature covers everything set so far, so this must be the last change to x. X509_sign
    // returns the signature's size, hence the test for zero or less.
    if (X509_sign(x, key, md) <= 0) return std::unexpected(generator_error());
    return {};
}

util::Result<X509Ptr> self_signed(const CaParams& p, EVP_PKEY* key) {
    X509Ptr x(X509_new());
    if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return std::unexpected(generator_error());
    ZARV_TRY(set_serial(x.get(), key));
    auto name = ZARV_TRY(make_name(p.subject));
    // Subject and issuer are the same name, as a self-signed certificate requires.
    if (X509_set_subject_name(x.get(), name.get()) != 1 || X509_set_issuer_name(x.get(), name.get()) != 1 ||
        X509_set_pubkey(x.get(), key) != 1)
        return std::unexpected(generator_error());
    ZARV_TRY(set_validity(x.get(), p.not_before, p.not_after));
    ZARV_TRY(add_conf_ext(x.get(), NID_key_usage, p.key_usage));
    ZARV_TRY(add_conf_ext(x.get(), NID_name_constraints, p.name_constraints));
    // issue writes the same identifier into each leaf as its authority key id, which lets clients
    // pair the leaf with this certificate.
    ZARV_TRY(add_octets_ext(x.get(), NID_subject_key_identifier, key_id(key)));
    ZARV_TRY(add_conf_ext(x.get(), NID_basic_constraints, p.basic_constraints));
    ZARV_TRY(sign(x.get(), key));
    return x;
}

template <class F>
util::Result<std::string> pem_of(F&& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || write(bio) != 1) {
        BIO_free(bio);
        return std::unexpected(generator_error());
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string out(data, std::size_t(n));
    BIO_free(bio);
    return out;
}

util::Result<Key> parse_key(std::string_view pem) {
    auto der = pem_to_der(pem);
    if (!der) return util::fail(util::Kind::other, "ca-key.pem is not a PEM text");
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    // Expects unencrypted PKCS#8, the form create writes. The call moves p forward, which is why
    // it gets a separate pointer and not the buffer's own.
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der->size()));
    EVP_PKEY* k = info ? EVP_PKCS82PKEY(info) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!k) return std::unexpected(generator_error());
    return own(k);
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a link in place of the file does not count as a
    // regular file, and neither does a missing one.
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

util::Result<Key> create(const fs::path& folder) {
    ZARV_TRY(util::create_dirs(folder, 0700));
    // create_dirs may find the folder already there with wider permissions, so the mode is set
    // again.
    if (::chmod(folder.c_str(), 0700) != 0) return util::fail_errno(errno, folder.string());
    Key key = ZARV_TRY(new_key());
    auto cert = ZARV_TRY(self_signed(ca_params(), key.get()));
    auto key_pem = ZARV_TRY(pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); }));
    // Born 0600 and complete: the key is never readable by others, not even for a moment.
    ZARV_TRY(util::write_atomic(folder / "ca-key.pem", key_pem, folder / "ca-key.tmp", 0600));
    auto cert_pem = ZARV_TRY(pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }));
    ZARV_TRY(util::write_atomic(folder / "ca.pem", cert_pem, 0644));
    // Written last as the mark of a complete set: if a first run stops before this line, the next
    // authority call finds no current version and starts over.
    ZARV_TRY(util::write_atomic(folder / "ca.version", VERSION, 0644));
    return key;
}

// Days since 1970-01-01 UTC; a clock before 1970 counts as day 0.
std::uint64_t day_of(std::int64_t seconds) { return seconds <= 0 ? 0 : std::uint64_t(seconds / DAY); }

std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The name a client asked for, lower-cased and without trailing dots, when it lies under one of
// the two domains (not the bare domain) with labels of 1 to 63 characters.
std::optional<std::string> normalise(std::string_view sni) {
    std::string name = util::ascii_lower(sni);
    while (!name.empty() && name.back() == '.') name.pop_back();
    bool under = false;
    for (std::string_view domain : {dns::LOCAL_DOMAIN, dns::LOOPBACK_DOMAIN})
        under = under || (name.size() > domain.size() + 1 && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.');
    if (!under) return std::nullopt;
    for (std::string_view rest = name; !rest.empty();) {
        auto dot = rest.find('.');
        std::size_t len = dot == std::string_view::npos ? rest.size() : dot;
        // An empty label, as in "a..zarv.internal", has length 0 and is refused.
        if (len < 1 || len > 63) return std::nullopt;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        if (dot != std::string_view::npos && rest.empty()) return std::nullopt;
    }
    return name;
}

struct TrustCache {
    std::mutex mu;
    std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> answer;
};
TrustCache& trust_cache() {
    static TrustCache cache;
    return cache;
}

}  // namespace

util::Result<fs::path> dir() {
    return ZARV_TRY(paths::state_dir()) / "tls";
}

std::optional<std::string> pem_to_der(std::string_view pem) {
    std::string body;
    // Only the marker lines are dropped, and their label is not checked. The text should hold a
    // single block, since the bodies of several would be joined.
    for (auto line : util::lines(pem))
        if (!line.starts_with("-----")) body += line;
    return zarv_image::b64::decode(body);
}

CaParams ca_params() {
    // The name constraints limit what this authority can vouch for: DNS names under the two
    // domains and no IP address at all. "IP:::/::" reads as "IP:" and then "::/::", which covers
    // the whole IPv6 range. A path length of 0 rules out further authorities below it.
    return CaParams{
        .subject = {{"CN", std::string(CA_NAME)}, {"O", "Zarv"}},
        .not_before = 1767225600,  // 2026-01-01 00:00:00 UTC
        .not_after = 2398377600,   // 2046-01-01 00:00:00 UTC
        .key_usage = "critical,digitalSignature,keyCertSign,cRLSign",
        .name_constraints = fmt::format("critical,permitted;DNS:{},permitted;DNS:{},excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:::/::",
                                        dns::LOCAL_DOMAIN, dns::LOOPBACK_DOMAIN),
        .basic_constraints = "critical,CA:TRUE,pathlen:0",
    };
}

util::Result<Authority> authority() {
    fs::path folder = ZARV_TRY(dir());
    fs::path cert_path = folder / "ca.pem", key_path = folder / "ca-key.pem", version_path = folder / "ca.version";
    if (regular_file(key_path)) {
        auto version = util::read_file(version_path.string(), 4096);
        // Both files are removed together, so the reads below fail and create makes a matching
        // pair.
        if (!version || util::trim(*version) != VERSION) {
            ::unlink(key_path.c_str());
            ::unlink(cert_path.c_str());
        }
    }
    Key key;
    auto key_pem = util::read_file(key_path.string(), 1 << 20);
    // A key without its certificate is of no use, so a missing half also leads to create, which
    // replaces both.
    if (key_pem && regular_file(cert_path))
        key = ZARV_TRY(parse_key(*key_pem));
    else
        key = ZARV_TRY(create(folder));
    // Read from disk even after create, so a new and a stored authority go through the same steps.
    auto cert_pem = ZARV_TRY(util::read_file(cert_path.string(), 1 << 20));
    auto der = pem_to_der(cert_pem);
    if (!der) return util::fail(util::Kind::other, "ca.pem is not a certificate");
    // The issuer name comes from ca_params, not from the loaded certificate; the version check is
    // what keeps the two equal.
    auto signer = std::make_shared<Signer>(Signer{ca_params().subject, key_id(key.get()), key});
    return Authority{std::move(signer), std::move(*der)};
}

bool trusted() {
    auto& cache = trust_cache();
    std::lock_guard lock(cache.mu);
    auto now = std::chrono::steady_clock::now();
    if (cache.answer && now - cache.answer->first < std::chrono::seconds(5)) return cache.answer->second;
    // A missing folder, an unreadable file or bad base64 counts as not trusted, and that answer is
    // cached too. The lock is held meanwhile, so callers that arrive together share one query.
    bool answer = [] {
        auto folder = dir();
        if (!folder) return false;
        auto pem = util::read_file((*folder / "ca.pem").string(), 1 << 20);
        if (!pem) return false;
        auto der = pem_to_der(*pem);
        return der && platform::trust::has_trust_settings(*der);
    }();
    cache.answer = {std::chrono::steady_clock::now(), answer};
    return answer;
}

// Meant for use after the trust settings change; without it, trusted could repeat the old answer
// for up to 5 seconds.
void forget_trust() {
    auto& cache = trust_cache();
    std::lock_guard lock(cache.mu);
    cache.answer.reset();
}

// An empty clock means the system's; passing another one lets the caller choose the day that
// validity and renewal are counted from.
Certs::Certs(Clock now) : now_(now ? std::move(now) : Clock(system_now)) {}

std::uint64_t Certs::today() const { return day_of(now_()); }

// Returns the certified key with the day its validity ends, counted from 1970, which resolve uses
// to decide on renewal. The lock lets one certificate be made at a time.
util::Result<std::pair<std::shared_ptr<const CertifiedKey>, std::uint64_t>> Certs::issue(const std::string& name) {
    std::lock_guard lock(authority_mu_);
    // Loaded on first use and then kept. A failure returns before the assignment, so the next call
    // tries again.
    if (!authority_) authority_ = ZARV_TRY(tls::authority());
    const Signer& signer = *authority_->signer;

    X509Ptr x(X509_new());
    if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return std::unexpected(generator_error());
    // The name goes into the certificate as data, never through a configuration text.
    GENERAL_NAMES* san = GENERAL_NAMES_new();
    GENERAL_NAME* dns_name = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    // The DNS name field holds ASCII only, so a name with other characters is refused here and not
    // altered.
    bool san_ok = san && dns_name && ia5 && util::valid_utf8(name) &&
                  std::all_of(name.begin(), name.end(), [](char c) { return std::uint8_t(c) < 0x80; }) &&
                  ASN1_STRING_set(ia5, name.data(), int(name.size())) == 1;
    if (san_ok) {
        // Ownership moves inward: dns_name takes ia5, then san takes dns_name. Each local pointer
        // is set to null once handed over, so the frees below do not release anything twice.
        GENERAL_NAME_set0_value(dns_name, GEN_DNS, ia5);
        ia5 = nullptr;
        san_ok = sk_GENERAL_NAME_push(san, dns_name) > 0;
        if (san_ok) dns_name = nullptr;
    }
    san_ok = san_ok && X509_add1_ext_i2d(x.get(), NID_subject_alt_name, san, 0, X509V3_ADD_DEFAULT) == 1;
    ASN1_IA5STRING_free(ia5);
    GENERAL_NAME_free(dns_name);
    GENERAL_NAMES_free(san);
    if (!san_ok) return util::fail(util::Kind::other, fmt::format("cannot certify the name {}", name));

    auto subject = ZARV_TRY(make_name({{"CN", name}}));
    auto issuer = ZARV_TRY(make_name(signer.issuer));
    if (X509_set_subject_name(x.get(), subject.get()) != 1 || X509_set_issuer_name(x.get(), issuer.get()) != 1)
        return std::unexpected(generator_error());
    ZARV_TRY(add_conf_ext(x.get(), NID_ext_key_usage, "serverAuth"));
    ZARV_TRY(add_conf_ext(x.get(), NID_key_usage, "critical,digitalSignature"));
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    bool akid_ok = akid && (akid->keyid = ASN1_OCTET_STRING_new()) &&
                   ASN1_OCTET_STRING_set(akid->keyid, reinterpret_cast<const unsigned char*>(signer.key_id.data()),
                                         int(signer.key_id.size())) == 1 &&
                   X509_add1_ext_i2d(x.get(), NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT) == 1;
    // The key id string belongs to akid and is freed with it; the certificate holds its own
    // encoded copy.
    AUTHORITY_KEYID_free(akid);
    if (!akid_ok) return std::unexpected(generator_error());

    std::uint64_t day = today();
    // On day 20000 the validity runs from the start of day 19999 to the start of day 20390. The
    // day of slack lets a clock that runs slightly behind accept the certificate, and day 0 is
    // handled apart because the unsigned subtraction would wrap.
    std::int64_t first = day == 0 ? 0 : std::int64_t(day - 1) * DAY;
    ZARV_TRY(set_validity(x.get(), first, std::int64_t(day + 390) * DAY));
    Key key = ZARV_TRY(new_key());
    ZARV_TRY(set_serial(x.get(), key.get()));
    if (X509_set_pubkey(x.get(), key.get()) != 1) return std::unexpected(generator_error());
    ZARV_TRY(sign(x.get(), signer.key.get()));

    const auto* p = reinterpret_cast<const unsigned char*>(authority_->ca_der.data());
    X509* ca = d2i_X509(nullptr, &p, long(authority_->ca_der.size()));
    if (!ca) return std::unexpected(generator_error());
    auto certified = std::make_shared<const CertifiedKey>(CertifiedKey{own(x.release()), own(ca), key});
    return std::pair{certified, day + 390};
}

// Null means that there is no certificate to offer: no name was sent, the name lies outside the
// two domains, or issuing failed.
std::shared_ptr<const CertifiedKey> Certs::resolve(std::optional<std::string_view> server_name) {
    if (!server_name) return nullptr;
    auto name = normalise(*server_name);
    if (!name) return nullptr;
    {
        std::lock_guard lock(cache_mu_);
        auto it = cache_.find(*name);
        // Renewal starts 30 days before the end. A certificate that ends on day 20390 is reused
        // through day 20359 and replaced from day 20360.
        if (it != cache_.end() && it->second.second > today() + 30) return it->second.first;
    }
    // No cache lock is held here, so handshakes for cached names need not wait for key generation.
    // Two threads may issue for the same name; the later one stays in the map and both work.
    auto issued = issue(*name);
    if (!issued) {
        // Errors left in the thread's OpenSSL queue could be blamed on a later, unrelated TLS
        // call.
        ERR_clear_error();
        return nullptr;
    }
    std::lock_guard lock(cache_mu_);
    // A full cache is emptied as a whole. Certificates already handed out live on through their
    // shared pointers.
    if (cache_.size() >= CACHE_LIMIT) cache_.clear();
    cache_[*name] = *issued;
    return issued->first;
}

void Certs::install(std::shared_ptr<Certs> certs, SSL_CTX* ctx) {
    // The context owns one reference, released with it.
    static int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::shared_ptr<Certs>*>(p); });
    // The context holds a heap copy of the shared pointer, which the callback above deletes, so
    // certs lives at least as long as the context.
    SSL_CTX_set_ex_data(ctx, index, new std::shared_ptr<Certs>(std::move(certs)));
    // The lambda has no captures, so it converts to the plain function pointer OpenSSL wants; it
    // can still use index because that is static.
    SSL_CTX_set_tlsext_servername_callback(ctx, +[](SSL* ssl, int* alert, void*) -> int {
        auto* self = static_cast<std::shared_ptr<Certs>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index));
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        auto key = self ? (*self)->resolve(sni ? std::optional<std::string_view>(sni) : std::nullopt) : nullptr;
        STACK_OF(X509)* chain = sk_X509_new_null();
        bool ok = key && chain && sk_X509_push(chain, key->ca.get()) > 0 &&
                  SSL_use_cert_and_key(ssl, key->leaf.get(), key->key.get(), chain, 1) == 1;
        sk_X509_free(chain);
        if (ok) return SSL_TLSEXT_ERR_OK;
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        // Ends the handshake instead of falling back to a default certificate.
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    });
}

}  // namespace zarv::net::tls
