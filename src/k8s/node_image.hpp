// What the cluster relies on of its node's image (k3s, its kubectl, and a shell with the usual tools),
// in one place: the pinned image, where k3s keeps its state and writes its kubeconfig inside the node, the
// server flags it accepts, and how the answers of its kubectl are read. Nothing else of k3s is assumed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::k8s::node_image {

// The image the node runs, always at this tag. Pulled like any image: an unqualified repository comes
// from the hub, whose registry address is the daemon's hub setting.
inline constexpr std::string_view REPOSITORY = "rancher/k3s";
inline constexpr std::string_view TAG = "v1.37.1-k3s1";
// "rancher/k3s:v1.37.1-k3s1"
std::string reference();

// The cluster's whole state lives here (the node's volume is mounted on it).
inline constexpr std::string_view STATE_DIR = "/var/lib/rancher/k3s";
// Files put here are applied to the cluster.
inline constexpr std::string_view MANIFESTS_DIR = "/var/lib/rancher/k3s/server/manifests";
// The server's kubeconfig: the cluster, context and user all named KUBECONFIG_NAME, the server the node's
// own on API_PORT. With --write-kubeconfig-mode KUBECONFIG_MODE anyone in the node can read it.
inline constexpr std::string_view KUBECONFIG = "/etc/rancher/k3s/k3s.yaml";
inline constexpr std::string_view KUBECONFIG_NAME = "default";
inline constexpr std::string_view KUBECONFIG_MODE = "644";
inline constexpr std::uint16_t API_PORT = 6443;

// The server's sub-command and the flags the image's k3s accepts.
inline constexpr std::string_view SERVER = "server";
inline constexpr std::string_view DISABLE = "--disable";
inline constexpr std::string_view TRAEFIK = "traefik";
inline constexpr std::string_view TLS_SAN = "--tls-san";
inline constexpr std::string_view WRITE_KUBECONFIG_MODE = "--write-kubeconfig-mode";

// CoreDNS: the deployment, its namespace, and the ConfigMap that extends it.
inline constexpr std::string_view DNS_NAMESPACE = "kube-system";
inline constexpr std::string_view DNS_DEPLOYMENT = "coredns";
inline constexpr std::string_view DNS_CUSTOM = "coredns-custom";

// A command in the node killed after `seconds`: "timeout", "-s", "KILL", the seconds, then the command.
std::vector<std::string> limited(unsigned seconds, std::initializer_list<std::string_view> command);

// Whether the output of "kubectl get nodes --no-headers" says the node is ready: with one node, its second
// word (the STATUS column) is exactly "Ready" ("NotReady" and "Ready,SchedulingDisabled" are not).
bool node_ready(std::string_view output);

// Whether `cat KUBECONFIG` found the server's kubeconfig written: exit code 0 and a "server:" line.
bool kubeconfig_written(std::int64_t exit_code, std::string_view output);

}  // namespace zarv::k8s::node_image
