// The page's picture of the cluster's pods and services: compact summaries made from kubectl's JSON.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace zarv::ui::k8s_items {

// One pod item's summary: names, the status text kubectl would print, readiness, restarts, its
// containers paired with their statuses, and its image's logo. A member of the wrong type counts
// as absent, so every item gives a summary.
nlohmann::json pod(const nlohmann::json& item);
// One service item's summary: type, addresses, ports, load-balancer ingress, selector.
nlohmann::json service(const nlohmann::json& item);
// "Terminating" for an item that is being deleted, else `status` unchanged.
std::string deleting(const nlohmann::json& item, std::string status);
// The list's pods and services, in kubectl's order; other kinds are left out.
std::pair<nlohmann::json, nlohmann::json> summarize(const nlohmann::json& list);

}  // namespace zarv::ui::k8s_items
