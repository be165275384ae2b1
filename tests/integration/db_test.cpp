// Database backup and restore against real server processes: the "/v1/db" endpoint, the client
// operations over it and the `kyrix backup` / `kyrix restore` commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "client/client.h"
#include "client/db.h"
#include "cmds/encoding.h"
#include "kms/addr.h"
#include "kms/cluster.h"
#include "kms/hsm.h"
#include "net/gzip.h"
#include "request.pb.h"
#include "response.pb.h"
#include "store/db.h"
#include "support/node.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

namespace fs = std::filesystem;
namespace pb = quexa::kms;

// Returns a view of the string's own bytes without copying, so the span is only usable while s is
// alive and unchanged.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads the whole file as raw bytes; no error is reported, so a file that cannot be opened simply
// gives no content.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces any earlier content of path, since the stream truncates on open.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Reader over a borrowed string: the viewed text must outlive the reader, and each Read hands out
// the next bytes until none are left, then returns 0. For example, "abc" read into a 2-byte buffer
// gives 2 bytes ("ab"), then 1 ("c"), then 0.
class stringReader final : public io::Reader {
 public:
  explicit stringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  // Shrinks from the front as bytes are read, so it always holds exactly what is still unread.
  std::string_view s_;
};

// Writer that appends every chunk to out in memory and never reports an error; tests read the
// collected bytes from out afterwards.
class stringWriter final : public io::Writer {
 public:
  Error Write(std::span<const uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string out;
};

// Decompresses a whole gzip body in memory by chaining a stringReader, the gzip reader and a
// stringWriter through io::Copy; a bad header or corrupt stream comes back as the failure instead
// of partial output.
Result<std::string> gunzip(const std::string& data) {
  stringReader src(data);
  auto gz = net::GzipReader::New(src);
  if (!gz) return Fail(gz.error());
  stringWriter out;
  auto n = io::Copy(out, **gz);
  if (!n) return Fail(n.error());
  return out.out;
}

// Whether the store opens data as an existing database file.
Error openAsDatabase(const std::string& dir, const std::string& data) {
  // The same fixed file name is reused on every call, which works because the file is removed
  // again before returning.
  const std::string path = dir + "/check.db";
  writeFile(path, data);
  store::Options opts;
  // With creation off, data that is not a database fails to open instead of being replaced by a
  // new empty database that would pass the check.
  opts.create = false;
  auto db = store::DB::Open(path, 0600, opts);
  // Removed before the result is inspected, so no check file is left behind whether opening
  // succeeded or not.
  fs::remove(path);
  if (!db) return db.error();
  // A database that opens but fails to close still counts as a failure.
  return (*db)->Close();
}

template <class M>
std::vector<uint8_t> frame(cmds::Command cmd, const M& msg) {
  std::vector<uint8_t> f;
  if (Error err = cmds::EncodePB(f, cmd, &msg)) ADD_FAILURE() << err;
  return f;
}

// Each test gets a fresh temporary directory, new cluster secrets, an admin client built from the
// cluster key, and a stranger key that no node is configured with.
class DBTransfer : public ::testing::Test {
 protected:
  // Appends extraConfig to the node's config file before starting it, so the node reads those
  // settings on start. On a start failure it records the error and returns nullptr, which callers
  // check with ASSERT_TRUE.
  std::unique_ptr<Node> startNode(const ClusterSecrets& s, const std::string& extraConfig = "") {
    auto n = std::make_unique<Node>(s, tmp.Path());
    if (!extraConfig.empty()) {
      std::ofstream(n->ConfigFile(), std::ios::app) << extraConfig;
    }
    if (Error err = n->Start()) {
      ADD_FAILURE() << err;
      return nullptr;
    }
    return n;
  }

  // Posts the frame through whatever client admin holds at call time; a test that reassigns admin
  // changes the identity of every later kms, seed, decrypt, putDB and commit call.
  Result<HTTPResult> kms(Node& n, const std::string& enclave, const std::vector<uint8_t>& f) {
    return PostKMS(*admin, n.Addr(), enclave, f);
  }

