// The sharing service's REST API: the TLS setup shared with the tunnel, one JSON request per
// connection, the reading of its answers and the common error wording.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "share/settings.hpp"
#include "util/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace zarv::share {

// A TLS client configuration: the built-in roots plus ZARV_SHARE_CA, TLS 1.2 and 1.3, one ALPN name.
class TlsConfig {
public:
    explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;
    SSL_CTX* get() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};
util::Result<std::shared_ptr<TlsConfig>> tls_config(std::string_view alpn);

struct Answer {
    std::uint16_t status = 0;
    nlohmann::json body;  // null when the body is empty or not JSON
};

// One request over one TLS connection; an error only when the connection or the answer's form
// fails; every status is returned.
util::Result<Answer> api(const Server& server, std::string_view method, std::string_view path,
                         const std::optional<nlohmann::json>& body, const std::optional<std::string>& token);

// The answer bytes as status and JSON body.
util::Result<Answer> parse_http_response(std::string_view bytes);

// `api` with the saved sign-in; a 401 is the expired sign-in error.
util::Result<Answer> signed_in(std::string_view method, std::string_view path,
                               const std::optional<nlohmann::json>& body = std::nullopt);

// The service's "error" text, else "the Zarv Share server answered {}".
util::Error api_error(const nlohmann::json& body, std::uint16_t status);

inline constexpr std::string_view NOT_SIGNED_IN = "not signed in; run `zarv share login`";
inline constexpr std::string_view SIGN_IN_EXPIRED = "your sign-in is no longer valid; run `zarv share login`";

}  // namespace zarv::share
