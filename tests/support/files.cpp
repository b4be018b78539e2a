/*
 * Writes test files and turns what is on disk into plain strings that tests can compare. A folder
 * tree becomes a map from relative path to mode and content, so one map comparison shows an added,
 * removed or changed entry. mode_of follows symbolic links, while snapshot records the links
 * themselves.
 */
#include "support/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/process.hpp"

namespace testing_support {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view text, std::optional<mode_t> mode) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
    // The stream above is a temporary, closed by now. Setting the mode last lets a read-only mode
    // such as 0400 work, and the umask does not trim it.
    if (mode) ::chmod(p.c_str(), *mode);
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        auto rel = e.path().lexically_relative(dir).string();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // st_mode holds the file type too: a regular file with 0644 gives "100644 ".
        std::string mode = fmt::format("{:o} ", st.st_mode);
        // Links are tested first because is_regular_file follows them.
        if (e.is_symlink()) out[rel] = mode + "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) out[rel] = mode + read_text(e.path());
        else out[rel] = mode;
    }
    return out;
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testing_support
