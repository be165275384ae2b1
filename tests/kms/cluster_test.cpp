/*
 * Tests address parsing, formatting and comparison, the Cluster map from node IDs to addresses,
 * and reading and writing the cluster file. The Addr tests cover the text parser, the String and
 * URL forms and their round trip, the loopback-aware Equal, and the 16-bit port check when
 * converting to and from the protobuf record. The Cluster tests cover how Add picks an ID, how it
 * finds an address already present through Equal, how Clone is independent, and how encoding and
 * decoding refuse duplicates. The file tests run in a temporary directory and check the JSON
 * layout, the file mode, and what happens to the temporary file on a stale leftover or a failed
 * write.
 */
#include "kms/cluster.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/path_error.h"
#include "cluster.pb.h"
#include "db.pb.h"
#include "kms/addr.h"
#include "kms/kms_testing.h"
#include "support/status.h"

namespace kyrix::kms {
namespace {

namespace fs = std::filesystem;

// Parses text that must be valid. A failure is recorded without stopping the test, and a default
// Addr is returned so the caller can go on. The streamed message, including a.error(), is only
// evaluated when the expectation fails.
Addr mustParse(std::string_view text) {
  auto a = ParseAddr(text);
  EXPECT_TRUE(a) << text << ": " << a.error().Message();
  return a.value_or(Addr());
}

using ClusterFileTest = testing::TempDirTest;
using testing::ReadFile;

// Each case gives either an expected error message or the expected host and port. An empty err
// means the text must parse.
TEST(Addr, Parse) {
  struct Case {
    std::string in;
    std::string host, port, err;
  } cases[] = {
      {"127.0.0.1:7373", "127.0.0.1", "7373", ""},
      {"https://node-1.example:7373", "node-1.example", "7373", ""},
      {"[::1]:7373", "::1", "7373", ""},
      {"https://[fe80::1]:80", "fe80::1", "80", ""},
      // The port is not checked by the parser.
      {"host:notaport", "host", "notaport", ""},
      {"host", "", "", "kms: invalid addr: address host: missing port in address"},
      {"https://host", "", "", "kms: invalid addr: address host: missing port in address"},
      // Only one exact, lower-case scheme prefix is stripped.
      {"HTTPS://host:1", "", "",
       "kms: invalid addr: address HTTPS://host:1: too many colons in address"},
      {":7373", "", "", "kms: invalid addr: host is empty"},
      {"[]:7373", "", "", "kms: invalid addr: host is empty"},
      {"::1:7373", "", "", "kms: invalid addr: address ::1:7373: too many colons in address"},
      {"[::1]", "", "", "kms: invalid addr: address [::1]: missing port in address"},
      {"[::1:7373", "", "", "kms: invalid addr: address [::1:7373: missing ']' in address"},
      {"a]:1", "", "", "kms: invalid addr: address a]:1: unexpected ']' in address"},
  };
  // Error cases must fail with the exact message. All other cases must yield the listed host and
  // port as text.
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(a) << c.in;
      EXPECT_EQ(a.error().Message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->Host(), c.host) << c.in;
    EXPECT_EQ(a->Port(), c.port) << c.in;
  }
}

TEST(Addr, StringAndURL) {
  // These addresses are built from host and port directly, without the parser.
  Addr v4("10.0.0.1", "7373"), v6("fe80::1", "7373"), name("localhost", "1");
  EXPECT_EQ(v4.String(), "10.0.0.1:7373");
  // An IPv6 host is put in brackets so that its colons stay apart from the port separator.
  EXPECT_EQ(v6.String(), "[fe80::1]:7373");
  EXPECT_EQ(v4.Network(), "tcp");
  // URL joins its segments with single slashes. For example, "v1", "kms/" and "my-enclave" become
  // "/v1/kms/my-enclave". A trailing slash on the last segment is kept, and no segments gives no
  // path at all.
  EXPECT_EQ(v6.URL({"/v1/rpc/vote"}), "https://[fe80::1]:7373/v1/rpc/vote");
  EXPECT_EQ(name.URL({"v1", "kms/", "my-enclave"}), "https://localhost:1/v1/kms/my-enclave");
  EXPECT_EQ(name.URL({"/v1/kms/"}), "https://localhost:1/v1/kms/");
  EXPECT_EQ(name.URL(), "https://localhost:1");
  // The text form parses back to the same address.
  for (const Addr& a : {v4, v6, name}) EXPECT_EQ(mustParse(a.String()), a);
}

// Each pair is compared in both orders, so Equal must be symmetric.
TEST(Addr, EqualTreatsLoopbackHostsAsOneMachine) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"localhost:7373", "127.0.0.1:7373", true},
      {"localhost:7373", "[::1]:7373", true},
      {"127.0.0.1:7373", "127.0.0.2:7373", true},
      {"127.0.0.1:7373", "[::ffff:127.0.0.1]:7373", true},
      {"127.0.0.1:7373", "10.0.0.1:7373", false},
      {"127.0.0.1:7373", "example.org:7373", false},
      {"localhost:7373", "localhost:7374", false},
      // Port texts are compared, not numbers.
      {"localhost:7373", "localhost:07373", false},
      {"node1:7373", "node1:7373", true},
      {"node1:7373", "node2:7373", false},
      {"LOCALHOST:7373", "127.0.0.1:7373", false},
  };
  for (const auto& c : cases) {
    Addr a = mustParse(c.a), b = mustParse(c.b);
    EXPECT_EQ(a.Equal(b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(b.Equal(a), c.equal) << c.b << " vs " << c.a;
  }
}

// The Addr keeps its port as text. MarshalPB converts that text to a number and returns an Error
// that is empty on success.
TEST(Addr, RecordPortMustFitSixteenBits) {
  quexorg::kms::Addr pb;
  // 65535 is the largest port that fits in 16 bits and is accepted.
  ASSERT_FALSE(Addr("h", "65535").MarshalPB(pb));
  EXPECT_EQ(pb.host(), "h");
  EXPECT_EQ(pb.port(), 65535u);

  // The refused ports are: too large, negative, empty, trailing letters, an explicit sign, a
  // leading space, and a number too big for any integer type.
  for (std::string bad : {"65536", "-1", "", "80a", "+80", " 80", "99999999999999999999999"}) {
    Error err = Addr("h", bad).MarshalPB(pb);
    EXPECT_TRUE(err) << "port '" << bad << "'";
  }
  // Out-of-range numbers and non-numeric text get different messages, both quoting the port as it
  // was given.
  EXPECT_EQ(Addr("h", "65536").MarshalPB(pb).Message(),
            "kms: invalid port '65536': value out of range");
  EXPECT_EQ(Addr("h", "x").MarshalPB(pb).Message(), "kms: invalid port 'x': invalid syntax");

  // Decoding writes the number back in decimal.
  pb.set_port(80);
  Addr back;
  ASSERT_OK(back.UnmarshalPB(pb));
  EXPECT_EQ(back, Addr("h", "80"));

  // The record holds 32 bits; a number beyond 16 bits is refused (found by fuzzing: such an
  // address decoded, then failed to encode) and leaves the address as it was.
  const struct {
    uint32_t port;
    bool ok;
  } ports[] = {{0, true}, {65535, true}, {65536, false}, {4294967295u, false}};
  // Each case starts from Addr("old", "1"), so a failed decode can be shown to leave the address
  // untouched.
  for (const auto& c : ports) {
    pb.set_port(c.port);
    Addr a("old", "1");
    Error err = a.UnmarshalPB(pb);
    EXPECT_EQ(!err, c.ok) << c.port;
    if (c.ok) {
      // A decoded port becomes its decimal text, and the result must encode again.
      EXPECT_EQ(a, Addr("h", std::to_string(c.port)));
      quexorg::kms::Addr again;
      EXPECT_OK(a.MarshalPB(again)) << c.port;
    } else {
      EXPECT_EQ(err.Message(), fmt::format("kms: invalid port '{}': value out of range", c.port));
      EXPECT_EQ(a, Addr("old", "1"));
    }
  }
}

// Add takes the smallest non-negative ID not in use. For example, {0, 1, 3} gives 2, {1, 2} gives
// 0, and an empty cluster gives 0.
TEST(Cluster, AddReusesSmallestFreeID) {
  struct Case {
    std::vector<int> ids;
    int want;
  } cases[] = {
      {{}, 0}, {{0, 1, 3}, 2}, {{0, 1}, 2}, {{1, 2}, 0}, {{0, 2}, 1},
  };
  for (const auto& c : cases) {
    Cluster cl;
    // Set places an address at a chosen ID, so the cases can leave gaps.
    for (int id : c.ids) cl.Set(id, Addr("node" + std::to_string(id), "7373"));
    auto [id, added] = cl.Add(Addr("new", "7373"));
    EXPECT_TRUE(added);
    EXPECT_EQ(id, c.want);
    EXPECT_EQ(cl.size(), c.ids.size() + 1);
    EXPECT_EQ(cl.at(id), Addr("new", "7373"));
  }
}

// An address equal to a member is not added. Add returns that member's ID with false, and the
// cluster stays equal to its earlier clone.
TEST(Cluster, AddOfPresentAddressReturnsItsID) {
  Cluster cl;
  cl.Set(0, Addr("127.0.0.1", "7373"));
  cl.Set(4, Addr("10.0.0.4", "7373"));
  Cluster before = cl.Clone();
  EXPECT_EQ(cl.Add(Addr("localhost", "7373")), std::make_pair(0, false));
  EXPECT_EQ(cl.Add(Addr("10.0.0.4", "7373")), std::make_pair(4, false));
  EXPECT_EQ(cl, before);
}

// Changes to a clone, both adding and erasing, must not reach the original.
TEST(Cluster, CloneIsIndependent) {
  Cluster a;
  a.Add(Addr("a", "1"));
  Cluster b = a.Clone();
  b.Add(Addr("b", "1"));
  b.Erase(0);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a.at(0), Addr("a", "1"));
}

