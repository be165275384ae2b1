// Helpers of the benchmark around the load itself: the secrets and configuration of local test
// servers, joining nodes into a cluster, and the durable-write ceiling of the machine.
//
// Blocking calls; thread-safe apart from writing to the same directory or file at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kyrix::load {

// Writes into dir (created 0700 when missing) what local benchmark servers need, each file
// readable by its owner only: "hsm.key" (a software HSM secret), "api.key" (the cluster key,
// which is also the administrator's API key), "private.key" and "public.crt" (a server
// certificate for localhost and 127.0.0.1, also the CA file clients trust) and "config.yml"
// (the server configuration naming them). Existing files are replaced.
Error InitDir(const std::string& dir);

// Adds each of hosts to the cluster of the node at via, one after the other, as the
// administrator whose API key is apiKey; caFile is the CA file of InitDir.
Error JoinNodes(const Context& ctx, const std::string& via, const std::vector<std::string>& hosts,
                const std::string& apiKey, const std::string& caFile);

struct FsyncReport {
  uint64_t Writes = 0;
  double Seconds = 0;
  double PerSec() const { return Seconds > 0 ? Writes / Seconds : 0; }
};

// The ceiling of durable writes: for `duration`, overwrites one block of `size` bytes of a
// fresh file at path and fdatasyncs it, one write at a time. The file is removed afterwards.
Result<FsyncReport> FsyncLoop(const std::string& path, std::chrono::nanoseconds duration,
                              size_t size = 4096);

}  // namespace kyrix::load
