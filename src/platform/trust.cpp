#include "platform/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "paths.hpp"
#include "util/fd.hpp"

namespace zarv::platform::trust {

namespace fs = std::filesystem;

util::Result<fs::path> dir() {
    return ZARV_TRY(paths::state_dir()) / "trust";
}

bool has_trust_settings(std::string_view der) {
    auto folder = dir();
    if (!folder) return false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        auto text = util::read_file(entry.path().string(), 1 << 20);
        if (!text) continue;
        BIO* bio = BIO_new_mem_buf(text->data(), int(text->size()));
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            unsigned char* out = nullptr;
            int n = i2d_X509(cert, &out);
            bool same = n > 0 && std::string_view(reinterpret_cast<char*>(out), std::size_t(n)) == der;
            OPENSSL_free(out);
            X509_free(cert);
            if (same) {
                BIO_free(bio);
                return true;
            }
        }
        BIO_free(bio);
    }
    ERR_clear_error();  // the end of each file's PEM blocks
    return false;
}

}  // namespace zarv::platform::trust
