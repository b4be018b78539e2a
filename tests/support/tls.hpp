// Pieces of loopback HTTPS servers for tests: a test CA with a server certificate, and a listener.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <openssl/types.h>

namespace testing_support {

// A CA and a server certificate it signed, made by openssl in a folder.
struct TestCert {
    std::filesystem::path ca, cert, key;
};

// `name` is the server's common name, `alt_name` its subjectAltName ("IP:127.0.0.1", "DNS:localhost").
// Throws when openssl fails.
TestCert make_test_cert(const std::filesystem::path& dir, const std::string& ca_name, const std::string& name,
                        const std::string& alt_name);

// A server context presenting the certificate; throws when it cannot be made.
SSL_CTX* server_tls_context(const TestCert& cert);

// A TCP socket listening on 127.0.0.1 at a port the system chose; throws when it cannot be made.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
};
Listener listen_loopback(int backlog);

}  // namespace testing_support
