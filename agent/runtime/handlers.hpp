// The runtime's answers to the host's messages: one function per message kind, called by the
// agent's dispatch. Each sends its own reply (or an Error in its place); a failure returned is
// the host link's, which ends the session.
#pragma once

#include "proto/proto.hpp"
#include "util/error.hpp"

namespace agent::runtime {

namespace proto = zarv_proto;

// Grows the table of open files to room for many: called first, while the agent has only one
// thread.
void reserve_files();
// The services the host and the containers connect to: the copy service on port 1028 and the
// relays. None of them touches the data disk before the host's first request is answered.
void serve();
// Once the host has been greeted and the data disk is mounted: the folders, the link.
void start(int link_fd);
// Kills the containers and unmounts their roots before the guest powers off.
void shutdown();

// Runs and execs go on beside the main loop, each on a thread of its own, their replies in the
// order of the requests. A message that names a container or exec whose run or exec is under way
// waits for it first (`wait_for`); one whose effect may touch any container waits for all.
void wait_for(std::string_view id);
void wait_for_all();

util::Result<void> on(const proto::LayerQuery& m);
util::Result<void> on(const proto::LayerBegin& m);  // reads the layer's bytes from the link
util::Result<void> on(const proto::Run& m);
util::Result<void> on(const proto::Exec& m);
util::Result<void> on(const proto::Kill& m);
util::Result<void> on(const proto::Remove& m);
util::Result<void> on(const proto::Input& m);
util::Result<void> on(const proto::CloseStdin& m);
util::Result<void> on(const proto::Resize& m);
util::Result<void> on(const proto::Retain& m);
util::Result<void> on(const proto::RetainLayers& m);
util::Result<void> on(const proto::Freeze& m);
util::Result<void> on(const proto::Update& m);
util::Result<void> on(const proto::StatsQuery& m);
util::Result<void> on(const proto::TopQuery& m);
util::Result<void> on(const proto::ListenQuery& m);
util::Result<void> on(const proto::NetAttach& m);
util::Result<void> on(const proto::NetDetach& m);
util::Result<void> on(const proto::RemoveBridge& m);
util::Result<void> on(const proto::RemoveVolume& m);
util::Result<void> on(const proto::FsStatRequest& m);
util::Result<void> on(const proto::FsListRequest& m);
util::Result<void> on(const proto::FsRead& m);
util::Result<void> on(const proto::Publish& m);
util::Result<void> on(const proto::Unpublish& m);
util::Result<void> on(const proto::UplinkQuery& m);
util::Result<void> on(const proto::Route& m);

}  // namespace agent::runtime
