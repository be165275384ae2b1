/*
 * Keeps the cluster's node map, hands out node IDs, converts the map to and from its record, and
 * reads and writes the JSON definition file. Both record directions refuse two IDs whose addresses
 * are Equal. WriteCluster encodes through MarshalPB, so an invalid state is refused before any
 * file is touched, then writes a temporary file with TempFile and renames it over the target;
 * ReadCluster parses the JSON and decodes through UnmarshalPB.
 */
#include "kms/cluster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "base/path_error.h"
#include "cluster.pb.h"
#include "kms/crash_point.h"

namespace kyrix::kms {

namespace {

Error duplicateAddr(int id, int other, const Addr& addr) {
  return Errorf("kms: invalid cluster state: IDs '{}' and '{}' refer to the same address '{}'", id,
                other, addr.String());
}

// Closes fd on every path; the temporary file is removed unless the rename happened.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  // After a successful rename the temporary name no longer refers to this file, so only a created
  // and unrenamed file is unlinked.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !renamed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Error Create() {
    // O_EXCL makes a leftover temporary file fail the call instead of being reused or truncated.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_SYNC | O_CLOEXEC, 0640);
    if (fd_ < 0) return MakePathError("open", path_, errno);
    created_ = true;
    return {};
  }
  Error Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return MakePathError("write", path_, errno);
      }
      if (n == 0) return Errorf("write {}: short write", path_);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Error SyncAndClose() {
    if (::fsync(fd_) != 0) return MakePathError("sync", path_, errno);
    int fd = fd_;
    // fd_ is cleared before close so the destructor never closes the descriptor a second time,
    // even when close fails.
    fd_ = -1;
    if (::close(fd) != 0) return MakePathError("close", path_, errno);
    return {};
  }
  Error RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return MakePathError("rename", path_ + " " + target, errno);
    }
    renamed_ = true;
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool renamed_ = false;
};

// Makes the rename durable; a failure here cannot undo the already visible replacement, so it
// is not reported.
void syncDir(const std::string& file) {
  size_t slash = file.rfind('/');
  // Examples: "data/cluster.json" gives "data", "/cluster.json" gives "/", and "cluster.json"
  // gives ".".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::pair<int, bool> Cluster::Add(const Addr& addr) {
  if (auto id = Find(addr)) return {*id, false};
  int id = 0;
  // nodes_ is ordered, so the first gap in 0, 1, 2, ... is the smallest free ID.
  for (const auto& [used, _] : nodes_) {
    // Example: IDs 0, 1, 3 give 2; an empty map gives 0.
    if (used != id) break;
    ++id;
  }
  nodes_.emplace(id, addr);
  return {id, true};
}

std::optional<int> Cluster::Find(const Addr& addr) const {
  for (const auto& [id, a] : nodes_) {
    if (a.Equal(addr)) return id;
  }
  return std::nullopt;
}

Error Cluster::MarshalPB(Proto& out) const {
  // Cleared first so the record holds only these nodes. Every pair is compared, so a duplicate is
  // reported with the lower ID named first.
  out.Clear();
  auto* nodes = out.mutable_nodes();
  for (const auto& [id, addr] : nodes_) {
    if (id < 0) return Errorf("kms: invalid cluster state: invalid node ID '{}'", id);
    for (const auto& [other, otherAddr] : nodes_) {
      if (other != id && otherAddr.Equal(addr)) return duplicateAddr(id, other, addr);
    }
    (*nodes)[static_cast<uint32_t>(id)] = addr.String();
  }
  return {};
}

Error Cluster::UnmarshalPB(const Proto& in) {
  // Decode in ID order so that a duplicate is always reported the same way.
  std::map<uint32_t, std::string> sorted(in.nodes().begin(), in.nodes().end());
  Map nodes;
  for (const auto& [id, text] : sorted) {
    // Map keys are int, so a record ID above INT_MAX cannot be held.
    if (id > static_cast<uint32_t>(INT_MAX)) {
      return Errorf("kms: invalid cluster state: invalid node ID '{}'", id);
    }
    auto addr = ParseAddr(text);
    if (!addr) return addr.error();
    // Each address is compared only with those already decoded, so a duplicate names the higher ID
    // first; nodes_ is assigned only after every node decoded, leaving *this unchanged on failure.
    for (const auto& [other, otherAddr] : nodes) {
      if (otherAddr.Equal(*addr)) return duplicateAddr(static_cast<int>(id), other, *addr);
    }
    nodes.emplace(static_cast<int>(id), std::move(*addr));
  }
  nodes_ = std::move(nodes);
  return {};
}

Result<Cluster> ReadCluster(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(MakePathError("open", file, errno));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return Fail(MakePathError("read", file, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  quexorg::kms::Cluster pb;
  auto status = google::protobuf::util::JsonStringToMessage(data, &pb);
  if (!status.ok()) {
    return Fail(
        Errorf("kms: invalid cluster definition '{}': {}", file, std::string(status.message())));
  }
  Cluster c;
  if (Error err = c.UnmarshalPB(pb)) return Fail(err);
  return c;
}

Error WriteCluster(const std::string& file, const Cluster& cluster) {
  quexorg::kms::Cluster pb;
  if (Error err = cluster.MarshalPB(pb)) return err;

  // The proto3 JSON form of the record, indented by four spaces, nodes in ID order.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // An empty cluster is written as "{}". The copy into std::map orders node keys numerically, so
  // "2" comes before "10".
  if (!pb.nodes().empty()) {
    std::map<uint32_t, std::string> sorted(pb.nodes().begin(), pb.nodes().end());
    auto& nodes = doc["nodes"] = nlohmann::ordered_json::object();
    for (const auto& [id, addr] : sorted) nodes[std::to_string(id)] = addr;
  }
  std::string data = doc.dump(4) + "\n";

  // The data is synced and the descriptor closed before the rename, so the file name never refers
  // to a partly written definition; when any step fails, TempFile removes the temporary file and
  // the old file stays.
  TempFile tmp(file + ".tmp");
  if (Error err = tmp.Create()) return err;
  if (Error err = tmp.Write(data)) return err;
  if (Error err = tmp.SyncAndClose()) return err;
  // Reached once the complete new definition is on disk under the temporary name and before it
  // replaces the file.
  CrashPoint(kCrashClusterFileWritten);
  if (Error err = tmp.RenameTo(file)) return err;
  syncDir(file);
  return {};
}

}  // namespace kyrix::kms
