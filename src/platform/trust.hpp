// The user's trust of certificates, where the Mac keeps trust settings in the login keychain: a
// per-user folder of PEM files; a certificate is trusted when one of them holds the same bytes.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace zarv::platform::trust {

// "<state folder>/trust"; fails with "HOME is not set".
util::Result<std::filesystem::path> dir();

// Whether the user's trust settings hold the certificate with these DER bytes. Never fails.
bool has_trust_settings(std::string_view der);

// Trusts a certificate for the user: its PEM text kept as "<name>.pem" in the folder (0700).
util::Result<void> add(std::string_view name, std::string_view pem);
// Takes back every trust setting of the certificate with these DER bytes: the folder's files that
// hold it are removed. Nothing to remove is no error.
util::Result<void> remove(std::string_view der);

}  // namespace zarv::platform::trust
