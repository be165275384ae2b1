// A node whose "kms.db" or "cluster.json" is cut short or overwritten must refuse to start,
// say what is wrong, and leave the damaged files exactly as it found them, so that nothing an
// operator could still rescue is lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "db/db.h"
#include "faults/faults_testing.h"
#include "kms/state.h"
#include "support/status.h"

namespace kyrix::testing {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// The data directory's entries with their contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] = readAll(e.path().string());
  }
  return out;
}

// LMDB's page size: the system's.
const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

struct Damage {
  std::string Name;
  std::string File;  // "kms.db" or "cluster.json"
  std::function<std::string(const std::string&)> Apply;
  std::string Says;  // part of the start error
};

class DamagedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(c.Start(1));
    ASSERT_NO_FATAL_FAILURE(CreateLoadEnclave(c));
    for (int i = 0; i < 300; ++i) {
      quexa::kms::CreateKeyRequest req;
      req.set_name(fmt::format("k{}", i));
      auto r = c.Send(c[0].Addr(), std::string(kLoadEnclave), cmds::KeyCreate, &req);
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->Status, 200) << r->Body;
    }
    ASSERT_EQ(c[0].Stop(), 0);
    dir = c[0].DataDir();
    pristine = snapshot(dir);
    ASSERT_TRUE(pristine.contains("kms.db"));
    ASSERT_TRUE(pristine.contains("cluster.json"));
    ASSERT_GT(pristine["kms.db"].size(), 8 * kPage) << "too small to damage in every way";
  }

  void restorePristine() {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    for (const auto& [name, data] : pristine) writeAll(dir + "/" + name, data);
  }

  void expectRefused(const Damage& d) {
    SCOPED_TRACE(d.Name);
    restorePristine();
    writeAll(dir + "/" + d.File, d.Apply(pristine[d.File]));
    auto before = snapshot(dir);
    Error err = c[0].Start();
    EXPECT_TRUE(err) << "started with a damaged " << d.File;
    if (!err) {
      c[0].Kill();
      return;
    }
    EXPECT_NE(c[0].ExitStatus(), 0);
    EXPECT_NE(c[0].ExitStatus(), -1) << "did not exit: " << err;
    EXPECT_GE(c[0].ExitStatus(), 0);
    EXPECT_LT(c[0].ExitStatus(), 128) << "crashed instead of refusing: " << c[0].Stderr();
    EXPECT_NE(c[0].Stderr().find(d.Says), std::string::npos) << c[0].Stderr();
    auto after = snapshot(dir);
    EXPECT_EQ(after.size(), before.size()) << "files were added or removed";
    for (const auto& [name, data] : before) {
      EXPECT_TRUE(after.contains(name) && after[name] == data) << name << " was changed";
    }
  }

  TestCluster c;
  std::string dir;
  std::map<std::string, std::string> pristine;
};

std::string overwrite(std::string data, size_t at, size_t n, char byte) {
  for (size_t i = at; i < at + n && i < data.size(); ++i) data[i] = byte;
  return data;
}

TEST_F(DamagedFiles, NodeRefusesToStartAndChangesNothing) {
  const std::vector<Damage> cases = {
      {"database truncated to nothing", "kms.db", [](const std::string&) { return std::string(); },
       "kms.db' is empty"},
      {"database cut in half", "kms.db",
       [](const std::string& d) { return d.substr(0, d.size() / 2 / kPage * kPage); }, "truncated"},
      {"database lost its last page", "kms.db",
       [](const std::string& d) { return d.substr(0, d.size() - kPage); }, "truncated"},
      {"database cut inside a page", "kms.db",
       [](const std::string& d) { return d.substr(0, d.size() - 100); }, "truncated"},
      {"database cut inside the meta pages", "kms.db",
       [](const std::string& d) { return d.substr(0, kPage + 100); }, "invalid database file"},
      {"both meta pages overwritten", "kms.db",
       [](const std::string& d) { return overwrite(d, 0, 2 * kPage, '\x5a'); },
       "invalid database file"},
      {"every data page overwritten", "kms.db",
       [](const std::string& d) { return overwrite(d, 2 * kPage, d.size(), '\x5a'); },
       "invalid database file"},
      {"definition truncated to nothing", "cluster.json",
       [](const std::string&) { return std::string(); }, "invalid cluster definition"},
      {"definition cut in half", "cluster.json",
       [](const std::string& d) { return d.substr(0, d.size() / 2); },
       "invalid cluster definition"},
      {"definition overwritten with binary", "cluster.json",
       [](const std::string& d) { return std::string(d.size(), '\x01'); },
       "invalid cluster definition"},
      {"definition with an address without port", "cluster.json",
       [](const std::string&) { return std::string(R"({"nodes": {"0": "127.0.0.1"}})"); },
       "invalid addr"},
  };
  for (const auto& d : cases) expectRefused(d);

  // The same directory, undamaged, still starts and serves every key.
  restorePristine();
  ASSERT_OK(c[0].Start());
  auto keys = c.Keys(c[0].Addr(), std::string(kLoadEnclave));
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->size(), 300u);
}

