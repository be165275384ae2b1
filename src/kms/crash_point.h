// Crash points: the moments where a node's durable state is most fragile (a commit written but
// not yet replicated or answered, a cluster definition half replaced, a database copy half
// sent or received). The fault tests make a node die at one of them, as from a power cut, to
// show that what was durable by then is enough for the cluster to recover.
//
// The points exist only in builds configured with KYRIX_CRASH_POINTS (the default developer
// build; release packages turn it off, and there CrashPoint compiles to nothing). Even there a
// point does nothing unless the environment variable KYRIX_CRASH_POINT names it when the
// process starts: "NAME" dies at the first pass, "NAME:N" at the N-th. The process then kills
// itself with SIGKILL: no destructor, flush or handler runs.
#pragma once

#include <string_view>

namespace kyrix::kms {

// The points, by the moment they stand for.
inline constexpr std::string_view kCrashLeaderCommitted = "leader-committed";  // before replication
inline constexpr std::string_view kCrashJoinCommitted =
    "join-committed";  // a join, before its replication
inline constexpr std::string_view kCrashFollowerCommitted =
    "follower-committed";  // before the answer
inline constexpr std::string_view kCrashClusterFileWritten =
    "cluster-file-written";  // between "cluster.json.tmp" and its rename
inline constexpr std::string_view kCrashCopySending = "copy-sending";  // midway through a copy
inline constexpr std::string_view kCrashRestoreReceiving =
    "restore-receiving";  // midway through an upload

#ifdef KYRIX_CRASH_POINTS
// Dies here when this point is the armed one and its pass count is reached. Thread-safe.
void CrashPoint(std::string_view name);
#else
inline void CrashPoint(std::string_view) {}
#endif

}  // namespace kyrix::kms
