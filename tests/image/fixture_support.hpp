// Helpers for the image tests: temporary folders, tar archives, child processes, the busybox image.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace image_test {

using TempDir = testing_support::TempDir;

// The busybox image made by tests/fixtures/busybox-image.sh, once per build folder.
struct Busybox {
    std::filesystem::path dir;
    std::filesystem::path docker_archive;  // docker 25+ `docker save` layout
    std::filesystem::path skopeo_archive;  // skopeo's docker-archive
    std::filesystem::path oci;
    std::string config_digest;
    std::string layer_digest;
};
const Busybox& busybox();

// One tar entry: a regular file unless `type` says otherwise ('5' folder, '2' symlink, '1' hard link).
struct TarEntry {
    std::string path;
    std::string content;
    char type = '0';
    std::string link;
};
std::string make_tar(const std::vector<TarEntry>& entries);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
// Every file below a folder, relative to it, sorted.
std::vector<std::string> list_files(const std::filesystem::path& dir);

struct Exit {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs a program with environment changes (a value sets, nothing removes).
Exit run(const std::vector<std::string>& argv,
         const std::map<std::string, std::optional<std::string>>& env = {});
std::string zarv();

}  // namespace image_test
