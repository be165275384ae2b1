/*
 * Brings a node up from its data directory. Init prepares the directory, and LoadNode reads or
 * creates the cluster definition, opens the database, and runs initState inside one write
 * transaction. On first start initDatabase generates the root key, writes the encrypted cluster
 * information, and stores the root key sealed by the HSM. On every start the stored bytes are then
 * unsealed, and the root key decrypts the cluster ID and reads the last commit. The file also
 * implements the arrival-order writer queue behind State's exclusive lock, the process-wide
 * generation counter, and the random UUID used as the cluster ID.
 */
#include "kms/state.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/path_error.h"
#include "db.pb.h"
#include "db/db.h"
#include "db/records.h"
#include "sys/build_info.h"

namespace kyrix::kms {

namespace {

namespace pb = ::quexorg::kms;

void debug(const DebugLog& log, std::string_view msg) {
  if (log) log(msg);
}

// Adds a '/' only when dir is non-empty and does not already end in one: ("data", "kms.db") gives
// "data/kms.db", ("/", "a") gives "/a", and ("", "x") gives "x".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Creates dir with mode 0755, and its missing parents when it has any.
Error makeDir(const std::string& dir) {
  // Tries the whole path first; only ENOENT, a missing parent, leads to creating the path
  // component by component.
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return MakePathError("mkdir", dir, errno);
  std::string partial;
  std::filesystem::path p(dir);
  for (const auto& part : p) {
    // Builds the path up one component at a time. For "/a/b" the components are "/", "a" and "b",
    // giving "/", "/a" and "/a/b"; for "x/y" they give "x" and "x/y".
    partial = partial.empty() ? part.string() : joinPath(partial, part.string());
    // The root cannot be created, and a trailing slash yields an empty last component; both are
    // skipped.
    if (partial == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return MakePathError("mkdir", partial, errno);
    }
  }
  return {};
}

// Whether path exists; errors other than "does not exist" are returned.
Result<bool> exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only a missing path counts as false; any other stat failure, such as EACCES, is returned as a
  // path error.
  if (errno == ENOENT) return false;
  return Fail(MakePathError("stat", path, errno));
}

Error writeSingleNode(const std::string& file, const Addr& addr) {
  Cluster c;
  // A cluster whose only member is addr, under ID 0.
  c.Set(0, addr);
  return WriteCluster(file, c);
}

// Seals the encoded root key with hsm and files it under the HSM's name.
Result<std::string> sealRootKey(const Context& ctx, HSM& hsm, const crypto::SecretKey& rootKey) {
  auto plain = db::Encode(rootKey);
  if (!plain) return Fail(plain.error());
  auto sealed = hsm.Seal(ctx, *plain);
  if (!sealed) return Fail(sealed.error());
  pb::SealedRootKey rec;
  (*rec.mutable_keys())[hsm.Name()] = std::string(sealed->begin(), sealed->end());
  std::string out;
  if (!rec.SerializeToString(&out))
    return Fail(Error::New("proto: failed to encode SealedRootKey"));
  return out;
}

Result<crypto::SecretKey> unsealRootKey(const Context& ctx, HSM& hsm, std::string_view stored) {
  pb::SealedRootKey rec;
  if (Error err = db::ParsePB(bytesOf(stored), rec)) {
    return Fail(
        Wrapf(err, "kms: database record of the sealed root key is damaged: {}", err.Message()));
  }
  SealedRootKey sealed;
  // Copies every entry out of the record so the lookup below goes by the HSM's name alone. Bytes
  // sealed by an HSM of another name are not found here.
  for (const auto& [name, bytes] : rec.keys()) {
    sealed.Set(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  std::string name = hsm.Name();
  auto entry = sealed.Get(name);
  if (!entry) return Fail(Errorf("kms: failed to unseal: no root key for HSM '{}'", name));
  auto plain = hsm.Unseal(ctx, *entry);
  if (!plain) return Fail(plain.error());
  auto key = db::Decode<crypto::SecretKey>(*plain);
  // The unsealed encoding is key material: it is cleansed after decoding, whether or not decoding
  // succeeded.
  OPENSSL_cleanse(plain->data(), plain->size());
  return key;
}

// First start: a new root key, the cluster information and the sealed root key. Returns the
// bytes stored under "root".
Result<std::string> initDatabase(const Context& ctx, const store::Bucket& cluster, HSM& hsm,
                                 const DebugLog& log) {
  auto info = cluster.Get(db::kInfoKey);
  if (!info) return Fail(info.error());
  // Info present without a root key fails, rather than writing a new root key and new info over
  // the old ones.
  if (*info) {
    return Fail(
        Error::New("kms: failed to init DB: database contains init information but no root key"));
  }

  debug(log, "Generating root encryption key ...");
  auto rootKey = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256);
  if (!rootKey) {
    return Fail(Wrapf(rootKey.error(), "failed to generate root encryption key: {}",
                      rootKey.error().Message()));
  }
  debug(log, "Generated root encryption key successfully");

  debug(log, "Creating cluster information ...");
  auto build = sys::ReadBinaryInfo();
  if (!build) return Fail(build.error());
  auto id = uuid();
  if (!id) {
    return Fail(Wrapf(id.error(), "failed to generate cluster ID: {}", id.error().Message()));
  }

  debug(log, fmt::format("Writing cluster information version={} (commit={}) id={} ...",
                         build->Version, build->CommitID, *id));
  db::Info rec{.ID = *id,
               .Version = build->Version,
               .CommitID = build->CommitID,
               .InitAt = std::chrono::system_clock::now()};
  auto infoPB = db::ToPB(rec);
  if (!infoPB) return Fail(infoPB.error());
  // The info is encrypted with the new root key, with the bucket and key names passed alongside;
  // loadClusterID decrypts it with "bucket/key" as associated data.
  if (Error err = db::WriteRecord(cluster, db::kInfoKey, *infoPB, *rootKey,
                                  {db::kClusterBucket, db::kInfoKey})) {
    return Fail(err);
  }
  debug(log, "Stored cluster information successfully");

  debug(log, fmt::format("Sealing root encryption key using HSM {} ...", hsm.Name()));
  // The sealed bytes are both stored and returned, so initState unseals them in the same
  // transaction and a seal that cannot be reopened fails the first start.
  auto sealed = sealRootKey(ctx, hsm, *rootKey);
  if (!sealed) return Fail(sealed.error());
  if (Error err = cluster.Put(db::kRootKey, *sealed)) return Fail(err);
  debug(log, "Stored sealed root encryption key in database");
  return std::move(*sealed);
}

Result<std::string> loadClusterID(const store::Bucket& cluster, const crypto::SecretKey& rootKey) {
  auto stored = cluster.Get(db::kInfoKey);
  if (!stored) return Fail(stored.error());
  if (!*stored) {
    return Fail(Error::New("kms: failed to init DB: database contains no init information"));
  }
  // Decryption works in place, and store memory must never be written.
  std::string_view value = **stored;
  std::vector<uint8_t> buf(value.begin(), value.end());
  // The associated data must match what the info was written with, or decryption fails.
  std::string ad = fmt::format("{}/{}", db::kClusterBucket, db::kInfoKey);
  auto plain = rootKey.Decrypt(std::move(buf), bytesOf(ad));
  if (!plain) {
    return Fail(Wrapf(plain.error(), "kms: failed to decrypt database init information: {}",
                      plain.error().Message()));
  }
  auto info = db::Decode<db::Info>(*plain);
  if (!info) return Fail(info.error());
  return std::move(info->ID);
}

Result<Commit> loadCommit(const store::Bucket& cluster, const crypto::SecretKey& rootKey,
                          const DebugLog& log) {
  pb::Commit rec;
  auto found =
      db::ReadRecord(cluster, db::kCommitKey, rootKey, {db::kClusterBucket, db::kCommitKey}, rec);
  if (!found) return Fail(found.error());
  Commit commit;
  // No commit record yields a default-constructed Commit, which is not an error.
  if (!*found) return commit;
  if (Error err = commit.UnmarshalPB(rec)) return Fail(err);
  // The record's command bytes are wiped once commit has been built from them.
  if (!rec.cmd().empty()) OPENSSL_cleanse(rec.mutable_cmd()->data(), rec.cmd().size());
  debug(log, fmt::format("Loaded commit={} type={}", commit.Num, ToString(commit.Type)));
  return commit;
}

}  // namespace

Result<std::string> stateToString(uint32_t role) {
  // Only 0, 1 and 2 have names; 3, for example, fails with the invalid-state error.
  switch (role) {
    case static_cast<uint32_t>(NodeRole::Follower):
      return "Follower";
    case static_cast<uint32_t>(NodeRole::Candidate):
      return "Candidate";
    case static_cast<uint32_t>(NodeRole::Leader):
      return "Leader";
  }
  return Fail(Errorf(
      "kms: invalid server state '{}': server is not a leader, follower nor candidate", role));
}

void WriterQueue::Enter() {
  std::unique_lock lock(mu_);
  // Fast path: when no writer is inside, the caller enters without queueing and reports no
  // contention.
  if (!busy_) {
    busy_ = true;
    return;
  }
  // The waiter lives in this stack frame and is linked at the tail. Leave unlinks it before
  // setting admitted, so the list never points at a frame that has returned.
  waiter self;
  if (tail_) {
    tail_->next = &self;
  } else {
    head_ = &self;
  }
  tail_ = &self;
  ++queued_;
  // The wait is the writer's contention: reported like a wait for the lock itself.
  ContentionSink sink = internal::gContentionSink.load(std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  // The predicate guards against spurious wakeups. On return busy_ is still set, because Leave
  // handed it over without clearing it.
  self.cv.wait(lock, [&] { return self.admitted; });
  if (sink) {
    sink(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
             .count());
  }
}

bool WriterQueue::TryEnter() {
  std::lock_guard lock(mu_);
  // busy_ stays set while any writer is queued, so this fails both when a writer is inside and
  // when writers are waiting.
  if (busy_) return false;
  busy_ = true;
  return true;
}

void WriterQueue::Leave() {
  std::lock_guard lock(mu_);
  waiter* next = head_;
  // Only with nobody queued does the queue become idle.
  if (!next) {
    busy_ = false;
    return;
  }
  // Handed over directly (busy_ stays set), so no later arrival can slip in between. The
  // waiter cannot leave its frame before it sees admitted, which needs mu_.
  head_ = next->next;
  // Resets the tail when the last waiter leaves, so the next Enter starts a new list at head_.
  if (!head_) tail_ = nullptr;
  --queued_;
  next->admitted = true;
  next->cv.notify_one();
}

size_t WriterQueue::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

std::string State::ClusterFile() const { return joinPath(Path, kClusterFile); }

uint64_t State::nextGeneration() {
  // A single counter shared by every State of the process, so no two States or releases get the
  // same value; relaxed order suffices because only uniqueness matters.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void State::RaiseSignal(Signal s) const {
  // Without a queue the signal is dropped; TrySend's result is ignored, so a signal raised while
  // another is pending is lost.
  if (Signals) Signals->TrySend(s);
}

Error Init(const std::string& dir, std::string_view host, std::string_view port) {
  if (Error err = makeDir(dir)) return err;

  const std::string clusterFile = joinPath(dir, kClusterFile);
  auto haveCluster = exists(clusterFile);
  if (!haveCluster) return haveCluster.error();
  // An existing cluster file is kept as it is, even if it lists other addresses.
  if (!*haveCluster) {
    if (Error err = writeSingleNode(clusterFile, Addr(std::string(host), std::string(port)))) {
      return err;
    }
  }

  const std::string dbFile = joinPath(dir, kDBFile);
  auto haveDB = exists(dbFile);
  if (!haveDB) return haveDB.error();
  // An existing database file, even an empty one, is left alone; LoadNode rejects an empty one.
  if (*haveDB) return {};
  // Opening creates and formats the file; closing it again leaves a formatted database behind. The
  // Close error is the result.
  auto db = OpenDB(dbFile);
  if (!db) return db.error();
  return (*db)->Close();
}

Result<ClusterMembership> initCluster(const std::string& file, std::string_view host,
                                      std::string_view port, const DebugLog& log) {
  debug(log, fmt::format("Initializing cluster definition {} ...", file));
  const Addr self{std::string(host), std::string(port)};

  auto cluster = ReadCluster(file);
  // Only a missing file leads to writing a one-node definition; any other read error is returned
  // below.
  if (!cluster && IsNotExist(cluster.error())) {
    if (Error err = writeSingleNode(file, self)) return Fail(err);
    cluster = ReadCluster(file);
  }
  if (!cluster) return Fail(cluster.error());

  auto id = cluster->Find(self);
  // Only a one-member cluster is rewritten. If cluster.json lists a single node under an old host
  // and this node now runs under a new one, the file becomes ID 0 at the new host. A larger
  // cluster must already list this address.
  if (!id && cluster->size() == 1) {
    // A one-node cluster whose node is not us: this node's address has changed.
    if (Error err = writeSingleNode(file, self)) return Fail(err);
    cluster = ReadCluster(file);
    if (!cluster) return Fail(cluster.error());
    id = cluster->Find(self);
  }
  if (!id) return Fail(Errorf("kms: addr '{}' is not part of the cluster", self.String()));

  debug(log, fmt::format("Initialized cluster definition: id={} address={}", *id, self.String()));
  return ClusterMembership{.Cluster = std::move(*cluster), .ID = *id};
}

Result<std::unique_ptr<store::DB>> OpenDB(const std::string& path) {
  store::Options opts;
  opts.lock_timeout = std::chrono::seconds(3);
  return store::DB::Open(path, kFileMode, opts);
}

Result<LoadedState> initState(const Context& ctx, store::DB& database, HSM& hsm,
                              const DebugLog& log) {
  LoadedState out;
  // Any error returned by the callback ends the transaction unapplied. out is filled only after
  // every step has succeeded, so a failure returns no partial state.
  Error err = database.Update([&](store::Tx& tx) -> Error {
    auto cluster = tx.CreateBucketIfNotExists(db::kClusterBucket);
    if (!cluster) return cluster.error();
    auto stored = cluster->Get(db::kRootKey);
    if (!stored) return stored.error();

    // Copied out: the store's memory is valid only until the next change in this transaction.
    std::string root;
    if (*stored) {
      root.assign(**stored);
    } else {
      // First start: nothing is stored under the root key, so it is generated and the bytes just
      // stored are used.
      auto sealed = initDatabase(ctx, *cluster, hsm, log);
      if (!sealed) return sealed.error();
      root = std::move(*sealed);
    }

    debug(log, fmt::format("Unsealing root encryption key using HSM {} ...", hsm.Name()));
    auto rootKey = unsealRootKey(ctx, hsm, root);
    if (!rootKey) return rootKey.error();
    debug(log, "Unsealed root encryption key successfully");

    debug(log, "Loading cluster information from database ...");
    auto id = loadClusterID(*cluster, *rootKey);
    if (!id) return id.error();
    debug(log, "Loaded cluster information successfully");

    debug(log, "Loading latest commit entry from database ...");
    auto commit = loadCommit(*cluster, *rootKey, log);
    if (!commit) return commit.error();

    out.RootKey = *rootKey;
    out.ClusterID = std::move(*id);
    out.Commit = std::move(*commit);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<LoadedNode> LoadNode(const Context& ctx, const std::string& dir, const kms::Addr& addr,
                            HSM& hsm, const DebugLog& log) {
  auto membership = initCluster(joinPath(dir, kClusterFile), addr.Host(), addr.Port(), log);
  if (!membership) return Fail(membership.error());

  const std::string dbFile = joinPath(dir, kDBFile);
  debug(log, fmt::format("Opening database file {} ...", dbFile));
  // Init always leaves a formatted database behind, so an empty file is one that lost its
  // contents; opening it would quietly start a new, empty node in its place.
  struct stat st {};
  // Only an existing regular file of size zero is rejected. A missing file passes the check, and
  // OpenDB creates it.
  if (::stat(dbFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    return Fail(
        Errorf("kms: database file '{}' is empty: truncated, or never initialized", dbFile));
  }
  auto database = OpenDB(dbFile);
  if (!database) return Fail(database.error());
  debug(log, "Successfully opened database file");

  // A "cluster.json.tmp" left by a process that died between writing it and renaming it would
  // refuse every later change of the definition (it is created exclusively). The old
  // "cluster.json" is intact then, and holding the database now, this is the only process of
  // the directory: the leftover can go.
  const std::string staleTmp = joinPath(dir, kClusterFile) + ".tmp";
  // A failing unlink, usually because no leftover exists, is ignored.
  if (::unlink(staleTmp.c_str()) == 0) {
    debug(log, fmt::format("Removed {} left by an interrupted update", staleTmp));
  }

  debug(log, "Initializing server state from database ...");
  auto state = initState(ctx, **database, hsm, log);
  if (!state) {
    (void)(*database)->Close();
    return Fail(state.error());
  }
  debug(log, "Initialized server state successfully");

  return LoadedNode{.Cluster = std::move(membership->Cluster),
                    .ID = membership->ID,
                    .DB = std::move(*database),
                    .RootKey = std::move(state->RootKey),
                    .Commit = std::move(state->Commit),
                    .ClusterID = std::move(state->ClusterID)};
}

Result<std::string> uuid(const crypto::RandomSource& rand) {
  std::array<uint8_t, 16> b{};
  if (Error err = crypto::ReadRandom(b, rand)) return Fail(err);
  // Keeps the low nibble of byte 6 and sets the high nibble to 4: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Sets the top two bits of byte 8 to 10: 0xFF becomes 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0f];
  }
  return s;
}

}  // namespace kyrix::kms