// Two IDs whose addresses are Equal cannot be encoded or decoded. The message names both IDs and
// one of the two addresses.
TEST(Cluster, RecordRefusesDuplicateAddresses) {
  const std::string want =
      "kms: invalid cluster state: IDs '0' and '1' refer to the same address '127.0.0.1:7373'";
  Cluster cl;
  cl.Set(0, Addr("127.0.0.1", "7373"));
  cl.Set(1, Addr("localhost", "7373"));
  quexorg::kms::Cluster pb;
  EXPECT_EQ(cl.MarshalPB(pb).Message(), want);

  quexorg::kms::Cluster dup;
  (*dup.mutable_nodes())[0] = "localhost:7373";
  (*dup.mutable_nodes())[1] = "127.0.0.1:7373";
  Cluster out;
  EXPECT_EQ(out.UnmarshalPB(dup).Message(),
            "kms: invalid cluster state: IDs '1' and '0' refer to the same address "
            "'127.0.0.1:7373'");

  // A node text without a port fails with the parser's own error, and the target cluster stays
  // empty.
  quexorg::kms::Cluster badAddr;
  (*badAddr.mutable_nodes())[0] = "no-port";
  EXPECT_EQ(out.UnmarshalPB(badAddr).Message(),
            "kms: invalid addr: address no-port: missing port in address");
  EXPECT_TRUE(out.empty());
}