  // Creates an enclave with one key and returns the ciphertext of plaintext under it.
  std::string seed(Node& n, const std::string& enclave, const std::string& plaintext) {
    // An empty enclave name sends the enclave creation at cluster level, not to an existing
    // enclave.
    pb::CreateEnclaveRequest ce;
    ce.set_name(enclave);
    auto r = kms(n, "", frame(cmds::EnclaveCreate, ce));
    EXPECT_TRUE(r && r->Status == 200) << (r ? r->Body : r.error().Message());
    pb::CreateKeyRequest ck;
    ck.set_name("k");
    r = kms(n, enclave, frame(cmds::KeyCreate, ck));
    EXPECT_TRUE(r && r->Status == 200) << (r ? r->Body : r.error().Message());
    pb::EncryptRequest enc;
    enc.set_name("k");
    enc.set_plaintext(plaintext);
    r = kms(n, enclave, frame(cmds::KeyEncrypt, enc));
    pb::EncryptResponse out;
    // Decoding runs only after a 200 reply; on any failure the default message yields an empty
    // ciphertext and the test continues under EXPECT.
    EXPECT_TRUE(r && r->Status == 200 && cmds::DecodePB(bytes(r->Body), cmds::KeyEncrypt, &out));
    return out.ciphertext();
  }

  // The plaintext of ciphertext under the enclave's key "k", or the failure.
  Result<std::string> decrypt(Node& n, const std::string& enclave, const std::string& ct) {
    // Reports three kinds of failure separately (transport, non-200 status with its body,
    // undecodable reply), so tests can use a failed result to show that an enclave or key is
    // absent.
    pb::DecryptRequest dec;
    dec.set_name("k");
    dec.set_ciphertext(ct);
    auto r = kms(n, enclave, frame(cmds::KeyDecrypt, dec));
    if (!r) return Fail(r.error());
    if (r->Status != 200) return Fail(Errorf("status {}: {}", r->Status, r->Body));
    pb::DecryptResponse plain;
    if (!cmds::DecodePB(bytes(r->Body), cmds::KeyDecrypt, &plain)) {
      return Fail(Error::New("undecodable reply"));
    }
    return plain.plaintext();
  }

  // Takes the client as a parameter so a test can choose the caller's identity; the Accept value
  // selects how the backup is encoded.
  Result<HTTPResult> getDB(net::Client& c, Node& n, const std::string& accept) {
    return Do(c, "GET", "https://" + n.Addr() + "/v1/db", {}, {{"Accept", accept}});
  }

  // Uploads always go through admin and are sent as raw octet-stream, so error replies come back
  // in protobuf form.
  Result<HTTPResult> putDB(Node& n, const std::string& body) {
    return Do(
        *admin, "PUT", "https://" + n.Addr() + "/v1/db", body,
        {{"Accept", "application/octet-stream"}, {"Content-Type", "application/octet-stream"}});
  }

  // Reads the node's commit counter from the status endpoint; if the request or parse fails, the
  // EXPECT records it and the default message gives 0.
  uint64_t commit(Node& n) {
    auto r = Do(*admin, "GET", "https://" + n.Addr() + "/v1/rpc/status", {},
                {{"Accept", "application/octet-stream"}});
    pb::ServerStatusResponse st;
    EXPECT_TRUE(r && r->Status == 200 && st.ParseFromString(r->Body));
    return st.commit();
  }

  // A client of the client library for node n, authenticated with key.
  Result<std::shared_ptr<client::Client>> libClient(Node& n,
                                                    std::shared_ptr<const mtls::PrivateKey> key) {
    // The client reaches only node n and does not verify the server certificate.
    client::Config cfg;
    cfg.Endpoints = {n.Addr()};
    cfg.APIKey = std::move(key);
    cfg.TLS.emplace();
    cfg.TLS->InsecureSkipVerify = true;
    cfg.Proxy = net::ProxySettings{};
    return client::NewClient(std::move(cfg));
  }

  // Environment for the kyrix command: the node's address and the cluster key as API key.
  std::map<std::string, std::string> cliEnv(Node& n) {
    return {{"QUEXA_KMS_SERVER", n.Addr()}, {"QUEXA_KMS_API_KEY", secrets.ClusterKey}};
  }

