// The local certificate authority and the per-name certificates of the HTTPS front for container
// domains. The authority can vouch only for names under the local domain and its loopback variant.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct ssl_ctx_st SSL_CTX;

namespace zarv::net::tls {

inline constexpr std::string_view CA_NAME = "Zarv Local Certificate Authority";

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// The CA certificate without key, serial and signature.
struct CaParams {
    std::vector<std::pair<std::string, std::string>> subject;  // short names ("CN", "O") and values
    std::int64_t not_before = 0;                               // seconds since the epoch, UTC
    std::int64_t not_after = 0;
    std::string key_usage;         // in OpenSSL's extension syntax
    std::string name_constraints;  // likewise
    std::string basic_constraints;
};

// Signs certificates for the HTTPS front.
struct Signer {
    std::vector<std::pair<std::string, std::string>> issuer;
    std::string key_id;  // the CA key's identifier: SHA-256 of its public key info, first 20 bytes
    Key key;
};

struct Authority {
    std::shared_ptr<const Signer> signer;
    std::string ca_der;
};

// "<HOME>/<state folder>/tls"; "HOME is not set" without HOME. Creates nothing.
util::Result<std::filesystem::path> dir();
// The bytes between a PEM text's marker lines, decoded; nothing when they do not decode.
std::optional<std::string> pem_to_der(std::string_view pem);
CaParams ca_params();
// Loads the authority from the tls folder, creating it first when it is missing or of other
// parameters.
util::Result<Authority> authority();
// Whether the user trusts the certificate in "ca.pem"; the answer is kept for 5 seconds.
bool trusted();
// Makes the next `trusted` ask afresh (after the user's trust changed).
void forget_trust();

// What a handshake presents: the issued certificate, the CA certificate after it, and the key.
struct CertifiedKey {
    Cert leaf;
    Cert ca;
    Key key;
};

// Issues a certificate per server name on first demand and keeps it while it has more than 30
// days left; at most 512 names are kept.
class Certs {
public:
    using Clock = std::function<std::int64_t()>;  // seconds since the epoch
    explicit Certs(Clock now = {});

    util::Result<std::pair<std::shared_ptr<const CertifiedKey>, std::uint64_t>> issue(const std::string& name);
    // The certificate for a client's server name, or nothing: no name, a name outside the two
    // domains, or an authority that cannot be loaded.
    std::shared_ptr<const CertifiedKey> resolve(std::optional<std::string_view> server_name);
    // Makes every handshake on `ctx` present the certificate `resolve` picks; the context keeps a
    // reference to `certs`.
    static void install(std::shared_ptr<Certs> certs, SSL_CTX* ctx);

private:
    std::uint64_t today() const;

    Clock now_;
    std::mutex cache_mu_;
    std::unordered_map<std::string, std::pair<std::shared_ptr<const CertifiedKey>, std::uint64_t>> cache_;
    std::mutex authority_mu_;
    std::optional<Authority> authority_;
};

}  // namespace zarv::net::tls
