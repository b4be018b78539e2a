/*
 * Supplies cluster tests with a node image and a local registry to pull it from. node_image runs
 * the fixture script, and the NodeRegistry constructor writes a config, starts docker-registry,
 * waits for its port and pushes the image with skopeo. A constructed registry is therefore ready
 * for a pull. Failures are thrown as exceptions that carry the program's error output where there
 * is any.
 */
#include "support/k8s_node.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/net.hpp"

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const NodeImage& node_image() {
    // Built on the first call and shared afterwards. An exception leaves it unset, so a later call
    // tries again.
    static const NodeImage image = [] {
        fs::path dir = fs::path(ZARV_BINARY_DIR) / "fixtures" / "k3s";
        fs::path script = fs::path(ZARV_SOURCE_DIR) / "tests" / "fixtures" / "k3s-image.sh";
        fs::path program = fs::path(ZARV_BINARY_DIR) / "tests" / "k3s-standin";
        if (!fs::exists(program)) throw std::runtime_error(program.string() + " is missing: build the target k3s-standin");
        // The script gets 300 seconds in place of run's default of 60.
        Exit made = run({"/bin/sh", script.string(), dir.string(), program.string()}, {}, {}, 300s);
        if (made.status != 0) throw std::runtime_error("k3s image fixture failed: " + made.err);
        return NodeImage{dir / "oci", dir / "k3s.tar"};
    }();
    return image;
}

namespace {

// Probes by making a real connection, which is refused while nothing listens on the port.
bool listening(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

NodeRegistry::NodeRegistry() {
    // The port is chosen before the start because it has to be written into the config file.
    port_ = free_port();
    write_file(dir_ / "config.yml",
               fmt::format("version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\nstorage:\n  filesystem:\n"
                           "    rootdirectory: {}\n  delete:\n    enabled: true\nhttp:\n  addr: 127.0.0.1:{}\n",
                           (dir_ / "storage").string(), port_));
    child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/docker-registry", "serve", (dir_ / "config.yml").string()},
                                     EnvChanges{}, dir_.path());
    // A started process does not listen at once, and a push made too early would be refused.
    if (!eventually([&] { return listening(port_); }, 10s))
        throw std::runtime_error("docker-registry did not start: " + child_->err());
    Exit pushed = run({"/usr/bin/skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false",
                       fmt::format("oci:{}:{}", node_image().oci.string(), NODE_TAG),
                       fmt::format("docker://{}/{}:{}", host(), NODE_REPOSITORY, NODE_TAG)},
                      {}, {}, 120s);
    if (pushed.status != 0) throw std::runtime_error("pushing the k3s image failed: " + pushed.err);
}

// Members are destroyed in reverse order: child_ first kills the registry, then dir_ removes the
// storage it was writing to.
NodeRegistry::~NodeRegistry() = default;

std::string NodeRegistry::host() const { return fmt::format("127.0.0.1:{}", port_); }

EnvChanges NodeRegistry::daemon_settings() const { return {{"ZARV_HUB_API_HOST", host()}}; }

// Child's destructor kills and reaps the process before this returns. The stored files stay until
// the object is destroyed, and a second call does nothing.
void NodeRegistry::stop() { child_.reset(); }

void NodeRegistry::remove_image() {
    // The registry accepts this only because its config enables delete.
    Exit removed = run({"/usr/bin/skopeo", "--insecure-policy", "delete", "--tls-verify=false",
                        fmt::format("docker://{}/{}:{}", host(), NODE_REPOSITORY, NODE_TAG)});
    if (removed.status != 0) throw std::runtime_error("removing the k3s image failed: " + removed.err);
}

}  // namespace testing_support
