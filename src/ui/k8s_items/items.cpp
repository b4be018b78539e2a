/*
 * Turns kubectl's JSON list into small rows for the page. summarize sorts the items by kind and
 * builds a row for each pod or service; a pod's row pairs its spec's containers with their
 * statuses by name. Lookups go through one helper that answers a shared null instead of throwing,
 * so a missing member falls through to a default or reaches the page as null.
 */
#include "ui/k8s_items/items.hpp"

#include <map>

#include "ui/brand.hpp"

namespace zarv::ui::k8s_items {

using nlohmann::json;

namespace {

// The member at a path of object keys, or null when any step is missing or not an object.
const json& at(const json& v, std::initializer_list<const char*> path) {
    // Static because the result is a reference that must stay valid after the call. Any other
    // result points into v, so v has to outlive it.
    static const json NONE;
    const json* cur = &v;
    for (const char* k : path) {
        if (!cur->is_object()) return NONE;
        auto it = cur->find(k);
        if (it == cur->end()) return NONE;
        cur = &*it;
    }
    return *cur;
}

std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
const json& array_or_empty(const json& v) {
    static const json EMPTY = json::array();
    return v.is_array() ? v : EMPTY;
}
// nlohmann stores parsed non-negative integers as unsigned; the second test covers signed values
// set in code. A float such as 1.0 fails both.
bool non_negative_int(const json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
std::string num_text(const json& v) { return v.is_null() ? "null" : v.dump(); }

// The status column's text, as kubectl's printer works it out.
std::string status_text(const json& item) {
    const json& st = at(item, {"status"});
    std::string out = at(st, {"reason"}).is_string() ? text(at(st, {"reason"}))
                      : at(st, {"phase"}).is_string() ? text(at(st, {"phase"}))
                                                      : "Unknown";
    const json& inits = array_or_empty(at(st, {"initContainerStatuses"}));
    // The first init container that hasn't ended with exit code 0 decides the whole text, and the
    // app containers are then not looked at. If the second of three is waiting with
    // PodInitializing, i is 1 and the text is "Init:1/3".
    for (std::size_t i = 0; i < inits.size(); ++i) {
        const json& e = inits[i];
        const json& code = at(e, {"state", "terminated", "exitCode"});
        if (code.is_number() && code == 0) continue;
        const json& term = at(e, {"state", "terminated"});
        const json& wreason = at(e, {"state", "waiting", "reason"});
        if (term.is_object() && at(term, {"reason"}).is_string()) out = "Init:" + text(at(term, {"reason"}));
        else if (term.is_object()) out = "Init:ExitCode:" + num_text(at(term, {"exitCode"}));
        else if (wreason.is_string() && text(wreason) != "PodInitializing") out = "Init:" + text(wreason);
        else out = "Init:" + std::to_string(i) + "/" + std::to_string(array_or_empty(at(item, {"spec", "initContainers"})).size());
        return deleting(item, out);
    }
    bool running = false;
    const json& cs = array_or_empty(at(st, {"containerStatuses"}));
    // Walking backwards gives the first container in the list the last word, as each one with
    // something to report overwrites out.
    for (auto it = cs.rbegin(); it != cs.rend(); ++it) {
        const json& e = *it;
        const json& w = at(e, {"state", "waiting", "reason"});
        const json& term = at(e, {"state", "terminated"});
        if (w.is_string()) out = text(w);
        else if (at(term, {"reason"}).is_string()) out = text(at(term, {"reason"}));
        else if (term.is_object()) out = "ExitCode:" + num_text(at(term, {"exitCode"}));
        else if (at(e, {"state", "running"}).is_object() && at(e, {"ready"}).is_boolean())
            running = at(e, {"ready"}).get<bool>();
    }
    // A finished container doesn't make the pod look finished while another serves. With a first
    // container terminated as Completed and a second running and ready, the walk sets running from
    // the second, then out to "Completed" from the first, and the result here is "Running".
    if (out == "Completed" && running) out = "Running";
    return deleting(item, out);
}

json container_row(const json& spec, const json& statuses) {
    std::string name = text(at(spec, {"name"}));
    const json* st = nullptr;
    for (const auto& s : statuses)
        if (at(s, {"name"}).is_string() && text(at(s, {"name"})) == name) {
            st = &s;
            break;
        }
    static const json NONE;
    // A container that has no status yet reads as null throughout, which gives state "waiting",
    // not ready and 0 restarts.
    const json& s = st ? *st : NONE;
    std::string state = "waiting", reason, since;
    const json& states = at(s, {"state"});
    if (states.is_object() && !states.empty()) {
        // The members in the byte order of their names, as an ordered map keeps them.
        std::map<std::string, const json*> sorted;
        for (auto it = states.begin(); it != states.end(); ++it) sorted.emplace(it.key(), &it.value());
        const auto& [first, val] = *sorted.begin();
        state = first;
        reason = text(at(*val, {"reason"}));
        // The start time is preferred, also for a terminated container; the finish time is used
        // when no start is recorded.
        since = at(*val, {"startedAt"}).is_string() ? text(at(*val, {"startedAt"})) : text(at(*val, {"finishedAt"}));
    }
    const json& restarts = at(s, {"restartCount"});
    return json{{"name", name},
                {"image", at(spec, {"image"})},
                {"ready", at(s, {"ready"}).is_boolean() && at(s, {"ready"}).get<bool>()},
                {"restarts", non_negative_int(restarts) ? restarts : json(0)},
                {"state", state},
                {"reason", reason},
                {"since", since},
                {"exit", at(s, {"state", "terminated", "exitCode"})},
                {"message", at(s, {"state", "waiting", "message"})},
                {"ports", at(spec, {"ports"})}};
}

}  // namespace

// A deletion timestamp outranks whatever the containers report: the pod may still be running while
// it shuts down.
std::string deleting(const json& item, std::string status) {
    return at(item, {"metadata", "deletionTimestamp"}).is_string() ? std::string("Terminating") : std::move(status);
}

json pod(const json& item) {
    const json& specs = array_or_empty(at(item, {"spec", "containers"}));
    const json& statuses = array_or_empty(at(item, {"status", "containerStatuses"}));
    // Ready containers are counted from the statuses but the total comes from the spec, so a pod
    // with two containers and no statuses yet shows "0/2", not "0/0".
    std::size_t ready = 0;
    std::uint64_t restarts = 0;
    for (const auto& s : statuses) {
        // Comparing with true makes null or another type count as not ready, where get<bool> would
        // throw.
        if (at(s, {"ready"}) == true) ++ready;
        const json& r = at(s, {"restartCount"});
        if (non_negative_int(r)) restarts += r.get<std::uint64_t>();
    }
    json containers = json::array();
    for (const auto& c : specs) containers.push_back(container_row(c, statuses));
    const json& owners = at(item, {"metadata", "ownerReferences"});
    // Just the first owner's kind is kept; a pod without owners gives null.
    json owner = owners.is_array() && !owners.empty() ? at(owners[0], {"kind"}) : json();
    std::string image = specs.empty() ? std::string() : text(at(specs[0], {"image"}));
    json icon;
    if (auto b = brand(image)) icon = json::array({b->colour, b->path});
    return json{{"ns", at(item, {"metadata", "namespace"})},
                {"name", at(item, {"metadata", "name"})},
                {"uid", at(item, {"metadata", "uid"})},
                {"status", status_text(item)},
                {"phase", at(item, {"status", "phase"})},
                {"ready", std::to_string(ready) + "/" + std::to_string(specs.size())},
                {"allReady", !specs.empty() && ready == specs.size()},
                {"restarts", restarts},
                {"created", at(item, {"metadata", "creationTimestamp"})},
                {"ip", at(item, {"status", "podIP"})},
                {"node", at(item, {"spec", "nodeName"})},
                {"owner", owner},
                {"labels", at(item, {"metadata", "labels"})},
                {"containers", containers},
                {"icon", icon}};
}

json service(const json& item) {
    json ingress = json::array();
    // An entry gives its ip, or its hostname when it has no ip, since some load balancers publish
    // just a name. One with neither is left out.
    for (const auto& e : array_or_empty(at(item, {"status", "loadBalancer", "ingress"}))) {
        if (at(e, {"ip"}).is_string()) ingress.push_back(at(e, {"ip"}));
        else if (at(e, {"hostname"}).is_string()) ingress.push_back(at(e, {"hostname"}));
    }
    return json{{"ns", at(item, {"metadata", "namespace"})},   {"name", at(item, {"metadata", "name"})},
                {"type", at(item, {"spec", "type"})},          {"clusterIP", at(item, {"spec", "clusterIP"})},
                {"ports", at(item, {"spec", "ports"})},        {"ingress", ingress},
                {"selector", at(item, {"spec", "selector"})},  {"created", at(item, {"metadata", "creationTimestamp"})}};
}

std::pair<json, json> summarize(const json& list) {
    json pods = json::array(), services = json::array();
    for (const auto& it : array_or_empty(at(list, {"items"}))) {
        // A missing kind is null, which equals neither name, so such an item is skipped.
        const json& kind = at(it, {"kind"});
        if (kind == "Pod") pods.push_back(pod(it));
        else if (kind == "Service") services.push_back(service(it));
    }
    return {std::move(pods), std::move(services)};
}

}  // namespace zarv::ui::k8s_items
