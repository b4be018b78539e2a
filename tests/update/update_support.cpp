/*
 * Runs outside programs and throws when one exits with a status other than 0; a key pair comes
 * from two openssl runs made that way, joined by a file that lives only between them.
 */
#include "update_support.hpp"

#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>

#include "support/process.hpp"

namespace update_test {

namespace fs = std::filesystem;

std::string must(const std::vector<std::string>& argv, const std::string& input) {
    std::vector<std::string> a = argv;
    // A bare name such as openssl becomes /usr/bin/openssl, so argv must hold at least the
    // program.
    if (a.front().find('/') == std::string::npos) a.front() = "/usr/bin/" + a.front();
    auto e = testing_support::run(a, {}, input);
    if (e.status != 0) throw std::runtime_error(fmt::format("{} failed: {}", argv.front(), e.err));
    return e.out;
}

KeyPair make_key(const fs::path& dir) {
    fs::path key = dir / fmt::format("key{}.pem", ::random());
    must({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key.string()});
    KeyPair k{testing_support::read_text(key), must({"openssl", "ec", "-in", key.string(), "-pubout"})};
    fs::remove(key);
    return k;
}

}  // namespace update_test
