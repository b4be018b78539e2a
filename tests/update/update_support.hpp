// Helpers of the update tests: programs that must succeed, and signing keys.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace update_test {

// Runs a program and fails the test (by exception) unless it exits 0; returns its output.
std::string must(const std::vector<std::string>& argv, const std::string& input = {});

// An ECDSA P-256 key pair in PEM form.
struct KeyPair {
    std::string private_pem, public_pem;
};
KeyPair make_key(const std::filesystem::path& dir);

}  // namespace update_test