// IDs with gaps and an IPv6 host are written and then read back.
TEST_F(ClusterFileTest, ClusterFileRoundTripKeepsIPv6Brackets) {
  std::string file = (dir_ / "cluster.json").string();
  Cluster cl;
  cl.Set(0, Addr("fe80::1", "7373"));
  cl.Set(2, Addr("10.0.0.2", "7373"));
  cl.Set(10, Addr("node-10", "443"));
  ASSERT_OK(WriteCluster(file, cl));

  std::string text = ReadFile(file);
  // The file is indented by four spaces, uses the key "nodes", and writes the IPv6 host in
  // brackets.
  EXPECT_NE(text.find("\n    \"nodes\": {\n        \"0\": \"[fe80::1]:7373\",\n"),
            std::string::npos)
      << text;
  // After a successful write no temporary file is left behind. The file mode is 0640.
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // The read-back cluster is equal to the original, and the IPv6 host comes back without brackets.
  auto back = ReadCluster(file);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, cl);
  EXPECT_EQ(back->at(0).Host(), "fe80::1");
}

TEST_F(ClusterFileTest, ReadClusterAcceptsAnyJSONForm) {
  std::string file = (dir_ / "cluster.json").string();
  // Compact, original field name, and a scheme prefix that the address parser strips.
  std::ofstream(file) << R"({"Nodes":{"3":"https://h:1","1":"[::1]:2"}})";
  auto cl = ReadCluster(file);
  ASSERT_TRUE(cl) << cl.error().Message();
  // Node IDs come from the JSON object keys as text. The order of the keys in the file does not
  // matter.
  EXPECT_EQ(*cl, Cluster({{1, Addr("::1", "2")}, {3, Addr("h", "1")}}));

  // An empty object is an empty cluster, while truncated JSON is an error.
  std::ofstream(file, std::ios::trunc) << "{}";
  cl = ReadCluster(file);
  ASSERT_TRUE(cl) << cl.error().Message();
  EXPECT_TRUE(cl->empty());

  std::ofstream(file, std::ios::trunc) << "{\"nodes\": [";
  EXPECT_FALSE(ReadCluster(file));
}

