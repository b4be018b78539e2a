// The checks an unpacked bundle must pass before it may replace the running one: a signature by
// the key the running bundle carries over the list of its files, the processor architecture of its
// executable, and the version in its Info.plist.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::update {

// Inside a bundle: the public key (PEM) that signs updates of it, and an update's signed file list
// with its signature (DER ECDSA over SHA-256 of the list).
inline constexpr std::string_view SIGNING_KEY = "Contents/Resources/update-signing-key.pem";
inline constexpr std::string_view FILE_LIST = "Contents/_CodeSignature/FileList";
inline constexpr std::string_view FILE_LIST_SIG = "Contents/_CodeSignature/FileList.sig";

// One line per folder, file and symbolic link under the bundle, in byte order of the relative
// path: "{kind} {digest} {path}". The kind is "dir" (digest "-"), "file", "exec" (a file the update
// installs executable: the signer's copy has its owner's execute bit) or "link"; the digest is the
// SHA-256 of the content, or of a link's target. Only the signature is left out: its folder and
// its two files. A name holding a line break fails the listing.
util::Result<std::string> file_list(const std::filesystem::path& bundle);

// Gives an unpacked bundle the modes the updater chooses, whatever its archive said: folders 0755,
// files 0644, or 0755 where its file list marks them "exec"; links stay as they are. The list is
// not checked here: `check` refuses the bundle unless it is signed and names exactly this tree.
util::Result<void> give_modes(const std::filesystem::path& bundle);

// Writes the bundle's file list and its signature by the private key (PEM, ECDSA P-256).
util::Result<void> sign(const std::filesystem::path& bundle, std::string_view private_key_pem);

// Whether the bytes begin an executable with x86-64 code: a universal or thin 64-bit Mach-O
// file, or an ELF64 little-endian x86-64 file.
bool runs_here(std::span<const unsigned char> bytes);
inline bool runs_here(std::string_view bytes) {
    return runs_here({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// The CFBundleShortVersionString of an Info.plist text, found by plain text search.
std::optional<std::string> bundle_version(std::string_view plist);

// Checks the unpacked `bundle` against the `running` one and the version the feed promised; the
// first failed check is returned. Besides the signature, nothing in the bundle may be writable by
// others, hold a set-id bit or belong to another user.
util::Result<void> check(const std::filesystem::path& bundle, const std::filesystem::path& running,
                         std::string_view version);

}  // namespace zarv::update