  TempDir tmp;
  ClusterSecrets secrets = ClusterSecrets::Generate();
  // The cluster key: administrator and the key that may restore (no separate admin configured).
  std::shared_ptr<net::Client> admin = NewClient(secrets.Admin);
  // A fresh P-256 key unknown to every node, used for requests that must be refused over HTTP, the
  // client library and the command line.
  std::shared_ptr<const mtls::ECDSAPrivateKey> strangerKey =
      std::make_shared<mtls::ECDSAPrivateKey>(*mtls::GenerateKeyECDSA(mtls::Curve::P256));
};

TEST_F(DBTransfer, OnlyTheAdministratorReadsAndOnlyTheClusterKeyWrites) {
  // A configured administrator that is not the cluster key separates the two rights.
  auto adminKey =
      std::make_shared<mtls::ECDSAPrivateKey>(*mtls::GenerateKeyECDSA(mtls::Curve::P256));
  // Names adminKey's identity as administrator, so the administrator and the cluster key become
  // different identities.
  auto node = startNode(secrets, "admin:\n  identity: " + adminKey->Identity().String() + "\n");
  ASSERT_TRUE(node);
  // Keeps the cluster-key client before admin is replaced on the next line.
  auto clusterKey = admin;
  // From here on, the fixture helpers act as the configured administrator, including the seed that
  // follows.
  auto sysadmin = admin = NewClient(adminKey);
  auto stranger = NewClient(strangerKey);
  std::string ct = seed(*node, "e", "kept");

  struct Case {
    std::string name;
    std::string method;
    net::Client* client;
    int status;
    std::string message;
  };
  const std::string denied = "access denied: insufficient permissions";
  // Reading needs the administrator and writing needs the cluster key, even when the cluster key
  // was the one that created the node; other methods get 405. Every request carries the same
  // non-database body.
  std::vector<Case> cases = {
      {"GET by a stranger", "GET", stranger.get(), 403, denied},
      {"GET by the cluster key, not the administrator", "GET", clusterKey.get(), 403, denied},
      {"GET by the administrator", "GET", sysadmin.get(), 200, ""},
      {"PUT by the administrator, not the cluster key", "PUT", sysadmin.get(), 403, denied},
      {"PUT by a stranger", "PUT", stranger.get(), 403, denied},
      {"DELETE", "DELETE", sysadmin.get(), 405, "invalid HTTP method 'DELETE' for route"},
      {"POST", "POST", clusterKey.get(), 405, "invalid HTTP method 'POST' for route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The JSON Accept lets the body be searched for the error text below.
    auto r = Do(*c.client, c.method, "https://" + node->Addr() + "/v1/db", "not a database",
                {{"Accept", "application/json"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Status, c.status) << r->Body;
    if (!c.message.empty()) {
      EXPECT_NE(r->Body.find(c.message), std::string::npos) << r->Body;
    }
    // A 405 must list the allowed methods; Allow may come in several header values, so they are
    // joined before searching.
    if (c.status == 405) {
      std::string allow;
      for (auto v : r->Header.Values("Allow")) allow += std::string(v) + ",";
      EXPECT_NE(allow.find("GET"), std::string::npos) << allow;
      EXPECT_NE(allow.find("PUT"), std::string::npos) << allow;
    }
  }
  // None of the refused uploads touched the data.
  auto plain = decrypt(*node, "e", ct);
  // Decrypting still works, so neither the refused PUTs nor the 405 requests replaced the
  // database.
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "kept");

  // The client library names the node and keeps the server's status.
  auto c = libClient(*node, strangerKey);
  ASSERT_TRUE(c) << c.error();
  // The node's own address is passed as host, and the client must keep the server's 403.
  auto refused = client::ReadDB(Context::Background(), **c, node->Addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error(), 0), 403);
  // The message is the server's text prefixed by the quoted node address.
  EXPECT_EQ(refused.error().Message(), "\"" + node->Addr() + "\": " + denied);
  // One byte of body, matching the length 1 passed to WriteDB.
  stringReader body("x");
  Error err = client::WriteDB(Context::Background(), **c, "https://" + node->Addr(), body, 1);
  EXPECT_EQ(StatusOf(err, 0), 403) << err;
  EXPECT_EQ(err.Message(), "\"" + node->Addr() + "\": " + denied);
}

TEST_F(DBTransfer, BackupIsPlainWithLengthOrGzipByAccept) {
  auto node = startNode(secrets);
  ASSERT_TRUE(node);
  seed(*node, "e", "x");

  // Asking for octet-stream alone gives the uncompressed file with an exact Content-Length.
  auto plain = getDB(*admin, *node, "application/octet-stream");
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->Status, 200) << plain->Body;
  EXPECT_EQ(plain->Header.Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(plain->Header.Has("Content-Encoding"));
  EXPECT_EQ(plain->Header.Get("Content-Length"), std::to_string(plain->Body.size()));
  // The plain body is a real database file, not just some bytes.
  EXPECT_OK(openAsDatabase(tmp.Path(), plain->Body));

  // Both an explicit gzip and a wildcard Accept get the gzip encoding, so only an explicit
  // octet-stream request gets plain bytes.
  for (std::string accept : {"gzip", "*/*"}) {
    SCOPED_TRACE(accept);
    auto gz = getDB(*admin, *node, accept);
    ASSERT_TRUE(gz) << gz.error();
    ASSERT_EQ(gz->Status, 200) << gz->Body;
    EXPECT_EQ(gz->Header.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(gz->Header.Get("Content-Encoding"), "gzip");
    // The compressed reply carries no length, unlike the plain one.
    EXPECT_FALSE(gz->Header.Has("Content-Length"));
    auto copy = gunzip(gz->Body);
    ASSERT_TRUE(copy) << copy.error();
    // Checks that the body is actually compressed, not merely labelled gzip.
    EXPECT_LT(gz->Body.size(), copy->size());
    // Nothing changed in between, so the copy is the same database file.
    EXPECT_EQ(*copy, plain->Body);
  }

  // ReadDB asks for gzip and hands out the decompressed copy, from a balanced or a named node.
  auto c = libClient(*node, secrets.Admin);
  // The library client uses the cluster key, which here is also the administrator.
  ASSERT_TRUE(c) << c.error();
  for (std::string host : {std::string(), "http://" + node->Addr()}) {
    SCOPED_TRACE(host);
    auto db = client::ReadDB(Context::Background(), **c, host);
    ASSERT_TRUE(db) << db.error();
    stringWriter out;
    // The stream is read to the end before Close, and the close itself must succeed.
    auto n = io::Copy(out, **db);
    ASSERT_TRUE(n) << n.error();
    EXPECT_OK((*db)->Close());
    EXPECT_EQ(out.out, plain->Body);
  }
}

TEST_F(DBTransfer, RejectedUploadLeavesTheDatabaseInPlace) {
  auto node = startNode(secrets);
  ASSERT_TRUE(node);
  std::string ct = seed(*node, "e", "still here");
  // A real backup, used below to build the truncated case.
  auto copy = getDB(*admin, *node, "application/octet-stream");
  ASSERT_TRUE(copy && copy->Status == 200);
  // Commit counter before any upload; every rejected upload must leave it unchanged.
  const uint64_t before = commit(*node);

  struct Case {
    std::string name;
    std::string body;
  };
  // 64 << 10 gives 65536 bytes of 'x'; the truncated case keeps the first half of a real database
  // file.
  std::vector<Case> cases = {
      {"not a database", std::string(64 << 10, 'x')},
      {"empty", ""},
      {"truncated database", copy->Body.substr(0, copy->Body.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = putDB(*node, c.body);
    ASSERT_TRUE(r) << r.error();
    // All three bad bodies get 500 with the same fixed message, whatever the underlying cause.
    EXPECT_EQ(r->Status, 500) << r->Body;
    pb::ErrResponse msg;
    // The body parses as a protobuf error because putDB asks for octet-stream.
    ASSERT_TRUE(msg.ParseFromString(r->Body));
    EXPECT_EQ(msg.message(), "failed to restore state");
    // The node's temporary restore file must be gone after each failure.
    EXPECT_FALSE(fs::exists(node->DataDir() + "/kms.db.restore"));

    auto plain = decrypt(*node, "e", ct);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "still here");
    // Checked in every iteration, so no case can advance state unnoticed.
    EXPECT_EQ(commit(*node), before);
  }
  // The cause is logged on the node, the client only sees the fixed text.
  EXPECT_TRUE(Eventually([&] {
    // The detailed cause may reach the log after the reply, so the output is polled rather than
    // read once.
    return (node->Stderr() + node->Stdout()).find("failed to open tmp database file") !=
           std::string::npos;
  })) << node->Stderr();

  // The node still takes writes on its old database.
  pb::CreateKeyRequest ck;
  ck.set_name("k2");
  // A successful key creation shows the node still writes to its old database.
  auto w = kms(*node, "e", frame(cmds::KeyCreate, ck));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Status, 200) << w->Body;
}

TEST_F(DBTransfer, RestoreOfAnotherHSMsBackupFailsAndKeepsData) {
  auto a = startNode(secrets);
  ASSERT_TRUE(a);
  seed(*a, "from-a", "a");
  auto copy = getDB(*admin, *a, "application/octet-stream");
  ASSERT_TRUE(copy && copy->Status == 200);

  // Same cluster key (so the upload is admitted), another HSM.
  ClusterSecrets other = secrets;
  // A new soft HSM while keeping the cluster key, so b admits the upload but cannot use a's sealed
  // data.
  other.HSMKey = kms::GenerateSoftHSM()->String();
  auto b = startNode(other);
  ASSERT_TRUE(b);
  std::string ct = seed(*b, "from-b", "b");

  // Uploads a's backup into b; the restore must fail rather than replace b's state.
  auto r = putDB(*b, copy->Body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Status, 500) << r->Body;
  EXPECT_NE(r->Body.find("failed to restore state"), std::string::npos) << r->Body;
  EXPECT_FALSE(fs::exists(b->DataDir() + "/kms.db.restore"));

  // b's own key still decrypts, so the failed restore left b's database in place.
  auto plain = decrypt(*b, "from-b", ct);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "b");
}

TEST_F(DBTransfer, MultiNodeClusterRefusesRestore) {
  auto node = startNode(secrets);
  ASSERT_TRUE(node);
  auto copy = getDB(*admin, *node, "application/octet-stream");
  ASSERT_TRUE(copy && copy->Status == 200);
  // Stopped so that the cluster file can be rewritten while the node is down.
  node->Stop();

  // A second member that never answers: the node has no leader, which a restore does not need.
  auto self = kms::ParseAddr(node->Addr());
  // A free port with nothing listening stands for a peer that never answers.
  auto peer = kms::ParseAddr("127.0.0.1:" + std::to_string(FreePort()));
  ASSERT_TRUE(self && peer);
  kms::Cluster two({{0, *self}, {1, *peer}});
  // The restarted node reads this two-member cluster (ids 0 and 1) from its data directory.
  ASSERT_OK(kms::WriteCluster(node->DataDir() + "/cluster.json", two));
  ASSERT_OK(node->Start());

  auto r = putDB(*node, copy->Body);
  ASSERT_TRUE(r) << r.error();
  // 422, not 500, shows the upload is refused up front for the cluster size rather than failing
  // during restore.
  EXPECT_EQ(r->Status, 422) << r->Body;
  EXPECT_NE(r->Body.find("only single-node clusters accept state to restore"), std::string::npos)
      << r->Body;
  EXPECT_FALSE(fs::exists(node->DataDir() + "/kms.db.restore"));
}

TEST_F(DBTransfer, BackupCommandWritesDatabaseFiles) {
  auto node = startNode(secrets);
  ASSERT_TRUE(node);
  seed(*node, "e", "x");
  auto env = cliEnv(*node);

  const std::string plainFile = tmp.Path() + "/plain.db";
  // With --compress off the file holds the database as is.
  auto r = RunKyrix({"backup", "-k", "--compress", "off", plainFile}, env);
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "Successfully created database backup: '" + plainFile + "'\n");
  // The plain backup file opens as a database.
  EXPECT_OK(openAsDatabase(tmp.Path(), readFile(plainFile)));
  // Every sealed key of the cluster is in it: its owner alone may read it.
  EXPECT_EQ(fs::status(plainFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Without --compress the file is gzip, as the magic-byte check below shows.
  const std::string gzFile = tmp.Path() + "/backup.db.gz";
  r = RunKyrix({"backup", "-k", gzFile}, env);
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  std::string compressed = readFile(gzFile);
  // Guards the two-byte prefix comparison against a shorter file.
  ASSERT_GE(compressed.size(), 2u);
  EXPECT_EQ(compressed.substr(0, 2), "\x1f\x8b");
  auto content = gunzip(compressed);
  ASSERT_TRUE(content) << content.error();
  EXPECT_OK(openAsDatabase(tmp.Path(), *content));

  // An existing file is kept unless --force is given.
  r = RunKyrix({"backup", "-k", gzFile}, env);
  // A second backup to the same path fails with status 1, and the line below checks that the file
  // is untouched.
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Stderr.find("failed to create database backup: "), std::string::npos) << r.Stderr;
  EXPECT_EQ(readFile(gzFile), compressed);
  // With --force the file is overwritten and is still valid gzip afterwards.
  r = RunKyrix({"backup", "-k", "--force", gzFile}, env);
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_TRUE(gunzip(readFile(gzFile)));

  // A refused download creates no file.
  auto refusedEnv = env;
  // The stranger key is refused, so the download fails before anything is written.
  refusedEnv["QUEXA_KMS_API_KEY"] = strangerKey->String();
  const std::string refusedFile = tmp.Path() + "/refused.db";
  r = RunKyrix({"backup", "-k", refusedFile}, refusedEnv);
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Stderr.find("failed to download database backup: "), std::string::npos) << r.Stderr;
  EXPECT_NE(r.Stderr.find("access denied"), std::string::npos) << r.Stderr;
  // No file is left behind at the target path.
  EXPECT_FALSE(fs::exists(refusedFile));
}

TEST_F(DBTransfer, CommandArgumentErrors) {
  const std::string host = "127.0.0.1:" + std::to_string(FreePort());
  // Nothing listens at host, so every expected error must come from the arguments or the local
  // file.
  std::map<std::string, std::string> env = {{"QUEXA_KMS_SERVER", host},
                                            {"QUEXA_KMS_API_KEY", secrets.ClusterKey}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrPart;
  };
  std::vector<Case> cases = {
      {{"backup", "a", "b"}, 1, "Error: too many arguments"},
      {{"backup", "--compress", "zstd", "f"}, 1, "Error: compression type 'zstd' is not supported"},
      {{"restore"}, 1, "Usage:"},
      {{"restore", host}, 1, "Error: no snapshot provided"},
      {{"restore", host, "f", "g"}, 1, "Error: too many arguments"},
      {{"restore", host, tmp.Path() + "/missing.db"}, 1, "missing.db"},
  };
  for (const auto& c : cases) {
    // The trace shows each case's arguments joined with spaces.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = RunKyrix(c.args, env);
    EXPECT_EQ(r.Status, c.status) << r.Stderr;
    EXPECT_NE(r.Stderr.find(c.stderrPart), std::string::npos) << r.Stderr;
  }
}

TEST_F(DBTransfer, RestoreCommandAcceptsGzipAndPlainBackups) {
  auto source = startNode(secrets);
  ASSERT_TRUE(source);
  std::string ct = seed(*source, "e", "restored secret");
  auto env = cliEnv(*source);
  const std::string gzFile = tmp.Path() + "/b.db.gz", plainFile = tmp.Path() + "/b.db";
  // Both backups are taken from the same state, so either must restore to the same commit.
  ASSERT_EQ(RunKyrix({"backup", "-k", gzFile}, env).Status, 0);
  ASSERT_EQ(RunKyrix({"backup", "-k", "--compress", "off", plainFile}, env).Status, 0);
  // The commit counter at backup time, expected on every restored target.
  const uint64_t sourceCommit = commit(*source);

  for (const std::string& file : {gzFile, plainFile}) {
    SCOPED_TRACE(file);
    // A fresh node of the same cluster: same HSM and cluster key, its own empty state.
    auto target = startNode(secrets);
    ASSERT_TRUE(target);
    // The target does not yet have the source's enclave, so decrypting fails before the restore.
    ASSERT_FALSE(decrypt(*target, "e", ct));

    auto r = RunKyrix({"restore", "-k", target->Addr(), file}, env);
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    // A successful restore prints nothing.
    EXPECT_EQ(r.Stdout, "");
    EXPECT_FALSE(fs::exists(target->DataDir() + "/kms.db.restore"));

    auto plain = decrypt(*target, "e", ct);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "restored secret");
    // The target's commit counter now equals the source's at backup time.
    EXPECT_EQ(commit(*target), sourceCommit);

    // The restored database takes writes, and they survive a restart of the node.
    pb::CreateKeyRequest ck;
    ck.set_name("after");
    auto w = kms(*target, "e", frame(cmds::KeyCreate, ck));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->Status, 200) << w->Body;
    // A restart shows that the restored database and the new write are on disk.
    target->Stop();
    ASSERT_OK(target->Start());
    plain = decrypt(*target, "e", ct);
    ASSERT_TRUE(plain) << plain.error();
    // The single key creation above moved the counter up by exactly one, from sourceCommit to
    // sourceCommit + 1.
    EXPECT_EQ(commit(*target), sourceCommit + 1);
  }
}

}  // namespace
}  // namespace kyrix::testing
