// How the node image's answers are read.
#include <gtest/gtest.h>

#include "k8s/node_image.hpp"

namespace {

namespace node_image = zarv::k8s::node_image;

// A name such as `Ready,SchedulingDisabled` or `Readyish` must not pass, so a search for the text
// "Ready" would be wrong; the second blank-separated word has to match in full. In the
// refused-connection line that word is `connection`, so an error message also reads as not ready.
TEST(NodeImage, ReadyOnlyWhenTheStatusColumnSaysExactlyReady) {
    struct Case {
        const char* output;
        bool ready;
    } cases[] = {
        {"zarv Ready control-plane 9s v1.37.1+k3s1\n", true},
        {"  zarv\tReady   control-plane,master   9s   v1.37.1+k3s1\r\n", true},
        {"zarv NotReady control-plane 5s v1.37.1+k3s1\n", false},
        {"zarv Ready,SchedulingDisabled control-plane 9s v1.37.1+k3s1\n", false},
        {"zarv Readyish\n", false},
        {"zarv\n", false},
        {"", false},
        {"The connection to the server 127.0.0.1:6443 was refused\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(node_image::node_ready(c.output), c.ready) << c.output;
}

// A non-zero first argument outweighs the text: `server: x` does not count with a 1.
TEST(NodeImage, TheKubeconfigCountsOnceItHasAServerLine) {
    EXPECT_TRUE(node_image::kubeconfig_written(0, "clusters:\n- cluster:\n    server: https://127.0.0.1:6443\n"));
    EXPECT_FALSE(node_image::kubeconfig_written(1, "server: x\n"));
    EXPECT_FALSE(node_image::kubeconfig_written(0, ""));
    EXPECT_EQ(node_image::reference(), "rancher/k3s:v1.37.1-k3s1");
    // KILL cannot be caught, so a stuck kubectl ends after 20 seconds.
    EXPECT_EQ(node_image::limited(20, {"kubectl", "get", "nodes"}),
              (std::vector<std::string>{"timeout", "-s", "KILL", "20", "kubectl", "get", "nodes"}));
}

}  // namespace
