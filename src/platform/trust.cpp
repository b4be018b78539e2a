/*
 * Keeps trusted certificates as PEM files in one folder and matches them by DER bytes, not by file
 * name. Lookup and removal share one scan, which decodes the certificates in each regular file and
 * encodes them again for the comparison. Adding writes its file without that scan, so one
 * certificate can sit under several names.
 */
#include "platform/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/paths.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"

namespace zarv::platform::trust {

namespace fs = std::filesystem;

util::Result<fs::path> dir() {
    return ZARV_TRY(paths::state_dir()) / "trust";
}

namespace {

// Whether a PEM text holds the certificate with these DER bytes.
bool holds(std::string_view text, std::string_view der) {
    BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
    bool found = false;
    while (!found) {
        // Each call reads the next certificate, so a file with several is searched up to the first
        // match.
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!cert) break;
        unsigned char* out = nullptr;
        int n = i2d_X509(cert, &out);
        found = n > 0 && std::string_view(reinterpret_cast<char*>(out), std::size_t(n)) == der;
        OPENSSL_free(out);
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the file's PEM blocks
    return found;
}

// The folder's files that hold the certificate.
std::vector<fs::path> files_with(std::string_view der) {
    std::vector<fs::path> out;
    auto folder = dir();
    if (!folder) return out;
    std::error_code ec;
    // With `ec` given, a folder that is missing or cannot be opened gives an empty loop, hence no
    // matches.
    for (const auto& entry : fs::directory_iterator(*folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        auto text = util::read_file(entry.path().string(), 1 << 20);
        if (text && holds(*text, der)) out.push_back(entry.path());
    }
    return out;
}

}  // namespace

bool has_trust_settings(std::string_view der) { return !files_with(der).empty(); }

util::Result<void> add(std::string_view name, std::string_view pem) {
    auto folder = ZARV_TRY(dir());
    ZARV_TRY(util::create_dirs(folder, 0700));
    return util::write_atomic(folder / fmt::format("{}.pem", name), pem, 0600);
}

util::Result<void> remove(std::string_view der) {
    for (const auto& f : files_with(der)) {
        std::error_code ec;
        // A file that is already gone returns false without an error and counts as removed; a real
        // failure stops here, with earlier matches already deleted.
        if (!fs::remove(f, ec) && ec) return util::fail(util::sys_error(ec.value(), f.string()));
    }
    return {};
}

}  // namespace zarv::platform::trust
