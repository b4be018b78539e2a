// The stand-in k3s node image for the cluster tests and the loopback registry that serves it under the
// image's pinned name, so that a daemon pulls it as it would pull the real one from the hub.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace testing_support {

// The image made by tests/fixtures/k3s-image.sh from the build's k3s-standin program, once per build folder.
struct NodeImage {
    std::filesystem::path oci;      // OCI layout, tag NODE_TAG
    std::filesystem::path archive;  // `docker save` archive tagged NODE_IMAGE
};
const NodeImage& node_image();

inline constexpr const char* NODE_REPOSITORY = "rancher/k3s";
inline constexpr const char* NODE_TAG = "v1.37.1-k3s1";
inline constexpr const char* NODE_IMAGE = "rancher/k3s:v1.37.1-k3s1";
// The host's kubectl (Debian's kubernetes-client).
inline constexpr const char* KUBECTL = "/usr/bin/kubectl";

// Debian's docker-registry on a loopback port holding the stand-in node image as rancher/k3s:v1.37.1-k3s1.
// A daemon started with daemon_settings() speaks to it in place of the hub's registry, so an unqualified
// "rancher/k3s" is pulled from here. Stopped with everything it stored when dropped.
class NodeRegistry {
public:
    NodeRegistry();
    ~NodeRegistry();
    NodeRegistry(const NodeRegistry&) = delete;
    NodeRegistry& operator=(const NodeRegistry&) = delete;

    // "127.0.0.1:PORT"
    std::string host() const;
    // ZARV_HUB_API_HOST set to host(): the daemon's hub registry is this one.
    EnvChanges daemon_settings() const;
    // Takes the image out of the registry (its tag answers "manifest unknown" after this).
    void remove_image();
    // Stops the registry: its port refuses connections from then on.
    void stop();

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> child_;
};

}  // namespace testing_support
