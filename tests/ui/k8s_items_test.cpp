// The Kubernetes page's native reading of kubectl's answers and of the page's texts, without a cluster.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/k8s/k8s.hpp"
#include "ui/k8s_items/items.hpp"

namespace zarv::ui {
namespace {

using nlohmann::json;

// Builds a pod as kubectl would list it. Name and namespace are written over whatever `meta`
// holds; without a `spec` the pod has one container, "a".
json pod_with(json status, json spec = json{{"containers", {{{"name", "a"}, {"image", "nginx"}}}}}, json meta = json::object()) {
    meta["name"] = "p";
    meta["namespace"] = "default";
    return json{{"kind", "Pod"}, {"metadata", meta}, {"spec", spec}, {"status", status}};
}

TEST(K8sItems, PodStatusIsWhatKubectlPrints) {
    const json two_init = {{"initContainers", {{{"name", "i1"}}, {{"name", "i2"}}}}, {"containers", {{{"name", "a"}}}}};
    const json two = {{"containers", {{{"name", "a"}}, {{"name", "b"}}}}};
    struct Case {
        const char* what;
        json item;
        const char* status;
    };
    // The init cases count against the spec: one of two finished gives "Init:1/2", and a failure
    // without a reason falls back to its exit code. Among the main containers the first one's
    // waiting reason wins over a running second, but "Completed" gives way to "Running" when
    // another still runs. A deletion timestamp outranks even an image error.
    const Case cases[] = {
        {"no status", pod_with(nullptr), "Unknown"},
        {"the phase", pod_with({{"phase", "Pending"}}), "Pending"},
        {"second init waiting to start",
         pod_with({{"phase", "Pending"},
                   {"initContainerStatuses",
                    {{{"state", {{"terminated", {{"exitCode", 0}}}}}}, {{"state", {{"waiting", {{"reason", "PodInitializing"}}}}}}}}},
                  two_init),
         "Init:1/2"},
        {"second init failed without a reason",
         pod_with({{"initContainerStatuses",
                    {{{"state", {{"terminated", {{"exitCode", 0}}}}}}, {{"state", {{"terminated", {{"exitCode", 1}}}}}}}}},
                  two_init),
         "Init:ExitCode:1"},
        {"earliest container decides",
         pod_with({{"phase", "Running"},
                   {"containerStatuses",
                    {{{"name", "a"}, {"ready", false}, {"state", {{"waiting", {{"reason", "CrashLoopBackOff"}}}}}},
                     {{"name", "b"}, {"ready", true}, {"state", {{"running", json::object()}}}}}}},
                  two),
         "CrashLoopBackOff"},
        {"completed beside a running one",
         pod_with({{"phase", "Running"},
                   {"containerStatuses",
                    {{{"name", "a"}, {"state", {{"terminated", {{"reason", "Completed"}, {"exitCode", 0}}}}}},
                     {{"name", "b"}, {"ready", true}, {"state", {{"running", json::object()}}}}}}},
                  two),
         "Running"},
        {"being deleted",
         pod_with({{"phase", "Running"}, {"containerStatuses", {{{"name", "a"}, {"state", {{"waiting", {{"reason", "ErrImagePull"}}}}}}}}},
                  json{{"containers", {{{"name", "a"}}}}}, json{{"deletionTimestamp", "2026-01-01T00:00:00Z"}}),
         "Terminating"},
    };
    for (const auto& c : cases) EXPECT_EQ(k8s_items::pod(c.item)["status"], c.status) << c.what;
}

TEST(K8sItems, WrongTypesCountAsAbsent) {
    // Each member is present but of a wrong type or range: a string for a boolean, a negative
    // count, a number for an object.
    json item = pod_with({{"containerStatuses", {{{"name", "a"}, {"ready", "yes"}, {"restartCount", -3}, {"state", 7}}}}});
    item["metadata"]["name"] = 5;
    json p = k8s_items::pod(item);
    EXPECT_EQ(p["name"], 5);  // copied as it is
    // The total comes from the one container in the spec; "yes" is not the boolean true, so none
    // is ready.
    EXPECT_EQ(p["ready"], "0/1");
    EXPECT_EQ(p["allReady"], false);
    EXPECT_EQ(p["restarts"], 0);
    // A state that cannot be read counts as waiting.
    EXPECT_EQ(p["containers"][0]["state"], "waiting");
    EXPECT_EQ(p["containers"][0]["ready"], false);

    json svc = k8s_items::service(json::parse(
        R"({"kind":"Service","status":{"loadBalancer":{"ingress":[{"ip":"1.2.3.4"},{"hostname":"h"},{}]}}})"));
    // Either an address or a host name is taken, and the entry with neither is left out. The two
    // strings in braces make a JSON array, not a key and its value.
    EXPECT_EQ(svc["ingress"], json({"1.2.3.4", "h"}));
    // Items are parted by kind and other kinds dropped. The service counts although it has nothing
    // but its kind.
    auto [pods, services] = k8s_items::summarize({{"items", {item, {{"kind", "ConfigMap"}}, {{"kind", "Service"}}}}});
    EXPECT_EQ(pods.size(), 1u);
    EXPECT_EQ(services.size(), 1u);
}

TEST(K8sPage, SetArgumentsFromThePagesValue) {
    using V = std::vector<std::string>;
    // The 5 among the names is skipped, and the rest are joined with a comma.
    EXPECT_EQ(k8s::set_args({{"lan", true}, {"tls_san", {"a", 5, "b"}}, {"port", 7000}}),
              (V{"set", "--lan", "on", "--tls-san", "a,b", "--port", "7000"}));
    // Without a value the command is still complete: --lan and --tls-san are always written in
    // these cases, and only --port is left out.
    EXPECT_EQ(k8s::set_args(nullptr), (V{"set", "--lan", "off", "--tls-san", ""}));
    EXPECT_EQ(k8s::set_args({{"port", 7000.5}}), (V{"set", "--lan", "off", "--tls-san", ""}));
    // A negative port is dropped like a fractional one, and the string "true" does not switch lan
    // on.
    EXPECT_EQ(k8s::set_args({{"port", -1}, {"lan", "true"}}), (V{"set", "--lan", "off", "--tls-san", ""}));
}

TEST(K8sPage, OnlyKubernetesNamesReachKubectl) {
    for (std::string_view ok : {"default", "web-5d8f7b9c4-crash", "a.b", "0x"}) EXPECT_TRUE(k8s::valid_name(ok)) << ok;
    // A leading dash matters most: kubectl would read "-f" as an option, not a name. The longest
    // name allowed is 253 characters, so 254 fails here and 253 passes below.
    for (std::string ng : {std::string(), std::string("Web"), std::string("-f"), std::string(".x"), std::string("a b"),
                           std::string("a;rm"), std::string("<b>"), std::string(254, 'a')})
        EXPECT_FALSE(k8s::valid_name(ng)) << ng;
    EXPECT_TRUE(k8s::valid_name(std::string(253, 'a')));
}

TEST(K8sPage, KubectlOutputsJsonAndErrors) {
    // The warning is 16 characters and a line break, so the JSON starts at offset 17.
    EXPECT_EQ(k8s::json_start("W0101 deprecated\n{\"items\":[]}\n"), 17u);
    EXPECT_EQ(k8s::json_start("{}"), 0u);
    // With no JSON in the output there is no offset at all, which differs from 0, where the JSON
    // starts at once.
    EXPECT_EQ(k8s::json_start("error: x"), std::nullopt);
    // Blank lines at the end are passed over; output with nothing but blanks gives the fallback
    // text.
    EXPECT_EQ(k8s::last_line("a\nThe connection was refused\n\n", "kubectl failed"), "The connection was refused");
    EXPECT_EQ(k8s::last_line(" \n ", "kubectl failed"), "kubectl failed");
}

}  // namespace
}  // namespace zarv::ui
