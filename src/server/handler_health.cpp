/*
 * Serves the version, liveness, readiness and node-status endpoints from the shared serverState.
 * Version and status replies pass through replyMessage, which marshals a message into its protobuf
 * form and answers 200, or the marshalling error. Readiness answers 200 unless a write probe (a
 * query naming "write") reaches a node still checking its records, or a non-leader of a multi-node
 * cluster with no known leader. Node status is built by serverStatus under the state's shared lock
 * and is served only to the cluster identity.
 */
#include "server/handler_health.h"

#include <shared_mutex>

#include "base/status.h"
#include "log/record.h"
#include "messages/errors.h"
#include "server/state.h"
#include "sys/build_info.h"
#include "sys/mem.h"

namespace kyrix::server {

namespace {

log::RequestAttrs attrs(const api::Request& r) {
  return log::RequestAttrs{r.Method, r.Path, r.IP(), r.Identity};
}

template <class T>
void replyMessage(api::Request& r, const T& value) {
  typename T::Proto msg;
  if (Error err = value.MarshalPB(msg)) {
    r.Error(err);
    return;
  }
  r.ReplyMessage(status::OK, msg);
}

// Whether the query names key, with or without a value.
bool hasQueryKey(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // With no '=' the whole part is the key, so "write", "write=" and "write=1" all match, while
    // "writer=1" does not.
    if (part.substr(0, part.find('=')) == key) return true;
    if (amp == std::string_view::npos) break;
    // Skips the '&'; a trailing one leaves the query empty and ends the loop.
    query.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

std::shared_ptr<api::Handler> NewVersionHandler(serverState& s) {
  return api::HandlerFunc([&s](api::Request& r) {
    auto info = sys::ReadBinaryInfo();
    if (!info) {
      s.log.Log(log::Level::Error, info.error().Message(), attrs(r));
      r.Failf(status::InternalServerError, "failed to read server version");
      return;
    }
    messages::VersionResponse v;
    v.Version = info->Version;
    v.Commit = info->CommitID;
    v.Host = std::string(r.Header.Get("Host"));
    replyMessage(r, v);
  });
}

std::shared_ptr<api::Handler> NewLiveHandler() {
  return api::HandlerFunc([](api::Request& r) {
    r.Response->Headers().Set("Cache-Control", "no-cache");
    r.Reply(status::OK, std::string_view{});
  });
}

std::shared_ptr<api::Handler> NewReadyHandler(serverState& s) {
  return api::HandlerFunc([&s](api::Request& r) {
    r.Response->Headers().Set("Cache-Control", "no-cache");
    bool write = hasQueryKey(r.RawQuery, "write");
    // Changes wait for the start-up record check; a node still checking cannot accept one yet.
    if (write && s.checkingRecords.load()) {
      r.Reply(status::ServiceUnavailable, std::string_view{});
      return;
    }
    // A leader is always ready for writes, so the lock is taken only when this node is not the
    // leader.
    if (write && !s.state.IsLeader()) {
      std::shared_lock lock(s.state);
      // A negative LeaderID with more than one member means writes have no known leader; a
      // single-node cluster is answered 200.
      if (s.state.LeaderID < 0 && s.state.Cluster.size() > 1) {
        lock.unlock();
        r.Reply(status::ServiceUnavailable, std::string_view{});
        return;
      }
    }
    r.Reply(status::OK, std::string_view{});
  });
}

Result<messages::ServerStatusResponse> serverStatus(serverState& s) {
  auto info = sys::ReadBinaryInfo();
  if (!info) return Fail(Error::New("failed to read server version"));
  sys::MemStats mem = sys::ReadMemStats();
  messages::ServerStatusResponse st;
  // Held until return, so role, commit, members and leader come from one state; binary info and
  // memory stats are read before it.
  std::shared_lock lock(s.state);
  auto role = kms::stateToString(s.state.Role.load());
  // An unknown role turns into an error, which the status handler answers with 500.
  if (!role) return Fail(Error::New("server is not in follower, candidate nor leader state"));
  auto now = std::chrono::system_clock::now();
  st.Version = info->Version;
  st.Host = s.state.Addr.String();
  // Rounded to whole seconds, e.g. 89.6 s becomes 90 s.
  st.UpTime = std::chrono::round<std::chrono::seconds>(now - s.state.StartTime);
  st.Role = *role;
  st.Commit = s.state.Commit.Num;
  for (const auto& [id, addr] : s.state.Cluster) st.Nodes[id] = addr.String();
  st.ID = s.state.ID;
  st.LeaderID = s.state.LeaderID;
  st.LastHeartbeat = now - s.state.LastHeartbeat;
  st.HeartbeatInterval = s.heartbeatInterval;
  st.ElectionTimeout = s.electionTimeout;
  st.OS = sys::OS();
  st.CPUArch = sys::Arch();
  st.CPUs = sys::NumCPU();
  st.UsableCPUs = sys::UsableCPUs();
  st.HeapMemInUse = mem.HeapInUse;
  st.StackMemInUse = mem.StackInUse;
  return st;
}

std::shared_ptr<api::Handler> NewStatusHandler(serverState& s) {
  return api::HandlerFunc([&s](api::Request& r) {
    if (r.Identity != s.ClusterIdentity()) {
      r.Error(messages::ErrAccessDenied());
      return;
    }
    auto st = serverStatus(s);
    if (!st) {
      s.log.Log(log::Level::Error, st.error().Message(), attrs(r));
      r.Failf(status::InternalServerError, "failed to read node status");
      return;
    }
    replyMessage(r, *st);
  });
}

}  // namespace kyrix::server