// A record that no longer decrypts, here another key's value stored in its place, is sound to
// the store and passes its walk at open. The record check finds it while the node already
// listens; the node still refuses to run, names the record, and changes nothing.
TEST_F(DamagedFiles, DamagedRecordRefusesTheNode) {
  restorePristine();
  {
    auto database = kms::OpenDB(dir + "/kms.db");
    ASSERT_OK(database);
    ASSERT_OK((*database)->Update([](store::Tx& tx) -> Error {
      auto enclaves = tx.GetBucket(db::kEnclaveBucket);
      if (!enclaves || !*enclaves) return Error::New("no enclaves");
      auto enclave = (*enclaves)->GetBucket(kLoadEnclave);
      if (!enclave || !*enclave) return Error::New("no enclave");
      auto keys = (*enclave)->GetBucket(db::kKeyBucket);
      if (!keys || !*keys) return Error::New("no keys");
      auto v = (*keys)->Get("k1");
      if (!v || !*v) return Error::New("no key k1");
      const std::string copy(**v);
      return (*keys)->Put("k2", copy);
    }));
    ASSERT_OK((*database)->Close());
  }
  auto before = snapshot(dir);
  Error err = c[0].Start();
  ASSERT_TRUE(err) << "started with a damaged record";
  EXPECT_EQ(c[0].ExitStatus(), 1) << c[0].Stderr();
  EXPECT_NE(c[0].Stderr().find("kms: database record enclave 'load' key 'k2' is damaged"),
            std::string::npos)
      << c[0].Stderr();
  EXPECT_EQ(c[0].Stdout().find("Server is up and running"), std::string::npos);
  EXPECT_EQ(snapshot(dir), before) << "a refused start changed the files";
}

// LMDB keeps no checksums, so damage inside a page can only be found by reading. A node given a
// database with a damaged page must either refuse to start, saying so, or start with every
// record intact (the damage hit unused space); it must never crash or serve a part of its keys.
TEST_F(DamagedFiles, DamagedPagesAreRefusedOrHarmless) {
  const int trials = 5 * FaultRounds(4);
  std::mt19937_64 rng(FaultSeed());
  const std::string& db = pristine["kms.db"];
  const size_t pages = db.size() / kPage;
  std::map<std::string, int> outcomes;
  for (int t = 0; t < trials && !HasFailure(); ++t) {
    const size_t page = 2 + rng() % (pages - 2);  // the two meta pages are covered above
    const int mode = static_cast<int>(rng() % 3);
    Damage d;
    d.Name = fmt::format("page {} {}", page,
                         mode == 0   ? "with flipped bits"
                         : mode == 1 ? "with an overwritten header"
                                     : "overwritten");
    d.File = "kms.db";
    const uint64_t bytes = rng();
    d.Apply = [&, page, mode, bytes](const std::string& in) {
      std::string out = in;
      std::mt19937_64 r(bytes);
      char* p = out.data() + page * kPage;
      if (mode == 0) {
        for (int i = 0; i < 8; ++i) p[r() % kPage] ^= static_cast<char>(1 + r() % 255);
      } else {
        for (size_t i = 0; i < (mode == 1 ? 16 : kPage); ++i) p[i] = static_cast<char>(r());
      }
      return out;
    };
    SCOPED_TRACE(d.Name);
    restorePristine();
    writeAll(dir + "/kms.db", d.Apply(db));
    auto before = snapshot(dir);
    if (Error err = c[0].Start()) {
      ASSERT_EQ(c[0].ExitStatus(), 1) << "did not refuse cleanly: " << err;
      std::string line = c[0].Stderr().substr(0, c[0].Stderr().find('\n'));
      EXPECT_TRUE(line.find("damaged") != std::string::npos ||
                  line.find("invalid database file") != std::string::npos ||
                  line.find("invalid ciphertext") != std::string::npos)
          << line;
      EXPECT_EQ(snapshot(dir), before) << "a refused start changed the files";
      ++outcomes["refused: " + line.substr(0, std::min<size_t>(line.find(" '"), 45))];
      continue;
    }
    auto keys = c.Keys(c[0].Addr(), std::string(kLoadEnclave));
    ASSERT_TRUE(keys) << "started, then failed: " << keys.error();
    EXPECT_EQ(keys->size(), 300u) << "started with keys missing";
    auto enclaves = c.Enclaves(c[0].Addr());
    ASSERT_TRUE(enclaves) << enclaves.error();
    EXPECT_EQ(*enclaves, std::set<std::string>{std::string(kLoadEnclave)});
    ++outcomes["started with every key"];
    EXPECT_EQ(c[0].Stop(), 0);
  }
  for (const auto& [what, n] : outcomes) std::printf("  %4d x %s\n", n, what.c_str());
}

}  // namespace
}  // namespace kyrix::testing
