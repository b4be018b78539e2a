// Pulls under way (so the page can cancel one), removals of images, volumes and networks, and
// the escaping of names and ids that go into engine request paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/escape.hpp"
#include "util/error.hpp"

namespace zarv::ui {

struct Pulling {
    std::string name;  // the image's short reference
    std::uint64_t id = 0;
    int socket = -1;   // a duplicate of the pull's engine connection, owned by the record
    bool claimed = false;
    bool cancelled = false;
};

struct PullList {
    std::mutex mu;
    std::vector<Pulling> records;
};
PullList& PULLING();
// The next pull's number.
extern std::atomic<std::uint64_t> PULL_RUN;

// Records a pull of the image the text names; a text that is no image reference records nothing.
void asked_to_pull(std::string_view text);
// Marks every record of that short name cancelled and cuts its connection.
void cancel_pull(std::string_view name);
bool pull_cancelled(std::optional<std::uint64_t> id);
// For the pull thread: claims the oldest unclaimed record of the short name, giving its id.
std::optional<std::uint64_t> claim_pull(std::string_view short_name);
// Removes a record, closing its connection duplicate.
void drop_pull(std::uint64_t id);

// A container's name for messages: its engine name, else the first 12 characters of the id.
std::string container_name(std::string_view id);

// The engine thread's handlers.
void pull_cmd(std::string image);
void rmi_cmd(const std::string& image, const std::vector<std::string>& containers, bool& reached);
void rmvol_cmd(const std::string& name);
void rmnet_cmd(const std::string& id);

}  // namespace zarv::ui
