// The cluster definition: node ID to node address, and its file "cluster.json".
//
// A Cluster is a plain ordered map value. The node's current definition lives in the node
// State under its lock; changes are made on a Clone and then swapped in. WriteCluster replaces
// the file atomically (temporary file, fsync, rename) and must not run concurrently for the
// same file; callers hold the node state's exclusive lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "kms/addr.h"

namespace quexorg::kms {
class Cluster;
}

namespace kyrix::kms {

class Cluster {
 public:
  using Map = std::map<int, Addr>;

  Cluster() = default;
  explicit Cluster(Map nodes) : nodes_(std::move(nodes)) {}

  // Adds addr unless an Equal address is present. Returns the node's ID and whether it was
  // added. A new node gets the smallest non-negative ID not in use.
  std::pair<int, bool> Add(const Addr& addr);
  // An independent copy.
  Cluster Clone() const { return *this; }

  // The ID of the first node (in ID order) whose address is Equal to addr.
  std::optional<int> Find(const Addr& addr) const;

  const Map& Nodes() const noexcept { return nodes_; }
  size_t size() const noexcept { return nodes_.size(); }
  bool empty() const noexcept { return nodes_.empty(); }
  Map::const_iterator begin() const noexcept { return nodes_.begin(); }
  Map::const_iterator end() const noexcept { return nodes_.end(); }
  Map::const_iterator find(int id) const { return nodes_.find(id); }
  bool contains(int id) const { return nodes_.contains(id); }
  const Addr& at(int id) const { return nodes_.at(id); }
  // Sets the address of id, replacing any previous one (no duplicate check).
  void Set(int id, Addr addr) { nodes_[id] = std::move(addr); }
  // Removes id; returns whether it was present.
  bool Erase(int id) { return nodes_.erase(id) > 0; }

  // Record conversion; both directions refuse two IDs with Equal addresses.
  using Proto = quexorg::kms::Cluster;
  Error MarshalPB(Proto& out) const;
  Error UnmarshalPB(const Proto& in);

  // Exact comparison (same IDs, same host and port texts).
  bool operator==(const Cluster&) const = default;

 private:
  Map nodes_;
};

// Name of the cluster definition file in a data directory.
inline constexpr std::string_view kClusterFile = "cluster.json";

// Reads and decodes a cluster definition file (any proto3 JSON form of the record). A missing
// file gives an error for which IsNotExist (base/path_error.h) is true.
Result<Cluster> ReadCluster(const std::string& file);

// Writes the definition as indented JSON through file + ".tmp" (created exclusively, mode 0640,
// synchronous writes), fsync and rename. On failure the old file is untouched and a temporary
// file created by this call is removed; an existing (stale) temporary file fails the call with
// an EEXIST path error and is left alone.
Error WriteCluster(const std::string& file, const Cluster& cluster);

}  // namespace kyrix::kms