// A missing file gives an error that IsNotExist recognises, so callers can tell an absent file
// from a broken one.
TEST_F(ClusterFileTest, ReadClusterOfMissingFileIsNotExist) {
  auto cl = ReadCluster((dir_ / "missing.json").string());
  ASSERT_FALSE(cl);
  EXPECT_TRUE(IsNotExist(cl.error())) << cl.error().Message();
}

TEST_F(ClusterFileTest, StaleTempFileFailsWriteAndKeepsOldFile) {
  std::string file = (dir_ / "cluster.json").string();
  Cluster old;
  old.Add(Addr("old", "1"));
  ASSERT_OK(WriteCluster(file, old));
  std::string before = ReadFile(file);

  // What a crash between writing the temporary file and renaming it leaves behind.
  std::ofstream(file + ".tmp") << "{\"nodes\": {\"0\": \"half";
  Cluster next = old.Clone();
  next.Add(Addr("new", "1"));
  // The write fails with a PathError carrying EEXIST, because an existing temporary file stops it.
  // The target file keeps its old contents.
  Error err = WriteCluster(file, next);
  ASSERT_TRUE(err);
  const PathError* pe = AsPathError(err);
  ASSERT_NE(pe, nullptr) << err.Message();
  EXPECT_EQ(pe->Errno, EEXIST);
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_TRUE(fs::exists(file + ".tmp"));  // not ours to remove
  auto cl = ReadCluster(file);
  ASSERT_TRUE(cl);
  EXPECT_EQ(*cl, old);
}

TEST_F(ClusterFileTest, FailedWriteRemovesItsTempFile) {
  // A directory in place of the target makes the final rename fail.
  std::string file = (dir_ / "cluster.json").string();
  // A non-empty directory stands at the target path, so renaming a file onto it fails.
  // WriteCluster must then delete its own temporary file.
  fs::create_directory(file);
  fs::create_directory(fs::path(file) / "x");
  Cluster cl;
  cl.Add(Addr("a", "1"));
  EXPECT_TRUE(WriteCluster(file, cl));
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  // A definition that cannot be encoded writes nothing at all.
  std::string other = (dir_ / "other.json").string();
  // Two IDs share one address, so encoding fails before any file is created.
  Cluster dup;
  dup.Set(0, Addr("a", "1"));
  dup.Set(1, Addr("a", "1"));
  EXPECT_TRUE(WriteCluster(other, dup));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(other + ".tmp"));
}

}  // namespace
}  // namespace kyrix::kms
